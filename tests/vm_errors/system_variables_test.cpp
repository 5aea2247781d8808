/*
 * Checks the built-in system variables, which are addressed by number and element and read or
 * assigned as integer, double or text. A test prepares the state behind a variable (system state,
 * executor, input table, variable table or platform), goes through the read and assign functions,
 * and then looks at the value, the state and the last reported error. This state is process-wide:
 * the fixture resets most of it around each test, and tests that lend the executor local tasks or
 * nodes put the old pointers back before those objects go out of scope.
 */
#include "vm/system_variables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/engine_state.h"
#include "common/report.h"
#include "files/game_files.h"
#include "vm/engine_tables.h"
#include "vm/error_messages.h"
#include "vm/evaluator.h"
#include "vm/executor.h"
#include "vm/variables.h"
#include "support/script_builder.h"
#include "vm_errors_support.h"

namespace kavro::vm {
namespace {

using testing::RecordingPlatform;

// An input table the test controls.
struct TestInputs {
  int64_t counter[kInputCount] = {};
  uint8_t state[kInputCount] = {};
  int64_t presses[kInputCount] = {};
  // Counts calls of both setters, so a test can tell an assignment that was ignored from one that
  // stored the same value.
  int writes = 0;
};
// The hooks are lambdas without captures, so they reach the table through this pointer. It has to
// point at a live table whenever an input variable is read or assigned.
TestInputs* g_inputs = nullptr;

void InstallTestInputs(TestInputs* t) {
  g_inputs = t;
  InputHooks h;
  h.hold_counter = [](int32_t i) { return g_inputs->counter[i]; };
  h.state = [](int32_t i) { return g_inputs->state[i]; };
  h.press_count = [](int32_t i) { return g_inputs->presses[i]; };
  h.set_hold_counter = [](int32_t i, int64_t v) {
    g_inputs->counter[i] = v;
    ++g_inputs->writes;
  };
  h.set_press_count = [](int32_t i, int64_t v) {
    g_inputs->presses[i] = v;
    ++g_inputs->writes;
  };
  SetInputHooks(h);
}

// The fields all have different values, so a mix-up of two fields shows. The date is a real
// Sunday, matching day_of_week 0.
DateTimeFields Sunday() {
  DateTimeFields t;
  t.year = 2026;
  t.month = 12;
  t.day = 20;
  t.day_of_week = 0;
  t.hour = 9;
  t.minute = 8;
  t.second = 7;
  t.millisecond = 6;
  return t;
}

class SystemVariableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Install(&platform_);
    ResetErrorState();
    InstallErrorReporter();
    ResetSystemState();
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
    InstallTestInputs(&inputs_);
    ClearLastReportedError();
    StopRequested.store(0);
  }
  void TearDown() override {
    DestroyVariableTable();
    ResetSystemState();
    SetReportHandlers({});
    ResetErrorState();
    platform::Install(nullptr);
    StopRequested.store(0);
  }
  // Reads a text and checks the contract on the way: a failure returns exactly -1, and a success
  // returns the length up to the terminator. "<failed>" keeps a failed read apart from an empty
  // text.
  std::string Text(int32_t number, int64_t element) {
    char buf[kSystemTextSize];
    int n = ReadSystemText(number, element, buf);
    EXPECT_EQ(n < 0 ? -1 : static_cast<int>(std::strlen(buf)), n);
    return n < 0 ? "<failed>" : std::string(buf, static_cast<size_t>(n));
  }

  // 1000: doubles [0.0, 2.75]; 1001: integers [10, 20, 30]; 1002: text ["abc"];
  // 1003: a record never created.
  void MakeIntArrayForTest() {
    testing::MakeDoubleArray(1000, {0.0, 2.75});
    testing::MakeIntArray(1001, {10, 20, 30});
    testing::MakeTextArray(1002, {"abc"});
  }

  RecordingPlatform platform_;
  TestInputs inputs_;
};

