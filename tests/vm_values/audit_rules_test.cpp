// Rules of the evaluator and the variable commands that the other tests do
// not reach: report arguments, what the last variable reference keeps from
// one evaluation to the next, the capture of a definition target, and which
// evaluator family each command and target kind uses for its value.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "common/engine_state.h"
#include "common/report.h"
#include "tokens.h"
#include "vm/evaluator.h"
#include "vm/system_variables.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

using namespace kavro::vm;
using namespace tok;

namespace {

// Records every report with its first printf argument (an int for the
// reports checked here; 0 when the report has none).
class ArgCapture {
 public:
  struct Report {
    int32_t number;
    int severity;
    int first_arg;
  };
  ArgCapture() {
    instance_ = this;
    kavro::ReportHandlers h;
    h.report = [](int32_t number, uint8_t severity, bool, va_list args) {
      int first = 0;
      if (TakesIntArgument(number)) {
        va_list copy;
        va_copy(copy, args);
        first = va_arg(copy, int);
        va_end(copy);
      }
      instance_->reports.push_back({number, severity, first});
    };
    h.message_box = [](const char*, const char*) {};
    old_ = kavro::SetReportHandlers(h);
  }
  ~ArgCapture() {
    kavro::SetReportHandlers(old_);
    instance_ = nullptr;
  }
  std::vector<Report> reports;

 private:
  // Messages with a "%d": the element bound and the missing variable number.
  static bool TakesIntArgument(int32_t n) { return n == 101100 || n == 108010; }
  static inline ArgCapture* instance_ = nullptr;
  kavro::ReportHandlers old_;
};

class AuditRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
  }
  void TearDown() override {
    DestroyVariableTable();
    ResetEvaluatorState();
    kavro::StopRequested = 0;
  }
  static void MakeArray(uint32_t v, uint32_t n) {
    VariableRecord* r = FindVariable(v);
    r->dim_count = 1;
    r->dims[0] = n;
    for (int k = 1; k < kMaxDimensions; ++k) r->dims[k] = 0;
  }
  static int64_t EvalI(const Bytes& e) { return kIntEvaluators[1](e.data(), static_cast<uint32_t>(e.size())); }
  static std::string Text(uint32_t v, int64_t e = 0) {
    const char* t = ReadTextElement(v, e);
    return t ? t : "<absent>";
  }
  // Element e of v by its type: the number (integers compared exactly) or the text.
  static void ExpectElement(uint32_t v, int64_t e, int8_t type, double number, const char* text) {
    switch (type) {
      case kVarInt: EXPECT_EQ(ReadIntElement(v, e), static_cast<int64_t>(number)); break;
      case kVarDouble: EXPECT_DOUBLE_EQ(ReadDoubleElement(v, e), number); break;
      default: EXPECT_EQ(Text(v, e), text); break;
    }
  }
  ArgCapture capture;
};

TEST_F(AuditRules, ReportsCarryTheirArguments) {
  struct Case {
    const char* what;
    Bytes target;  // definition target of INT_VAR, or an expression to evaluate
    bool define;
    int32_t number;
    int first_arg;
  };
  const Case kCases[] = {
      {"one element above the bound", V(1000) + I(4000001) + Close(), true, 101100, 4000000},
      {"a product above the bound", V(1000) + I(2001) + I(2000) + Close(), true, 101100, 4000000},
      {"a missing variable read", H(1101), false, 108010, 1101},
      {"a missing array", V(1234) + I(0) + Close(), false, 108010, 1234},
      {"a missing whole variable", Whole(4321), false, 108010, 4321},
      {"a missing variable inside a definition index", V(1000) + Elem(2000, {I(0)}) + Close(), true, 108010, 2000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    capture.reports.clear();
    if (c.define) {
      const Bytes value = I(1);
      EXPECT_EQ(DefineVariable(kVarInt, Arg(c.target), Arg(value)), -1);
    } else {
      EvalI(c.target);
      EXPECT_TRUE(LastEvaluationFailed());
    }
    ASSERT_EQ(capture.reports.size(), 1u);
    EXPECT_EQ(capture.reports[0].number, c.number);
    EXPECT_EQ(capture.reports[0].severity, 1);
    EXPECT_EQ(capture.reports[0].first_arg, c.first_arg);
  }
  // The resize of an array names the same bound.
  MakeArray(1000, 3);
  ASSERT_EQ(CreateIntVariable(1000, 0), 0);
  capture.reports.clear();
  EXPECT_EQ(ResizeArray(1000, 4000001), -1);
  ASSERT_EQ(capture.reports.size(), 1u);
  EXPECT_EQ(capture.reports[0].number, 101100);
  EXPECT_EQ(capture.reports[0].first_arg, 4000000);
}

// The reference is not reset between evaluations: only a variable token
// changes number and element, while kind and the whole flag start at 0.
TEST_F(AuditRules, LastVariableRefCarriesOverUntilTheNextVariableToken) {
  MakeArray(1000, 4);
  ASSERT_EQ(CreateIntVariable(1000, 5), 0);
  ASSERT_EQ(CreateIntVariable(1001, 6), 0);
  struct Step {
    const char* what;
    Bytes expr;
    uint32_t number;
    int64_t element;
    uint8_t kind, whole;
  };
  const Step kSteps[] = {
      {"an element", V(1000, '#') + I(3) + Close(), 1000, 3, kRefHash, 0},
      {"constants keep number and element, not the kind", I(7) + I(1) + Op('+'), 1000, 3, kRefNone, 0},
      {"a text literal keeps them too", M("x"), 1000, 3, kRefNone, 0},
      {"a plain variable clears the element", H(1001, '`'), 1001, 0, kRefBacktick, 0},
      {"an element again", V(1000) + I(2) + Close(), 1000, 2, kRefNone, 0},
      {"a variable inside an index is replaced by the array", V(1000) + H(1001) + I(5) + Op('-') + Close(), 1000, 1,
       kRefNone, 0},
      {"the whole variable", Whole(1001), 1001, 0, kRefNone, 1},
      {"the whole flag starts cleared", I(0), 1001, 0, kRefNone, 0},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.what);
    EvalI(s.expr);
    EXPECT_FALSE(LastEvaluationFailed());
    EXPECT_EQ(LastVariableRef.number, s.number);
    EXPECT_EQ(LastVariableRef.element, s.element);
    EXPECT_EQ(LastVariableRef.kind, s.kind);
    EXPECT_EQ(LastVariableRef.whole, s.whole);
  }
  EXPECT_TRUE(capture.reports.empty());
}

