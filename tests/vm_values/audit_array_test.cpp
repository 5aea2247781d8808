// ARRAY: which operation runs when several parameters are given and in what
// order, the group reset by each of its twelve flags, and the definition walk
// refusing a number beyond the table whatever the definition's scope.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cp932.h"
#include "common/engine_state.h"
#include "tokens.h"
#include "vm/command_contract.h"
#include "vm/evaluator.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"
#include "array_args.h"

using namespace kavro::vm;
using tok::operator+;

namespace {

using Args = ArrayArgs;

constexpr uint32_t kA = 1000, kB = 1001, kNumber = 1002, kList = 1003;

class AuditArray : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
    ASSERT_EQ(CreateTextVariable(kA, "", 0), 0);
    ASSERT_EQ(CreateTextVariable(kB, "", 0), 0);
    ASSERT_EQ(CreateIntVariable(kNumber, 0), 0);
  }
  void TearDown() override {
    SetVariableDefinitions(nullptr, 0);
    DestroyVariableTable();
    ResetEvaluatorState();
    kavro::StopRequested = 0;
  }
  static void MakeList(std::vector<int64_t> values) {
    VariableRecord* r = FindVariable(kList);
    r->dim_count = 1;
    r->dims[0] = static_cast<uint32_t>(values.size());
    ASSERT_EQ(CreateIntVariable(kList, 0), 0);
    for (size_t k = 0; k < values.size(); ++k) StoreIntElement(kList, static_cast<int64_t>(k), values[k]);
  }
  static std::vector<int64_t> List() {
    std::vector<int64_t> out;
    for (int64_t e = 0; e < FindVariable(kList)->element_count; ++e) out.push_back(ReadIntElement(kList, e));
    return out;
  }
  static std::string Utf8(uint32_t v) {
    const char* t = ReadTextElement(v, 0);
    return t ? kavro::Cp932ToUtf8(t) : "<absent>";
  }
  static void SetUtf8(uint32_t v, const std::string& utf8) {
    StoreTextElement(v, 0, kavro::Utf8ToCp932(utf8).c_str());
  }
  ReportCapture reports;
};

// Conversion wins over both range operations, copying over removing.
TEST_F(AuditArray, OnlyTheFirstOfConversionCopyAndRemoveRuns) {
  SetUtf8(kA, "12");
  ASSERT_EQ(Args().Ref(0, kA).Ref(1, kNumber).Value(6, 1).Value(3, 1).Value(2, 1).Value(5, 1).Run(), 0);
  EXPECT_EQ(ReadIntElement(kNumber, 0), 12);  // a copy into the number would have been refused
  EXPECT_TRUE(reports.numbers.empty());

  SetUtf8(kA, "abc");
  ASSERT_EQ(Args().Ref(0, kA).Ref(1, kB).Value(3, 1).Value(2, 1).Value(4, 1).Value(5, 1).Run(), 0);
  EXPECT_EQ(Utf8(kB), "b");    // copy; the removal would give "ac"
  EXPECT_EQ(Utf8(kA), "abc");

  // A range operation ends the command: the later operations do not run.
  ASSERT_EQ(Args().Ref(0, kA).Ref(1, kB).Value(2, 1).Value(4, 0).Value(5, 1).Value(7, 1).Run(), 0);
  EXPECT_EQ(Utf8(kB), "bc");
  EXPECT_TRUE(reports.numbers.empty());
}

