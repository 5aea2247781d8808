// Checks of the system variables and the key table against what the input
// system updates and what the key variables expect.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "key_table.h"
#include "sysvar_ids.h"

namespace {

using kavro::keys::kKeys;
using kavro::sysvar::kSysVars;
using kavro::sysvar::Type;

// Inputs the input system updates: any key, mouse buttons, wheel, motion,
// and the keyboard keys it polls.
std::set<int> UpdatedInputs() {
  std::set<int> s = {0, 1, 2, 4, 5, 6, 7, 8, 9, 13, 27, 144, 145, 226};
  auto span = [&](int a, int b) { for (int i = a; i <= b; ++i) s.insert(i); };
  span(16, 19); span(32, 40); span(44, 57); span(65, 90); span(96, 135);
  span(160, 165); span(186, 192); span(219, 222);
  return s;
}

TEST(KeyTable, EveryKeyIsAnUpdatedInputOnce) {
  const auto updated = UpdatedInputs();
  std::set<int> seen_inputs;
  std::set<std::string_view> seen_names;
  for (const auto& k : kKeys) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_TRUE(updated.count(k.input)) << "input " << k.input << " is never updated";
    EXPECT_TRUE(seen_inputs.insert(k.input).second) << "two key constants for input " << k.input;
    EXPECT_TRUE(seen_names.insert(k.name).second);
    EXPECT_EQ(kavro::keys::FindKeyByName(k.name), &k);
  }
  // All polled inputs have a key constant.
  EXPECT_EQ(seen_inputs, updated);
  // The written table: known constants map to their input, the rest to the idle input.
  for (int c = 0; c < kavro::keys::kKeyTableSize; ++c) {
    int want = c < kavro::keys::kKeyCount ? kKeys[c].input : kavro::keys::kNoKeyInput;
    EXPECT_EQ(kavro::keys::kKeyTable[c], want) << c;
  }
  EXPECT_FALSE(updated.count(kavro::keys::kNoKeyInput));
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

TEST(SysVars, NamesAreUniqueScriptIdentifiers) {
  std::set<std::string_view> names;
  for (const auto& v : kSysVars) {
    SCOPED_TRACE(v.number);
    EXPECT_TRUE(IsIdentifier(v.name)) << v.name;
    EXPECT_TRUE(v.name.starts_with("sys_")) << v.name;
    EXPECT_TRUE(names.insert(v.name).second) << "duplicate " << v.name;
    EXPECT_EQ(kavro::sysvar::FindSysVarByName(v.name), &v);
    EXPECT_EQ(kavro::sysvar::FindSysVar(v.number), &v);
  }
  EXPECT_EQ(kavro::sysvar::FindSysVar(999), nullptr);
}

// The key families read input key table [k]; their names follow the key
// names, and the press-count and input-number families stop at k = 127.
TEST(SysVars, KeyFamiliesFollowTheKeyTable) {
  struct Family { int base; const char* prefix; int last_k; bool assignable; };
  const Family families[] = {{147, "sys_key_", 128, true}, {281, "sys_press_", 127, true}, {415, "sys_keyno_", 127, false}};
  for (const auto& f : families) {
    for (int k = 0; k <= f.last_k; ++k) {
      SCOPED_TRACE(f.base + k);
      const auto* v = kavro::sysvar::FindSysVar(f.base + k);
      if (k >= kavro::keys::kKeyCount) {
        EXPECT_EQ(v, nullptr) << "no key constant " << k;
        continue;
      }
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->name, std::string(f.prefix) + std::string(kKeys[k].name));
      EXPECT_EQ(v->type, Type::INT);
      EXPECT_EQ(v->elements, 0);
      EXPECT_EQ(v->assignable, f.assignable);
    }
  }
  // The families do not run into the variables that follow them.
  EXPECT_EQ(kavro::sysvar::FindSysVar(276)->name, "sys_joy_up");
  EXPECT_EQ(kavro::sysvar::FindSysVar(410)->name, "sys_joy_up_press");
  EXPECT_EQ(kavro::sysvar::FindSysVar(543)->name, "sys_joy_up_no");
}

// Element counts that the readers index into: the value must be reachable
// at every index the reader defines.
TEST(SysVars, ElementCountsCoverTheReaderIndices) {
  struct Case { int number; int highest_index; Type type; };
  const Case cases[] = {
      {0, 15, Type::INT},     // date fields now and at start-up
      {1, 4, Type::INT},      // timer 0 and the four pause-excluding timers
      {12, 8, Type::STR},     // program name and eight arguments
      {53, 16, Type::INT},    {54, 16, Type::DBL}, {55, 16, Type::STR},  // call parameters 1..16
      {60, 16, Type::INT},    {61, 16, Type::DBL}, {62, 16, Type::STR},
      {67, 16, Type::INT},    {68, 16, Type::DBL}, {69, 16, Type::STR},
      {127, 255, Type::STR},  // one-byte texts
      {144, 1023, Type::INT}, // every input
      {276, 15, Type::INT},   // sixteen joysticks
      {280, 511, Type::INT},  // 16 joysticks x 32 buttons
      {547, 511, Type::INT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto* v = kavro::sysvar::FindSysVar(c.number);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.type);
    EXPECT_GT(v->elements, c.highest_index);
  }
}

}  // namespace