TEST_F(SystemVariableTest, DateAndTimeFields) {
  SystemVars().start_time = Sunday();
  SystemVars().start_time.year = 2025;
  SetLocalTimeSource(Sunday);
  struct Case {
    int64_t element;
    int64_t want;
  };
  // Elements 0 to 7 are the current time and 8 to 15 the start-up time in the same field order, so
  // 11 is the day of the week at start-up and 15 its millisecond. The start year differs to tell
  // the halves apart. Elements outside 0 to 15 read 0.
  const Case cases[] = {{0, 2026}, {1, 12}, {2, 20}, {3, 0}, {4, 9}, {5, 8}, {6, 7}, {7, 6},
                        {8, 2025}, {11, 0}, {15, 6}, {16, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(ReadSystemInt(0, c.element), c.want);
  }
}

TEST_F(SystemVariableTest, PauseTimerHoldsWhileSwitchedOff) {
  ExecutorState& ex = Executor();
  platform_.ticks = 5000;
  // Element 2 of variable 1 is timer slot 1, so the element is one above the slot.
  ex.timer_base[1] = 1000;
  ex.timer_on[1] = 0;
  ex.timer_stop[1] = 3000;
  const int64_t held = ReadSystemInt(1, 2);
  // The clock moves on by 4000 while the slot is off. The reading stays the same, so it does not
  // depend on the clock until timer_on is set.
  platform_.ticks = 9000;
  EXPECT_EQ(ReadSystemInt(1, 2), held);
  ex.timer_on[1] = 1;
  EXPECT_NE(ReadSystemInt(1, 2), held);
  EXPECT_EQ(ReadSystemInt(1, 0), 9000);  // element 0: the millisecond timer itself
  EXPECT_EQ(ReadSystemInt(1, 5), 0);
  // The executor is shared by all tests, so the slot is put back by hand.
  ex.timer_on[1] = 1;
  ex.timer_base[1] = 0;
  ex.timer_stop[1] = 0;
}

TEST_F(SystemVariableTest, JoystickAndKeyInputs) {
  // Joystick inputs start at 384 with 36 for each joystick: four directions, then 32 buttons from
  // 388. A button element counts across joysticks, so 33 is 33 / 32 = joystick 1 and 33 % 32 =
  // button 1, which is input 388 + 36 + 1 = 425.
  EXPECT_EQ(ReadSystemInt(547, 33), 388 + 36 + 1);  // joystick 1, button 1
  EXPECT_EQ(ReadSystemInt(547, 0), 388);
  // For directions the variable number selects the direction and the element the joystick: 384 +
  // 36 * 3 + 2 = 494.
  EXPECT_EQ(ReadSystemInt(543 + 2, 3), 384 + 36 * 3 + 2);
  inputs_.counter[425] = 17;
  inputs_.presses[425] = 4;
  // Variables 280 and 414 map element 33 to the same input, 425, and differ only in the table they
  // read.
  EXPECT_EQ(ReadSystemInt(280, 33), 17);
  EXPECT_EQ(ReadSystemInt(414, 33), 4);
  inputs_.counter[384 + 36 * 2 + 3] = -9;
  EXPECT_EQ(ReadSystemInt(276 + 3, 2), -9);

  // 144: the hold counter by input number; element 0 reads 0 and takes nothing.
  inputs_.counter[0] = 55;
  inputs_.counter[7] = 3;
  EXPECT_EQ(ReadSystemInt(144, 0), 0);
  EXPECT_EQ(ReadSystemInt(144, 7), 3);
  EXPECT_EQ(AssignSystemInt(144, 0, kOpSet, -4), 0);
  // The assignment returned 0 as if it had worked, so the write count is what shows that nothing
  // was stored.
  EXPECT_EQ(inputs_.writes, 0);
  EXPECT_EQ(inputs_.counter[0], 55);

  // Key constants go through the key table.
  for (int k : {0, 5, 127, 128}) {
    SCOPED_TRACE(k);
    const int input = KeyTableEntry(k);
    inputs_.counter[input] = 100 + k;
    inputs_.presses[input] = 200 + k;
    EXPECT_EQ(ReadSystemInt(147 + k, 0), 100 + k);
    // Hold counters go one key further than the other two groups: 147 + 128 is 275, just below the
    // joystick numbers at 276, while 415 + 128 would be 543, already a joystick number.
    if (k <= 127) {
      EXPECT_EQ(ReadSystemInt(281 + k, 0), 200 + k);
      EXPECT_EQ(ReadSystemInt(415 + k, 0), input);
    }
  }
}

TEST_F(SystemVariableTest, AssignedHoldCountersFollowTheInputState) {
  const int k = 10;
  const int input = KeyTableEntry(k);
  struct Case {
    const char* what;
    uint8_t state;
    int64_t value, want;
  };
  // A positive counter belongs to an input that is down and a negative one to an input that is up.
  // A value whose sign contradicts the current state is stored as 0, and the assignment still
  // returns 0.
  const Case cases[] = {
      {"up, positive: 0", 0, 5, 0},
      {"up, negative: taken", 0, -5, -5},
      {"down, positive: taken", 2, 5, 5},
      {"down, negative: 0", 2, -5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inputs_.state[input] = c.state;
    // Starts from 99, so that a 0 found afterwards must have been written.
    inputs_.counter[input] = 99;
    EXPECT_EQ(AssignSystemInt(147 + k, 0, kOpSet, c.value), 0);
    EXPECT_EQ(inputs_.counter[input], c.want);
  }
  // Press counts are set as given.
  EXPECT_EQ(AssignSystemInt(281 + k, 0, kOpSet, 12), 0);
  EXPECT_EQ(inputs_.presses[input], 12);
}

// Every input variable reads and writes the input its number and element
// name, through a key table that is not the identity (entry k = 255 - k), so
// an index off by one reaches a different input.
TEST_F(SystemVariableTest, InputVariablesReadAndWriteTheSameInput) {
  Bytes kvc = kavro::test::GameBuilder().Kvc();
  // The key table is the last 256 bytes of the image. It is patched before loading, because the
  // variables look keys up in the loaded table.
  for (int k = 0; k < 256; ++k) kvc[kvc.size() - 256 + k] = static_cast<uint8_t>(255 - k);
  ASSERT_EQ(LoadCommandDefinitionsImage(kvc.data(), kvc.size()), 0);

  enum Field { kHold, kPresses, kNumber };
  struct Case {
    const char* what;
    int32_t number;
    int64_t element;
    int32_t input;
    Field field;
  };
  // Button rows sit on both sides of a joystick boundary: 31 is the last button of joystick 0, or
  // 388 + 31, while 70 is 2 * 32 + 6 and so 388 + 72 + 6. Key rows go through the reversed table,
  // but variable 144 takes the input number directly.
  const Case cases[] = {
      {"hold counter of key 0", 147, 0, 255, kHold},
      {"hold counter of key 128", 147 + 128, 0, 255 - 128, kHold},
      {"hold counter of key 37", 147 + 37, 0, 255 - 37, kHold},
      {"joystick 2 up", 276, 2, 384 + 72, kHold},
      {"joystick 2 right", 279, 2, 384 + 72 + 3, kHold},
      {"joystick 0 down", 277, 0, 385, kHold},
      {"joystick button 33", 280, 33, 425, kHold},
      {"joystick button 70", 280, 70, 388 + 72 + 6, kHold},
      {"hold counter by input number", 144, 300, 300, kHold},
      {"press count of key 0", 281, 0, 255, kPresses},
      {"press count of key 127", 281 + 127, 0, 255 - 127, kPresses},
      {"press count of joystick 1 left", 412, 1, 384 + 36 + 2, kPresses},
      {"press count of joystick 3 up", 410, 3, 384 + 108, kPresses},
      {"press count of joystick button 40", 414, 40, 388 + 36 + 8, kPresses},
      {"input number of key 0", 415, 0, 255, kNumber},
      {"input number of key 127", 415 + 127, 0, 255 - 127, kNumber},
      {"input number of joystick 15 right", 546, 15, 384 + 36 * 15 + 3, kNumber},
      {"input number of joystick button 31", 547, 31, 388 + 31, kNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each input gets its own number in its values, so a read from a neighbour gives a different
    // result. The tables are filled anew for each row because the assignment below overwrites one
    // entry.
    for (int i = 0; i < kInputCount; ++i) {
      inputs_.counter[i] = 1000 + i;
      inputs_.presses[i] = 5000 + i;
      inputs_.state[i] = 1;  // down: a positive counter is taken as given
    }
    inputs_.writes = 0;
    // Input numbers are facts about the mapping, not stored values, so these rows can be read but
    // not assigned.
    if (c.field == kNumber) {
      EXPECT_EQ(ReadSystemInt(c.number, c.element), c.input);
      EXPECT_EQ(AssignSystemInt(c.number, c.element, kOpSet, 1), -1);  // not assignable
      EXPECT_EQ(LastReportedError(), 101150);
      EXPECT_EQ(inputs_.writes, 0);
      continue;
    }
    int64_t* table = c.field == kHold ? inputs_.counter : inputs_.presses;
    EXPECT_EQ(ReadSystemInt(c.number, c.element), table[c.input]);
    EXPECT_EQ(AssignSystemInt(c.number, c.element, kOpSet, 77), 0);
    // One write in total and 77 in the expected place together show that no other input was
    // touched.
    EXPECT_EQ(inputs_.writes, 1);
    EXPECT_EQ(table[c.input], 77);
    EXPECT_EQ(ReadSystemInt(c.number, c.element), 77);
  }
  // Drops the reversed key table, which would otherwise still be in use in later tests.
  ReleaseEngineTables();
}

TEST_F(SystemVariableTest, OneCharacterTextAndNames) {
  EXPECT_EQ(Text(127, 65), "A");
  EXPECT_EQ(Text(127, 0), "");
  EXPECT_EQ(Text(127, 0x141), "A");  // low 8 bits
  // These three names have defaults before a script assigns them; variable 130 starts out empty.
  EXPECT_EQ(Text(128, 0), "W0");
  EXPECT_EQ(Text(129, 0), "S0");
  EXPECT_EQ(Text(131, 0), "M0");
  EXPECT_EQ(Text(130, 0), "");

  // A name longer than its 255-byte buffer is cut at a character boundary.
  std::string longer = "a";
  // One byte and 200 pairs make 401 bytes. The leading "a" puts the boundaries at odd offsets, and
  // 1 + 2 * 127 = 255, so all 255 bytes are used without splitting a pair.
  for (int i = 0; i < 200; ++i) longer += "\x82\xA0";
  EXPECT_EQ(AssignSystemText(128, 0, longer.data(), longer.size()), 0);
  const std::string got = Text(128, 0);
  EXPECT_EQ(got.size(), 255u);
  EXPECT_EQ(got, longer.substr(0, 255));
  EXPECT_EQ(AssignSystemText(131, 0, "menu", 4), 0);
  EXPECT_EQ(Text(131, 0), "menu");
}

TEST_F(SystemVariableTest, ReferencedVariableTypes) {
  MakeIntArrayForTest();
  struct Case {
    const char* what;
    int64_t ref;
    int64_t want;
  };
  // The type codes are 1 for integer, 2 for double and 3 for text. A number below the game's
  // variables, one without a record and a record that was never created all read 0 and are not
  // errors.
  const Case cases[] = {
      {"double variable 1000", MakeReference(1000, 1), 2},
      {"integer variable 1001", MakeReference(1001, 0), 1},
      {"text variable 1002", MakeReference(1002, 0), 3},
      {"number 999", MakeReference(999, 0), 0},
      {"no record", MakeReference(5000, 0), 0},
      {"record of type 0", MakeReference(1003, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadSystemInt(70, c.ref), c.want);
  }
}

TEST_F(SystemVariableTest, IndirectReadsAndAssignments) {
  MakeIntArrayForTest();
  // 50 reads the referenced element and leaves it as the last reference.
  EXPECT_EQ(ReadSystemInt(50, MakeReference(1001, 2)), 30);
  EXPECT_EQ(LastVariableRef.number, 1001u);
  EXPECT_EQ(LastVariableRef.element, 2);
  EXPECT_EQ(ReadSystemInt(50, MakeReference(1000, 1)), 2);  // 2.75 truncated
  EXPECT_EQ(ReadSystemInt(50, MakeReference(999, 0)), 0);
  StoreNumberElement(1000, 0, std::numeric_limits<double>::quiet_NaN());  // no 64-bit value: INT64_MIN
  EXPECT_EQ(ReadSystemInt(50, MakeReference(1000, 0)), std::numeric_limits<int64_t>::min());
  StoreNumberElement(1000, 0, 0.0);
  // A number is converted between integer and double as needed: 20 is read as 20.0. It is not
  // converted to text, so variable 52 gives an empty text for an integer.
  EXPECT_DOUBLE_EQ(ReadSystemDouble(51, MakeReference(1001, 1)), 20.0);
  EXPECT_EQ(Text(52, MakeReference(1002, 0)), "abc");
  EXPECT_EQ(Text(52, MakeReference(1001, 0)), "");

  // Assignments with the operator (50), plain (51, 52), wrong type: 108230.
  EXPECT_EQ(AssignSystemInt(50, MakeReference(1001, 2), kOpAdd, 5), 0);
  EXPECT_EQ(ReadIntElement(1001, 2), 35);
  EXPECT_EQ(AssignSystemDouble(51, MakeReference(1000, 0), kOpAdd, 1.5), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1000, 0), 1.5);
  EXPECT_EQ(AssignSystemText(52, MakeReference(1002, 0), "xyz", 3), 0);
  EXPECT_STREQ(ReadTextElement(1002, 0), "xyz");
  struct Wrong {
    const char* what;
    // The lambdas need no captures because a reference is built from its number and element alone.
    int (*assign)();
  };
  const Wrong wrong[] = {
      {"int into double", [] { return AssignSystemInt(50, MakeReference(1000, 0), kOpSet, 1); }},
      {"double into int", [] { return AssignSystemDouble(51, MakeReference(1001, 0), kOpSet, 1.0); }},
      {"text into int", [] { return AssignSystemText(52, MakeReference(1001, 0), "a", 1); }},
  };
  for (const Wrong& w : wrong) {
    SCOPED_TRACE(w.what);
    ClearLastReportedError();
    EXPECT_EQ(w.assign(), -1);
    EXPECT_EQ(LastReportedError(), 108230);
  }
  // This element was the target of both the double and the text row, and neither changed it.
  EXPECT_EQ(ReadIntElement(1001, 0), 10);
}

TEST_F(SystemVariableTest, AssignmentsWithoutAnEntry) {
  EXPECT_EQ(AssignSystemInt(108, 0, kOpSet, 1), -1);
  EXPECT_EQ(LastReportedError(), 101150);
  // The refusal is a reported error, so it also requests a stop; a script does not run on past a
  // bad assignment.
  EXPECT_EQ(StopRequested.load(), 1);
  // Both refusals use 101150, so the number is cleared to make sure that the next one comes from
  // the text assignment.
  ClearLastReportedError();
  EXPECT_EQ(AssignSystemText(103, 0, "x", 1), -1);
  EXPECT_EQ(LastReportedError(), 101150);
  ClearLastReportedError();
  EXPECT_EQ(AssignSystemDouble(10, 0, kOpSet, 2.0), 0);  // doubles: unchanged, no report
  EXPECT_EQ(LastReportedError(), 0);
  EXPECT_DOUBLE_EQ(ReadSystemDouble(10, 0), 3.141592653589793);
}

TEST_F(SystemVariableTest, NoticesAndPlainValues) {
  SystemVars().close_notice = 1;
  EXPECT_EQ(ReadSystemInt(119, 0), 1);
  EXPECT_EQ(AssignSystemInt(119, 0, kOpSet, 0), 0);  // LET of 0 clears the close notice
  EXPECT_EQ(SystemVars().close_notice, 0);
  EXPECT_EQ(AssignSystemInt(117, 0, kOpSet, 0x102), 0);
  EXPECT_EQ(ReadSystemInt(117, 0), 2);  // low byte
  EXPECT_EQ(AssignSystemInt(132, 0, kOpSet, int64_t{1} << 40), 0);
  EXPECT_EQ(ReadSystemInt(132, 0), int64_t{1} << 40);
  EXPECT_EQ(ReadSystemInt(49, 0), 999);
  EXPECT_EQ(ReadSystemInt(108, 0), 555);
  EXPECT_EQ(ReadSystemInt(8, 0), 0);
  EXPECT_EQ(ReadSystemInt(143, 0), 0);
  EXPECT_EQ(ReadSystemInt(999, 0), 0);
  EXPECT_EQ(Text(999, 0), "");

  SystemVars().cursor_x = {11, 12, 13, 14};
  SystemVars().cursor_y = {21, 22, 23, 24};
  // The first two numbers of each group read the same entry: 133 and 134 give cursor_x[0], and 135
  // to 137 give entries 1 to 3. The y group from 138 has the same layout.
  const int32_t xs[] = {133, 134, 135, 136, 137}, want_x[] = {11, 11, 12, 13, 14};
  const int32_t ys[] = {138, 139, 140, 141, 142}, want_y[] = {21, 21, 22, 23, 24};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ReadSystemInt(xs[i], 0), want_x[i]) << xs[i];
    EXPECT_EQ(ReadSystemInt(ys[i], 0), want_y[i]) << ys[i];
  }
}

TEST_F(SystemVariableTest, EngineFactsReadTheirStateAndOnlyListedOnesTakeAssignments) {
  struct Case {
    const char* what;
    int32_t number;
    void (*set)();
    int64_t want;
  };
  const Case reads[] = {
      {"OS version code", 2, [] { SystemVars().os_version_code = 65; }, 65},
      {"DirectX version", 3, [] { SystemVars().directx_version = 12; }, 12},
      {"sound on: any non-zero mode reads 1", 4, [] { SystemVars().sound_on = 2; }, 1},
      {"folder test failed", 9, [] { SystemVars().folder_test_failed = 1; }, 1},
      {"debug mode", 11, [] { Executor().debug_mode = 1; }, 1},
      {"frame count, 64-bit", 109, [] { SystemVars().frame_count = int64_t{1} << 40; }, int64_t{1} << 40},
      {"save-folder mode", 112, [] { SystemVars().save_folder_mode = 3; }, 3},
      {"renderer in use", 113, [] { SystemVars().renderer_in_use = 1; }, 1},
      {"user value 10", 121, [] { SystemVars().user_value_10 = -4; }, -4},
      {"minimise notice", 118, [] { SystemVars().minimize_notice = 2; }, 2},
      {"full-screen request", 120, [] { SystemVars().fullscreen_request = 3; }, 3},
      {"last key", 145, [] { SystemVars().last_key = 0x41; }, 0x41},
      {"last mouse button", 146, [] { SystemVars().last_mouse_button = 4; }, 4},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.what);
    // The reset comes before each row's own setting, so a value left by the row before cannot make
    // a read succeed.
    ResetSystemState();
    InstallTestInputs(&inputs_);
    c.set();
    EXPECT_EQ(ReadSystemInt(c.number, 0), c.want);
  }
  // Debug mode belongs to the executor and not to the system state, so it is put back separately.
  Executor().debug_mode = 0;

  // Assignments keep the low byte, the low 32 bits or the whole value.
  struct Assigned {
    int32_t number;
    int64_t value, want;
  };
  // Variables 117, 118 and 120 keep one byte: 0x305 becomes 5 and 0x100 becomes 0. Variables 145,
  // 146 and 15 keep 32 bits, so the added 2^32 disappears. Variable 132 keeps all 64 bits and the
  // sign.
  const Assigned assigned[] = {
      {117, 0x1FF, 0xFF},  {118, 0x305, 5},   {120, 0x100, 0},
      {145, (int64_t{1} << 32) + 0x41, 0x41}, {146, (int64_t{1} << 32) + 2, 2},
      {15, (int64_t{1} << 32) + 3, 3},        {132, -(int64_t{1} << 40), -(int64_t{1} << 40)},
  };
  for (const Assigned& a : assigned) {
    SCOPED_TRACE(a.number);
    EXPECT_EQ(AssignSystemInt(a.number, 0, kOpSet, a.value), 0);
    EXPECT_EQ(ReadSystemInt(a.number, 0), a.want);
  }
  EXPECT_EQ(LastReportedError(), 0);

  // Read-only integers refuse with 101150 and keep their value.
  SystemVars().os_version_code = 65;
  for (int32_t number : {0, 1, 2, 4, 11, 13, 48, 49, 56, 67, 70, 109, 110, 111, 126, 133, 143, 409, 547}) {
    SCOPED_TRACE(number);
    ClearLastReportedError();
    EXPECT_EQ(AssignSystemInt(number, 1, kOpSet, 1), -1);
    EXPECT_EQ(LastReportedError(), 101150);
  }
  EXPECT_EQ(ReadSystemInt(2, 0), 65);
}

