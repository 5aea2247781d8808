// MESSAGE_DIALOG, the clipboard commands, END and SWITCHES, run from compiled
// scripts on the headless platform.
#include <vector>

#include "../../data/error_ids.h"
#include "commands/system_commands.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "system_fixture.h"

namespace kavro::test {
namespace {

using platform::HeadlessPlatform;
using Answer = HeadlessPlatform::Answer;

// One button set with the answer it should give. The same row drives two dialogs, one storing into
// an integer and one into a double.
struct DialogCase {
  const char* what;
  // Pasted unchanged at the end of both MESSAGE_DIALOG lines, so the order of the flags here is
  // the order in which the script gives them.
  const char* params;   // buttons, default
  std::vector<Answer> answers;  // queued before the run ({} = none)
  int64_t want;         // stored answer
};

// Button sets, defaults and answers: OK-type boxes give 1 OK, 2 Cancel;
// Yes/No-type boxes 1 Yes, 2 No, 3 Cancel. A missing or misfit answer takes
// the default button.
const DialogCase kDialogCases[] = {
    {"ok box, no answer", "", {}, 1},
    {"ok box answered ok", "", {{Answer::kOk, ""}}, 1},
    {"ok box answered yes: default", "", {{Answer::kYes, ""}}, 1},
    {"ok/cancel cancel", "ok_cancel=1", {{Answer::kCancel, ""}}, 2},
    {"ok/cancel default second", "ok_cancel=1 default_button=2", {}, 2},
    {"ok/cancel default 3 is out of the set", "ok_cancel=1 default_button=3", {}, 1},
    {"yes/no yes", "yes_no=1", {{Answer::kYes, ""}}, 1},
    {"yes/no no", "yes_no=1", {{Answer::kNo, ""}}, 2},
    {"yes/no cancel is a misfit", "yes_no=1 default_button=2", {{Answer::kCancel, ""}}, 2},
    {"yes/no/cancel cancel", "yes_no_cancel=1", {{Answer::kCancel, ""}}, 3},
    {"yes/no/cancel default third", "yes_no_cancel=1 default_button=3", {}, 3},
    {"yes/no and yes/no/cancel: the later wins", "yes_no=1 yes_no_cancel=1", {{Answer::kCancel, ""}}, 3},
    {"ok/cancel and yes/no: the later wins", "ok_cancel=1 yes_no=1", {{Answer::kNo, ""}}, 2},
    {"value of the flag is not used", "yes_no_cancel=0", {{Answer::kCancel, ""}}, 3},
};

// Runs two dialogs per row and expects the same number from both. The variables start at -9, which
// is no valid answer, so a dialog that stored nothing would be noticed.
TEST_F(SystemTest, MessageDialogButtonsDefaultsAndAnswers) {
  for (const DialogCase& c : kDialogCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Queues the first dialog's share; the loop further down adds the second's. This works because
    // a row has at most one answer. With two, the first dialog would take one and the second
    // dialog the other.
    for (const Answer& a : c.answers) Headless().QueueAnswer(a);
    std::string src = std::string("global int ans = -9\nglobal double dans = -9\n*SYSTEM_START\n") +
                      "MESSAGE_DIALOG caption='cap' text='body' answer=ans " + c.params + "\n" +
                      "MESSAGE_DIALOG text='again' answer=dans " + c.params + "\n" + "*idle\nWAIT frames=1\ngoto *idle\n";
    // The second dialog gets the same answers as the first.
    for (const Answer& a : c.answers) Headless().QueueAnswer(a);
    ASSERT_TRUE(StartSource(src));
    Run(2);
    EXPECT_EQ(Int("ans"), c.want);
    EXPECT_EQ(Double("dans"), static_cast<double>(c.want));
    EXPECT_EQ(ErrorList(), "");
  }
}

// Giving the skip parameter suppresses the dialog even though its value is 0. Of the three
// commands only the first and third are recorded, and ans keeps its -9. The third has no caption
// and must not inherit the first one's.
TEST_F(SystemTest, MessageDialogShowsCaptionAndTextAndSkipsWithParameter20) {
  ASSERT_TRUE(StartSource(
      "global int ans = -9\n*SYSTEM_START\n"
      "MESSAGE_DIALOG caption='表題' text='本文' icon=2\n"
      "MESSAGE_DIALOG caption='never' text='shown' skip=0 answer=ans\n"
      "MESSAGE_DIALOG text='no caption'\n"
      "*idle\nWAIT frames=1\ngoto *idle\n"));
  Run(2);
  std::vector<platform::HeadlessDialog> d = Headless().Dialogs();
  // Ends the test on a wrong count, because the checks below index both entries.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].kind, platform::HeadlessDialog::kMessageDialog);
  EXPECT_EQ(d[0].caption, Sj("表題"));
  EXPECT_EQ(d[0].text, Sj("本文"));
  EXPECT_EQ(d[1].caption, "");
  EXPECT_EQ(d[1].text, "no caption");
  EXPECT_EQ(Int("ans"), -9);
}

// An answer is a number, so a text variable as its target is reported as a type mismatch and keeps
// its old content.
TEST_F(SystemTest, MessageDialogAnswerIntoTextVariableReports101140) {
  ASSERT_TRUE(StartSource(
      "global string s = 'keep'\nglobal int after = 0\n*SYSTEM_START\n"
      "MESSAGE_DIALOG text='q' yes_no=1 answer=s\n"
      "after = 1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n"));
  Run(2);
  EXPECT_TRUE(HasError(err::kErrVariableTypeMismatch)) << ErrorList();
  EXPECT_EQ(Text("s"), "keep");
}

// With input=1 the command opens a text dialog that stores the text in input_var and 1 in answer.
// Even the cancel row expects 1 together with the initial text.
TEST_F(SystemTest, InputDialogStoresTextAndOne) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    // Further parameters for the command line, used by the rows that set a length limit.
    const char* extra;
    std::string want;
  };
  // The limit counts bytes but never splits a character. With max_length=4, "ab" plus one
  // double-byte character fits exactly, and the character after it is dropped. "abc" plus a
  // double-byte character would need 5 bytes, so only "abc" is kept.
  const Case cases[] = {
      {"typed text", {{Answer::kText, Sj("名前です")}}, "", Sj("名前です")},
      {"ok keeps the initial text", {{Answer::kOk, ""}}, "", "init"},
      {"no answer keeps it", {}, "", "init"},
      {"cancel from outside keeps the initial text", {{Answer::kCancel, ""}}, "", "init"},
      {"limit cuts at a character", {{Answer::kText, Sj("ab表示")}}, "max_length=4", Sj("ab表")},
      {"limit leaves a character whole", {{Answer::kText, Sj("abc表")}}, "max_length=4", "abc"},
      {"limit 0 means none", {{Answer::kText, "abcdef"}}, "max_length=0", "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const Answer& a : c.answers) Headless().QueueAnswer(a);
    ASSERT_TRUE(StartSource(std::string("global int ans = -9\nglobal string name = ''\n*SYSTEM_START\n") +
                            "MESSAGE_DIALOG input=1 caption='c' text='お名前' input_text='init' input_var=name answer=ans " +
                            c.extra + "\n*idle\nWAIT frames=1\ngoto *idle\n"));
    Run(2);
    EXPECT_EQ(Int("ans"), 1);
    EXPECT_EQ(Text("name"), c.want);
    std::vector<platform::HeadlessDialog> d = Headless().Dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, platform::HeadlessDialog::kTextDialog);
    EXPECT_EQ(d[0].text, Sj("お名前"));
  }
}