// A definition target is only recorded at its outer level: the variable
// there need not exist yet, while variables inside its indices are read.
TEST_F(AuditRules, CaptureChecksOnlyTheInnerLevels) {
  ASSERT_EQ(CreateIntVariable(1001, 3), 0);
  CaptureRefMode = 1;
  EvalI(V(5000) + H(1001) + I(2) + Close());  // beyond the table: recorded, not checked
  EXPECT_FALSE(LastEvaluationFailed());
  EXPECT_EQ(LastVariableRef.number, 5000u);
  ASSERT_EQ(LastVariableRef.index_count, 2);
  EXPECT_EQ(LastVariableRef.indices[0], 3);
  EXPECT_EQ(LastVariableRef.indices[1], 2);
  EvalI(H(6000));
  EXPECT_FALSE(LastEvaluationFailed());
  EXPECT_EQ(LastVariableRef.number, 6000u);
  EXPECT_TRUE(capture.reports.empty());

  EvalI(V(1000) + H(7000) + Close());  // a variable read inside the index must exist
  EXPECT_TRUE(LastEvaluationFailed());
  ASSERT_EQ(capture.reports.size(), 1u);
  EXPECT_EQ(capture.reports[0].number, 108010);
  capture.reports.clear();
  EvalI(V(1000) + M("1") + Close());  // a text index is refused even while capturing
  EXPECT_TRUE(LastEvaluationFailed());
  ASSERT_EQ(capture.reports.size(), 1u);
  EXPECT_EQ(capture.reports[0].number, 160010);
  CaptureRefMode = 0;
}