TEST_F(SystemVariableTest, CommandLineAndDroppedFiles) {
  SystemState& s = SystemVars();
  s.command_line = {"kavro", "-a", "b"};
  // The program name is element 0 but is not counted, so three entries read as 2.
  EXPECT_EQ(ReadSystemInt(13, 0), 2);
  EXPECT_EQ(Text(12, 0), "kavro");
  EXPECT_EQ(Text(12, 2), "b");
  EXPECT_EQ(Text(12, 3), "");
  // Twelve entries would count as 11, but the count is held at 8.
  s.command_line.assign(12, "x");
  EXPECT_EQ(ReadSystemInt(13, 0), 8);

  s.dropped_files = {"a.png", "b.png"};
  // The count is kept apart from the list of names, and a script can assign it through variable
  // 15. A read therefore has to respect both.
  s.dropped_file_count = 2;
  EXPECT_EQ(Text(14, 1), "b.png");
  EXPECT_EQ(Text(14, 2), "<failed>");
  EXPECT_EQ(LastReportedError(), 107010);
  // A count assigned beyond the names held never reads a name that does not exist.
  EXPECT_EQ(AssignSystemInt(15, 0, kOpSet, 5), 0);
  EXPECT_EQ(ReadSystemInt(15, 0), 5);
  ClearLastReportedError();
  // Element 3 is below the assigned count of 5 but beyond the two names held, so the list's own
  // size has to refuse it.
  EXPECT_EQ(Text(14, 3), "<failed>");
  EXPECT_EQ(LastReportedError(), 107010);
  EXPECT_EQ(AssignSystemInt(15, 0, kOpSet, 0), 0);
  // With a count of 0 even element 0 fails, although its name is still in the list.
  EXPECT_EQ(Text(14, 0), "<failed>");
}