// Clipboard text is filtered on its way into a script variable: control bytes go, double-byte
// characters stay whole, and reading stops after the first 1024 bytes.
TEST_F(SystemTest, ClipboardRoundTripFiltersControlBytesAndCutsAt1024) {
  struct Case {
    const char* what;
    std::string clip;
    std::string want;
  };
  std::string long_ascii(2000, 'x');
  // The pair begins at byte 1024, the last one within the limit, so its trail byte lies beyond it.
  // The whole pair is still taken and the result is 1025 bytes long, without the "zz".
  std::string at_edge = std::string(1023, 'a') + Sj("表") + "zz";
  // In the second row the literal is split after \x01, because the hex escape would otherwise take
  // the B as another digit.
  const Case cases[] = {
      {"line break dropped", "a\r\nb", "ab"},
      {"tabs and other controls dropped", "\tA\x01" "B\x1f", "AB"},
      {"double-byte kept whole (trail 0x5C)", Sj("表示"), Sj("表示")},
      {"first 1024 bytes", long_ascii, std::string(1024, 'x')},
      {"a pair starting at the last byte is taken whole", at_edge, std::string(1023, 'a') + Sj("表")},
      {"a lead byte that ends the text is dropped", std::string("ab\x81"), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Headless().SetClipboardText(c.clip);
    // enable=0 still reads the clipboard: the parameter has to be present, but its value does not
    // matter.
    ASSERT_TRUE(StartSource("global string got = 'unset'\n*SYSTEM_START\nCLIPBOARD_GET enable=0 var=got\n"
                            "*idle\nWAIT frames=1\ngoto *idle\n"));
    Run(1);
    EXPECT_EQ(Text("got"), c.want);
  }
}

// The first CLIPBOARD_SET lacks enable and therefore stores nothing, which is why the following
// CLIPBOARD_GET finds the clipboard empty and gives up the rest of the frame.
TEST_F(SystemTest, ClipboardSetNeedsBothParametersAndEmptyClipboardEndsTheFrame) {
  ASSERT_TRUE(StartSource(
      "global string got = 'unset'\nglobal int step = 0\n*SYSTEM_START\n"
      "CLIPBOARD_SET text='ignored'\n"
      "CLIPBOARD_GET enable=1 var=got\n"  // empty clipboard: the turn ends here
      "step = 1\n"
      "CLIPBOARD_SET enable=0 text='表です'\n"
      "CLIPBOARD_GET enable=1 var=got\n"
      "step = 2\n"
      "*idle\nWAIT frames=1\ngoto *idle\n"));
  Frames(1);
  EXPECT_EQ(Int("step"), 0);
  EXPECT_EQ(Text("got"), "unset");
  // The script goes on after the GET instead of repeating it. The clipboard is still empty at that
  // point, so a repeat would never reach the SET below it.
  Frames(1);
  EXPECT_EQ(Int("step"), 2);
  EXPECT_EQ(Text("got"), Sj("表です"));
  EXPECT_EQ(Headless().ClipboardText(), Sj("表です"));
}

// 257 is 0x101, so cutting it to a byte passes 1 to the hook. The script line after END must not
// run, although three frames are requested.
TEST_F(SystemTest, EndStopsTheEngineAndPassesTheRestartFlag) {
  int restart = -1;
  // The hook is a lambda without captures and cannot reach the local restart, so a static pointer
  // leads it there. It is assigned in a separate statement, because an initialiser would run only
  // once and keep pointing at the local of an earlier call.
  static int* seen;
  seen = &restart;
  commands::SysHooks().set_restart_on_exit = [](uint8_t v) { *seen = v; };
  ASSERT_TRUE(StartSource("global int after = 0\n*SYSTEM_START\nEND restart=257\nafter = 1\n"));
  Run(3);
  EXPECT_EQ(StopRequested.load(), 1);
  EXPECT_EQ(restart, 1);  // the low byte
  EXPECT_EQ(Int("after"), 0);
}

// Without the restart parameter END still stops the engine but does not call the hook, so the -1
// survives.
TEST_F(SystemTest, EndWithoutRestartLeavesTheFlag) {
  int restart = -1;
  static int* seen;
  seen = &restart;
  commands::SysHooks().set_restart_on_exit = [](uint8_t v) { *seen = v; };
  ASSERT_TRUE(StartSource("*SYSTEM_START\nEND\n"));
  Run(1);
  EXPECT_EQ(StopRequested.load(), 1);
  EXPECT_EQ(restart, -1);
}

// Values are cut to a byte: 258 becomes 2. Entries 0, 3 and 122 were not named and stay at 1; as
// neighbours of the written entries they would reveal an index that is off by one.
TEST_F(SystemTest, SwitchesSetEntriesByParameterMinusTwo) {
  ASSERT_TRUE(StartSource("*SYSTEM_START\nSWITCHES sw1=0 sw2=258 sw121=7\n*idle\nWAIT frames=1\ngoto *idle\n"));
  Run(1);
  uint8_t* sw = EngineSwitches();
  EXPECT_EQ(sw[kSwitchStrictLayerArgs], 0);
  EXPECT_EQ(sw[2], 2);
  EXPECT_EQ(sw[121], 7);
  EXPECT_EQ(sw[3], 1);
  EXPECT_EQ(sw[0], 1);
  EXPECT_EQ(sw[122], 1);
}

}  // namespace
}  // namespace kavro::test