// Which family computes the value: definitions by their value's selector
// (STRING_VAR always with the plain string evaluator), LET on one element
// of a double always in doubles, LET on a whole double variable by the
// value's own selector, texts by the string family of the selector.
TEST_F(AuditRules, ValueFamilyByCommandAndTarget) {
  const Bytes seven_halves = I(7) + I(2) + Op('/');
  const Bytes text_of_half = F(2.5) + Op('s');
  struct Case {
    const char* what;
    int command;  // 0 definition, 1 LET on element 0, 2 LET on the whole variable
    int8_t type;
    const Bytes* value;
    uint8_t selector;
    double want_number;
    const char* want_text;
  };
  const Case kCases[] = {
      {"INT_VAR selector 1", 0, kVarInt, &seven_halves, 1, 3, nullptr},
      {"INT_VAR selector 2 truncates 3.5", 0, kVarInt, &seven_halves, 2, 3, nullptr},
      {"FLOAT_VAR selector 1 converts 3", 0, kVarDouble, &seven_halves, 1, 3.0, nullptr},
      {"FLOAT_VAR selector 2", 0, kVarDouble, &seven_halves, 2, 3.5, nullptr},
      {"FLOAT_VAR selector 6", 0, kVarDouble, &seven_halves, 6, 3.5, nullptr},
      {"STRING_VAR selector 4 still plain", 0, kVarText, &text_of_half, 4, 0, "2"},
      {"LET int element selector 1", 1, kVarInt, &seven_halves, 1, 3, nullptr},
      {"LET double element selector 1", 1, kVarDouble, &seven_halves, 1, 3.5, nullptr},
      {"LET double element selector 3", 1, kVarDouble, &seven_halves, 3, 3.5, nullptr},
      {"LET text element selector 3", 1, kVarText, &text_of_half, 3, 0, "2"},
      {"LET text element selector 4", 1, kVarText, &text_of_half, 4, 0, "2.500000"},
      {"LET whole double selector 1", 2, kVarDouble, &seven_halves, 1, 3.0, nullptr},
      {"LET whole double selector 2", 2, kVarDouble, &seven_halves, 2, 3.5, nullptr},
      {"LET whole int selector 2", 2, kVarInt, &seven_halves, 2, 3, nullptr},
      {"LET whole text selector 4", 2, kVarText, &text_of_half, 4, 0, "2.500000"},
  };
  constexpr uint32_t v = 1000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    capture.reports.clear();
    MakeArray(v, 2);
    if (c.command == 0) {
      const Bytes target = Elem(v, {I(2)});
      ASSERT_EQ(DefineVariable(c.type, Arg(target), Arg(*c.value, c.selector)), 0);
    } else {
      if (c.type == kVarInt) CreateIntVariable(v, -1);
      if (c.type == kVarDouble) CreateDoubleVariable(v, -1.0);
      if (c.type == kVarText) CreateTextVariable(v, "old", 3);
      const Bytes target = c.command == 1 ? Elem(v, {I(0)}) : Whole(v);
      ASSERT_EQ(ExecuteLet(Arg(target), Arg(*c.value, c.selector)), 0);
    }
    const int64_t last = c.command == 1 ? 0 : 1;  // a whole-variable value reaches every element
    ASSERT_EQ(FindVariable(v)->type, c.type);
    ASSERT_EQ(FindVariable(v)->element_count, 2);
    ExpectElement(v, last, c.type, c.want_number, c.want_text);
    if (c.command == 1) ExpectElement(v, 1, c.type, -1.0, "old");  // the other element is untouched
    EXPECT_TRUE(capture.reports.empty());
  }
}

// A definition command sets type, dimensions and values, never the group.
TEST_F(AuditRules, DefinitionKeepsTheGroup) {
  FindVariable(1000)->group = 3;
  const Bytes target = Elem(1000, {I(2), I(3)}), value = M("g");
  ASSERT_EQ(DefineVariable(kVarText, Arg(target), Arg(value, 3)), 0);
  const VariableRecord* r = FindVariable(1000);
  EXPECT_EQ(r->group, 3);
  EXPECT_EQ(r->dim_count, 2);
  EXPECT_EQ(r->element_count, 6);
  EXPECT_EQ(Text(1000, 5), "g");
  // Re-defined smaller: the sizes beyond the new dimension count are cleared.
  const Bytes single = H(1000), number = I(4);
  ASSERT_EQ(DefineVariable(kVarInt, Arg(single), Arg(number)), 0);
  EXPECT_EQ(r->group, 3);
  EXPECT_EQ(r->dim_count, 0);
  EXPECT_EQ(r->dims[0], 0u);
  EXPECT_EQ(r->dims[1], 0u);
  EXPECT_EQ(r->element_count, 1);
  EXPECT_EQ(ReadIntElement(1000, 0), 4);
}

// An assignable system variable takes its value from the family of its
// record's type with the value's own selector (no double context forced).
TEST_F(AuditRules, SystemTargetsUseTheValueSelector) {
  ResetSystemState();
  ASSERT_EQ(CreateIntVariable(119, 0), 0);        // close notice
  ASSERT_EQ(CreateTextVariable(122, "", 0), 0);   // message text
  const Bytes sum = F(1.9) + F(1.9) + Op('+');  // 2 in integer context, 3.8 in doubles
  const Bytes text = F(2.5) + Op('s');
  struct Case {
    uint32_t v;
    const Bytes* value;
    uint8_t selector;
    int want_number;
    const char* want_text;
  };
  const Case kCases[] = {
      {119, &sum, 1, 2, nullptr}, {119, &sum, 2, 3, nullptr}, {119, &sum, 4, 3, nullptr},
      {122, &text, 3, 0, "2"},    {122, &text, 4, 0, "2.500000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.v << " selector " << int(c.selector));
    const Bytes target = H(static_cast<uint16_t>(c.v));
    ASSERT_EQ(ExecuteLet(Arg(target), Arg(*c.value, c.selector)), 0);
    if (c.want_text) {
      EXPECT_EQ(SystemVars().message_text, c.want_text);
    } else {
      EXPECT_EQ(SystemVars().close_notice, c.want_number);
    }
  }
  EXPECT_TRUE(capture.reports.empty());
  ResetSystemState();
}

}  // namespace