TEST_F(SystemVariableTest, CallParametersAndTaskArguments) {
  ScriptTask task;  // owns the call frame of depth 0
  task.call_depth = 0;
  ASSERT_NE(task.calls[0], nullptr);
  CallFrame& frame = *task.calls[0];
  // The count records are indexed by type: 0 for integers, 1 for doubles and 2 for texts. Script
  // elements start at 1, so element n is entry n - 1 of the arrays.
  frame.param_counts[0].count = 2;
  frame.param_counts[0].given[1] = 1;
  frame.param_int[0] = 40;
  frame.param_int[1] = 41;
  frame.param_int[2] = 42;  // beyond the count
  frame.param_counts[1].count = 1;
  frame.param_double[0] = 1.5;
  frame.param_counts[2].count = 1;
  frame.param_counts[2].given[0] = 1;
  frame.param_text[0] = "p";
  frame.ret_counts[0].count = 1;
  frame.ret_counts[0].given[0] = 1;
  frame.ret_int[0] = 7;
  task.arg_int[15] = 16;
  task.arg_text[0] = "first";
  ExecutorState& ex = Executor();
  ScriptTask* saved = ex.task;
  // The executor now points at a local object, so the old pointer has to be back before the test
  // returns. The assertion that could leave early stands above this line for that reason: it
  // cannot leave the pointer behind.
  ex.task = &task;

  EXPECT_EQ(ReadSystemInt(53, 1), 40);
  EXPECT_EQ(ReadSystemInt(53, 3), 0);  // above the count
  EXPECT_EQ(ReadSystemInt(53, 0), 0);
  EXPECT_EQ(ReadSystemInt(57, 2), 1);
  // Parameter 1 is within the count and has a value, yet its given flag is 0: the count and the
  // flags are separate facts.
  EXPECT_EQ(ReadSystemInt(57, 1), 0);
  EXPECT_EQ(ReadSystemInt(56, 1), 1);  // the text parameter 1 was given
  EXPECT_EQ(ReadSystemInt(59, 1), 1);
  EXPECT_EQ(ReadSystemInt(60, 1), 7);
  EXPECT_EQ(ReadSystemInt(63, 1), 1);
  EXPECT_EQ(ReadSystemInt(65, 1), 0);
  EXPECT_DOUBLE_EQ(ReadSystemDouble(54, 1), 1.5);
  EXPECT_EQ(Text(55, 1), "p");
  // Element 16 is arg_int[15]; element 17 is past the end and reads 0.
  EXPECT_EQ(ReadSystemInt(67, 16), 16);
  EXPECT_EQ(ReadSystemInt(67, 17), 0);
  EXPECT_EQ(Text(69, 1), "first");

  // Assignments work on the parameter itself with their operator.
  EXPECT_EQ(AssignSystemInt(53, 1, kOpMul, 2), 0);
  EXPECT_EQ(frame.param_int[0], 80);
  // Integer division and remainder by zero are undefined in C++, so these assignments leave the
  // parameter at 80 and return 0 without a report.
  EXPECT_EQ(AssignSystemInt(53, 1, kOpDiv, 0), 0);
  EXPECT_EQ(frame.param_int[0], 80);
  EXPECT_EQ(AssignSystemInt(53, 1, kOpMod, 0), 0);
  EXPECT_EQ(frame.param_int[0], 80);
  EXPECT_EQ(AssignSystemInt(53, 3, kOpSet, 1), 0);  // above the count: nothing
  EXPECT_EQ(frame.param_int[2], 42);
  EXPECT_EQ(AssignSystemDouble(54, 1, kOpDiv, 0.0), 0);
  // Doubles are divided without such a check: 1.5 / 0.0 gives infinity.
  EXPECT_TRUE(std::isinf(frame.param_double[0]));
  EXPECT_EQ(AssignSystemDouble(54, 1, kOpMod, 2.0), 0);  // operators 5..8 leave it
  EXPECT_TRUE(std::isinf(frame.param_double[0]));

  ex.task = saved;
}