// The other operations all run, each on A's text, in the fixed order
// 11, 12, 7, 8, 9, 10 and then 13, 14, 15.
TEST_F(AuditArray, TextOperationsRunInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<int> params;
    bool with_b;
    std::string want;  // UTF-8; in B when given, else in A
  };
  const Case kCases[] = {
      // With B every operation reads A: the last one given decides B.
      {"full width then upper, into B", {7, 11}, true, "AB"},
      {"half width then code-page upper, into B", {8, 12}, true, "AB"},
      // Without B each works on the result of the one before.
      {"full width, then ASCII upper leaves it", {7, 11}, false, "ａｂ"},
      {"full width then half width", {12, 11}, false, "ab"},
      {"upper then lower", {9, 7}, false, "ab"},
      {"ASCII upper then code-page lower", {10, 7}, false, "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUtf8(kA, "ab");
    SetUtf8(kB, "-");
    Args a;
    a.Ref(0, kA);
    if (c.with_b) a.Ref(1, kB);
    for (int p : c.params) a.Value(p, 1);
    ASSERT_EQ(a.Run(), 0);
    EXPECT_EQ(Utf8(c.with_b ? kB : kA), c.want);
    if (c.with_b) {
      EXPECT_EQ(Utf8(kA), "ab");
    }
  }
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(AuditArray, ArrayOperationsRunResizeInsertDelete) {
  struct Case {
    const char* what;
    int64_t resize;  // 0: not given
    int64_t insert, erase;  // -1: not given
    std::vector<int64_t> want;
  };
  const Case kCases[] = {
      {"insert before delete", 0, 0, 0, {10, 20, 0}},
      {"shrink before delete", 2, -1, 0, {20, 0}},
      {"grow before insert", 4, 0, -1, {0, 10, 20, 30}},
      {"all three", 5, 1, 4, {10, 0, 20, 30, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MakeList({10, 20, 30});
    Args a;
    a.Ref(0, kList);
    if (c.resize) a.Value(13, c.resize);
    if (c.insert >= 0) a.Value(14, c.insert);
    if (c.erase >= 0) a.Value(15, c.erase);
    ASSERT_EQ(a.Run(), 0);
    EXPECT_EQ(List(), c.want);
  }
  EXPECT_TRUE(reports.numbers.empty());
  EXPECT_TRUE(reports.boxes.empty());
}

// The resize size combines the current first dimension with the value by
// the parameter's operator.
TEST_F(AuditArray, ResizeOperators) {
  struct Case {
    uint8_t op;
    int64_t value;
    int64_t want_size;  // 0: refused with the size message
  };
  const Case kCases[] = {
      {0, 7, 7}, {1, 2, 6}, {2, 3, 1}, {3, 3, 12}, {4, 3, 1}, {4, 0, 4}, {2, 4, 0}, {3, 0, 0}, {1, -5, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " value " << c.value);
    reports.Clear();
    MakeList({1, 2, 3, 4});
    const int r = Args().Ref(0, kList).Value(13, c.value, c.op).Run();
    if (c.want_size) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(FindVariable(kList)->dims[0], static_cast<uint32_t>(c.want_size));
      EXPECT_EQ(FindVariable(kList)->element_count, c.want_size);
      EXPECT_TRUE(reports.boxes.empty());
    } else {
      EXPECT_EQ(r, -1);
      ASSERT_EQ(reports.boxes.size(), 1u);
      EXPECT_EQ(kavro::Cp932ToUtf8(reports.boxes[0]), "変更後の配列サイズが不正です。");
      EXPECT_EQ(List(), (std::vector<int64_t>{1, 2, 3, 4}));
    }
  }
}

// ---- group reset ----------------------------------------------------------------

tok::Bytes Definition(uint8_t scope, uint8_t group, uint16_t script, uint16_t number, uint8_t type,
                      const tok::Bytes& value) {
  return tok::Bytes{scope, group} + tok::LE(script, 2) + tok::LE(number, 2) + tok::Bytes{type, 0} + value;
}
tok::Bytes Image(const std::vector<tok::Bytes>& defs) {
  tok::Bytes b(8, 0);
  b = b + tok::LE(defs.size(), 2);
  for (const auto& d : defs) b = b + d;
  return b;
}
tok::Bytes TextValue(const tok::Bytes& expr) { return tok::LE(expr.size(), 2) + expr; }

// Twelve global variables, one per type and group: 1050 + 4 * (type - 1) + (group - 1),
// created with 1, 1.0 or "1"; plus one of group 0 (1070) that every reset re-creates.
TEST_F(AuditArray, GroupResetFlagsSelectTypeAndGroup) {
  std::vector<tok::Bytes> defs;
  for (uint8_t type = 1; type <= 3; ++type)
    for (uint8_t group = 1; group <= 4; ++group) {
      const uint16_t n = static_cast<uint16_t>(1050 + 4 * (type - 1) + (group - 1));
      tok::Bytes value = type == 3 ? TextValue(tok::M("1")) : type == 2 ? tok::LE(0x3FF0000000000000ull, 8)
                                                                       : tok::LE(1, 8);
      defs.push_back(Definition(1, group, 0, n, type, value));
    }
  defs.push_back(Definition(1, 0, 0, 1070, kVarInt, tok::LE(1, 8)));
  const tok::Bytes image = Image(defs);
  SetVariableDefinitions(image.data(), image.size());
  ASSERT_EQ(InitVariables(-1), 0);

  auto spoil = [] {
    for (uint32_t n = 1050; n < 1062; ++n) {
      const int8_t t = FindVariable(n)->type;
      if (t == kVarInt) StoreIntElement(n, 0, 9);
      if (t == kVarDouble) StoreNumberElement(n, 0, 9.0L);
      if (t == kVarText) StoreTextElement(n, 0, "9");
    }
    StoreIntElement(1070, 0, 9);
  };
  auto restored = [] {
    std::vector<uint32_t> out;
    for (uint32_t n = 1050; n < 1062; ++n) {
      const int8_t t = FindVariable(n)->type;
      const bool back = t == kVarInt ? ReadIntElement(n, 0) == 1
                        : t == kVarDouble ? ReadDoubleElement(n, 0) == 1.0
                                          : std::string(ReadTextElement(n, 0)) == "1";
      if (back) out.push_back(n);
    }
    return out;
  };
  // Parameters 17..20 integers of groups 1..4, 21..24 doubles, 25..28 texts.
  for (int param = 17; param <= 28; ++param) {
    SCOPED_TRACE(param);
    spoil();
    ASSERT_EQ(Args().Ref(0, kNumber).Value(16, 1).Value(param, 0).Run(), 0);
    EXPECT_EQ(restored(), (std::vector<uint32_t>{static_cast<uint32_t>(1050 + (param - 17))}));
    EXPECT_EQ(ReadIntElement(1070, 0), 1);
  }
  // Without any flag only the variable outside the groups comes back;
  // flags without the reset parameter do nothing.
  spoil();
  ASSERT_EQ(Args().Ref(0, kNumber).Value(16, 1).Run(), 0);
  EXPECT_TRUE(restored().empty());
  EXPECT_EQ(ReadIntElement(1070, 0), 1);
  spoil();
  ASSERT_EQ(Args().Ref(0, kNumber).Value(17, 1).Value(28, 1).Run(), 0);
  EXPECT_TRUE(restored().empty());
  EXPECT_EQ(ReadIntElement(1070, 0), 9);
  // All twelve.
  spoil();
  Args all;
  all.Ref(0, kNumber).Value(16, 1);
  for (int param = 17; param <= 28; ++param) all.Value(param, 1);
  ASSERT_EQ(all.Run(), 0);
  EXPECT_EQ(restored().size(), 12u);
  EXPECT_TRUE(reports.numbers.empty());
}

// Script variables (scope 2) and the scope-3 globals are never reset; a
// definition whose number is beyond the table stops every walk, whatever
// its own scope and whatever the walk selects.
TEST_F(AuditArray, DefinitionWalksAndScopes) {
  const tok::Bytes image = Image({
      Definition(1, 0, 0, 1050, kVarInt, tok::LE(1, 8)),
      Definition(2, 0, 4, 1051, kVarInt, tok::LE(2, 8)),
      Definition(3, 0, 0, 1052, kVarInt, tok::LE(3, 8)),
  });
  SetVariableDefinitions(image.data(), image.size());
  ASSERT_EQ(InitVariables(-1), 0);
  ASSERT_EQ(InitVariables(4), 0);
  for (uint32_t n = 1050; n <= 1052; ++n) StoreIntElement(n, 0, 9);
  ASSERT_EQ(ResetGlobalVariables(0xF, 0xF, 0xF), 0);
  EXPECT_EQ(ReadIntElement(1050, 0), 1);
  EXPECT_EQ(ReadIntElement(1051, 0), 9);
  EXPECT_EQ(ReadIntElement(1052, 0), 9);

  struct Case {
    const char* what;
    uint8_t bad_scope;
    int walk;  // 0 InitVariables(-1), 1 InitVariables(4), 2 ResetGlobalVariables
  };
  const Case kCases[] = {
      {"a script variable during the global walk", 2, 0},
      {"a global during a script's walk", 1, 1},
      {"another script's variable during a script's walk", 2, 1},
      {"a scope-3 global during the reset", 3, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reports.Clear();
    const tok::Bytes bad = Image({
        Definition(c.bad_scope, 0, 7, 1101, kVarInt, tok::LE(5, 8)),  // table ends at 1100
        Definition(1, 0, 0, 1050, kVarInt, tok::LE(1, 8)),
        Definition(2, 0, 4, 1051, kVarInt, tok::LE(2, 8)),
    });
    SetVariableDefinitions(bad.data(), bad.size());
    StoreIntElement(1050, 0, 9);
    StoreIntElement(1051, 0, 9);
    const int r = c.walk == 0 ? InitVariables(-1) : c.walk == 1 ? InitVariables(4) : ResetGlobalVariables(0, 0, 0);
    EXPECT_EQ(r, -1);
    ASSERT_EQ(reports.numbers.size(), 1u);
    EXPECT_EQ(reports.Last(), 900070);
    EXPECT_EQ(ReadIntElement(1050, 0), 9);  // the walk ended before the later definitions
    EXPECT_EQ(ReadIntElement(1051, 0), 9);
  }
}

}  // namespace