namespace kavro::test {
namespace {

// The input file's answers go to the dialogs in order, whatever their kind.
TEST(HeadlessAnswers, InputFileAnswersReachTheDialogsInOrder) {
  // This test uses no fixture, so it selects the headless platform itself before asking for the
  // object.
  platform::UseHeadless();
  platform::HeadlessPlatform& h = *platform::Headless();
  h.SetQuiet(true);
  std::string error;
  // The number at the start of a line is a frame. The answers are ready for dialogs straight after
  // parsing, while the clipboard line waits for BeforeFrame to reach its frame.
  ASSERT_EQ(h.ParseInputScript("0 answer no\n"
                               "0 answer text  two  words\n"
                               "0 answer path /tmp/a b.png\n"
                               "0 answer cancel\n"
                               "0 answer text\n"
                               "2 clipboard 表 x\n",
                               &error),
            0)
      << error;
  EXPECT_FALSE(h.AskYesNo("c", "q"));
  std::string text, path;
  platform::TextDialogRequest input;
  input.initial = "init";
  EXPECT_EQ(h.TextDialog(input, &text), 1);
  // One space separates the word "text" from its content. Everything after it is kept, so the
  // second space and the double space inside survive.
  EXPECT_EQ(text, " two  words");
  platform::FileDialogRequest save;
  EXPECT_EQ(h.FileDialog(save, &path), 1);
  EXPECT_EQ(path, "/tmp/a b.png");
  platform::TextDialogRequest edit;
  edit.kind = platform::TextDialogKind::kEdit;
  EXPECT_EQ(h.TextDialog(edit, &text), 0);  // the edit box has Cancel
  // An answer line with no content is still an accepted answer: the result is 1, and the earlier
  // text is replaced by an empty one.
  EXPECT_EQ(h.TextDialog(input, &text), 1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(h.FileDialog(save, &path), 0);  // no answers left: cancelled
  // Frame 1 comes before the clipboard line's frame, so the clipboard must still be empty.
  h.BeforeFrame(1);
  EXPECT_EQ(h.ClipboardText(), "");
  h.BeforeFrame(2);
  // The input script is UTF-8, whereas the clipboard text is kept in CP932.
  EXPECT_EQ(h.ClipboardText(), Utf8ToCp932("表 x"));
  // An answer word that is not known makes the parse fail with a nonzero result.
  EXPECT_NE(h.ParseInputScript("0 answer maybe\n", &error), 0);
}

}  // namespace
}  // namespace kavro::test