TEST_F(SystemVariableTest, MemoryFiguresFromTheSystem) {
  // The figures come from the machine that runs the test, so only their ranges can be checked. The
  // total fits in 32 bits: a machine with more memory still reads at most 4294967295.
  const int64_t total = ReadSystemInt(5, 0), load = ReadSystemInt(6, 0), available = ReadSystemInt(7, 0);
  EXPECT_GT(total, 0);
  EXPECT_LE(total, int64_t{0xFFFFFFFF});
  EXPECT_GE(available, 0);
  EXPECT_LE(available, total);
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}

TEST_F(SystemVariableTest, StartUpFactsFromThePlatform) {
  platform_.display.width = 1920;
  platform_.display.height = 1080;
  platform_.display.bits_per_pixel = 24;
  platform::SetFolderOverride(platform::Folder::kData, "/tmp/kavro-sv/data/");
  platform::SetFolderOverride(platform::Folder::kDocuments, "/tmp/kavro-sv/docs");
  files::StartGameFiles("/tmp/kavro-sv/game");
  SetLocalTimeSource(Sunday);
  // Takes the snapshot, so the display size, the folders, the game files and the clock source all
  // have to be in place before it.
  CaptureStartUpState();
  SetLocalTimeSource(nullptr);

  EXPECT_EQ(ReadSystemInt(114, 0), 24);
  EXPECT_EQ(ReadSystemInt(115, 0), 1920);
  EXPECT_EQ(ReadSystemInt(116, 0), 1080);
  // The test clock is already removed here, so the year can only come from the snapshot.
  EXPECT_EQ(ReadSystemInt(0, 8), 2026);  // start-up date
  EXPECT_EQ(ReadSystemInt(0, 11), 0);
  // Folder texts are given with backslashes and one at the end, whether or not the folder was set
  // with a closing slash, as the last two checks show.
  EXPECT_EQ(Text(103, 0), "\\tmp\\kavro-sv\\game\\");
  EXPECT_EQ(Text(104, 0), Text(103, 0));  // the data folder defaults to the game folder
  EXPECT_EQ(Text(106, 0), "\\tmp\\kavro-sv\\data\\");
  EXPECT_EQ(Text(107, 0), "\\tmp\\kavro-sv\\docs\\");

  files::StopGameFiles();
  platform::SetFolderOverride(platform::Folder::kData, "");
  platform::SetFolderOverride(platform::Folder::kDocuments, "");
}

TEST_F(SystemVariableTest, TaskStateOfTheExecutor) {
  CreateTaskTree();
  ExecutorState& ex = Executor();
  ASSERT_NE(ex.root, nullptr);
  EXPECT_EQ(ReadSystemInt(126, 0), static_cast<int64_t>(ex.root->child_count));
  EXPECT_GE(ReadSystemInt(126, 0), 2);  // the container and "SYSTEM"

  ex.pass_count = 77;
  EXPECT_EQ(ReadSystemInt(110, 0), 77);

  ScriptTask task;
  ObjectNode node;
  node.name = "worker";
  ScriptTask* saved_task = ex.task;
  ObjectNode* saved_node = ex.node;
  ex.task = &task;
  ex.node = &node;
  // With loop_depth 0 there is no open loop and the read gives 0. With depth 1 the open loop is
  // loops[0], whose counter is read.
  EXPECT_EQ(ReadSystemInt(48, 0), 0);  // no open loop
  task.loop_depth = 1;
  task.loops[0]->counter = 7;
  EXPECT_EQ(ReadSystemInt(48, 0), 7);
  EXPECT_EQ(Text(125, 0), "worker");
  // Both pointers go back before ShutdownScriptVm runs and before the local task and node are
  // destroyed.
  ex.task = saved_task;
  ex.node = saved_node;
  EXPECT_EQ(Text(125, 0), ex.node ? ex.node->name : "");
  // The fixture does not tear down the task tree created at the start of this test, so it is shut
  // down here.
  ShutdownScriptVm();
}

}  // namespace
}  // namespace kavro::vm
