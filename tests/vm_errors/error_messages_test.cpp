/*
 * Follows an error number to the text in the dialog. A message image is loaded into a table, the
 * number picks a built-in or a table text, the arguments are formatted in, a script error gets a
 * header with file and line, and the result goes to the platform as a dialog while the severity
 * lands in StopRequested. A recording platform keeps the requests, so the tests can read what
 * would have been shown. The reporter's state is process-wide, which is why the fixture resets it
 * before and after each test.
 */
#include "vm/error_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/engine_state.h"
#include "common/report.h"
#include "files/game_files.h"
#include "vm/error_dialog.h"
#include "vm/executor.h"
#include "vm_errors_support.h"

namespace kavro::vm {
namespace {

using testing::MessageFile;
using testing::RecordingPlatform;

// Expected texts are written as UTF-8 here, but the message functions return CP932 bytes;
// comparing without this conversion would fail for the Japanese texts.
std::string Sj(const char* utf8) { return Utf8ToCp932(utf8); }

// Gives each test its own recording platform and a reset reporter, with no stop requested and
// debug mode off.
class ErrorReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Install(&platform_);
    ResetErrorState();
    InstallErrorReporter();
    StopRequested.store(0);
    Executor().debug_mode = 0;
  }
  // Runs before platform_ is destroyed, so the installed platform pointer is cleared while it
  // still points at a live object.
  void TearDown() override {
    SetReportHandlers({});
    ResetErrorState();
    platform::Install(nullptr);
    StopRequested.store(0);
    Executor().debug_mode = 0;
  }
  // ASSERT_EQ leaves only this helper when it fails: the test is marked as failed but goes on with
  // whatever table is loaded.
  void Load(const Bytes& image) { ASSERT_EQ(LoadErrorMessagesFromImage(image.data(), image.size()), 0); }

  RecordingPlatform platform_;
};

// A script command at a known place; the default source asks the executor.
bool AtScriptLine(char* file, size_t size, int32_t* line) {
  std::snprintf(file, size, "%s", "scenario\\start.txt");
  *line = 42;
  // True means that a location exists. A source that returns false gives a script error without a
  // header and without an enabled Edit button.
  return true;
}

// Shows the order of the lookup. 104060 is in the table but still gives its built-in text, so
// built-in numbers are decided first; then comes the table; a number found in neither gives the
// internal-error text.
TEST_F(ErrorReportTest, TableLookupRules) {
  const std::string own = Sj("表にある文");
  Load(MessageFile({{104060, "ignored"}, {108180, "first"}, {108180, "second"}, {120010, own}}));
  struct Case {
    const char* what;
    int32_t number;
    std::string want;
  };
  const Case cases[] = {
      {"a built-in number ignores its table entry", 104060, Sj("[%s]ファイルが\n存在しません。")},
      {"the first of two entries with one number wins", 108180, "first"},
      {"a table text", 120010, own},
      {"a number without a text", 555555, Sj("[内部エラー]\n\nエラー文字列の指定ミスです。\nシステム開発者までお問い合わせください。")},
      {"a built-in number absent from the table", 901040, Sj("[内部エラー]\n\nパックファイル[%s]が\nオープンできませんでした。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The text comes back unformatted, with %s still in it. Arguments are filled in by the report
    // functions.
    EXPECT_EQ(std::string(ErrorText(c.number)), c.want);
  }
}

// The fourteen short built-in texts, each filled with the arguments its
// number is raised with, whatever the message file says for the number.
TEST_F(ErrorReportTest, BuiltInTextsWinOverTheTableAndTakeTheirArguments) {
  const int32_t numbers[] = {100000, 100010, 104010, 104030, 104060, 104100, 104110, 104111,
                             104120, 104130, 104140, 104150, 106010, 900040, 901040};
  std::vector<std::pair<int32_t, std::string>> entries;
  // Each listed number gets a table entry that has to lose; a number that was looked up in the
  // table first would show "from the table".
  for (int32_t n : numbers) entries.push_back({n, "from the table"});
  Load(MessageFile(entries));

  struct Case {
    int32_t number;
    // A function per row, because the reports differ in the count and type of their variadic
    // arguments: 104110 takes none, 104130 an integer and 104100 two texts.
    void (*raise)();
    const char* want;
  };
  const Case cases[] = {
      {100010, [] { ReportError(100010, 0); }, "メモリ不足です。"},
      {104010, [] { ReportError(104010, 0, "a.png"); }, "[a.png]ファイルを\n読み込めませんでした。"},
      {104030, [] { ReportError(104030, 0, "a.png"); }, "メモリ不足のため[a.png]ファイルを\n読み込めませんでした。"},
      {104060, [] { ReportError(104060, 0, "a.png"); }, "[a.png]ファイルが\n存在しません。"},
      {104100, [] { ReportError(104100, 0, "data.kpf", "bg\\a.png"); },
       "パックファイル中に破損ファイルが見つかりました。\n\nPacFile = data.kpf\nFile = bg\\a.png"},
      {104110, [] { ReportError(104110, 0); }, "フォルダの数が多すぎます。"},
      {104111, [] { ReportError(104111, 0); }, "フォルダの階層が深すぎます。"},
      {104120, [] { ReportError(104120, 0, "data.kpf"); }, "パックファイル仕様が現在の仕様と一致しません。\n\n[data.kpf]"},
      {104130, [] { ReportError(104130, 0, 16); }, "パックファイルを同時に扱えるのは 16 個までです。"},
      {104140, [] { ReportError(104140, 0, 65536); }, "パックファイル内に含まれるファイルが、合計 65536 個を超えました。"},
      {104150, [] { ReportError(104150, 0, "a.png"); }, "パックファイル内のファイル\n[a.png]が\n重複しています。"},
      {106010, [] { ReportError(106010, 0, "a.png"); }, "メモリ不足により\n[a.png]ファイルを展開出来ませんでした。"},
      {900040, [] { ReportError(900040, 0, "a.png"); },
       "[内部エラー]\n\nバッファ不足により\n[a.png]ファイルを展開出来ませんでした。"},
      {901040, [] { ReportError(901040, 0, "data.kpf"); },
       "[内部エラー]\n\nパックファイル[data.kpf]が\nオープンできませんでした。"},
  };
  // Only the first report opens a dialog, but LastErrorMessage follows each one, so the loop needs
  // no reset between rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    c.raise();
    EXPECT_EQ(std::string(LastErrorMessage()), Sj(c.want));
  }
  // The licence notice is built in too: its heading, not the table's text.
  EXPECT_EQ(std::string(ErrorText(100000)).rfind(Sj("■ライセンスについて"), 0), 0u);
}

TEST_F(ErrorReportTest, DamagedMessageFilesLoadWhatIsComplete) {
  // Count 0: an empty table.
  Load(MessageFile({{101000, "x"}}, 0));
  EXPECT_STREQ(ErrorText(101000), InternalErrorText());

  // The count promises three entries, the bytes hold one and a half.
  Bytes cut = MessageFile({{101000, "whole"}, {101010, "half of it"}});
  // The second text is "half of it" with its terminator, 11 bytes. Taking 4 away removes the last
  // blank, "it" and the terminator, which leaves "half of".
  cut.resize(cut.size() - 4);
  Bytes three = cut;
  // The entry count is a little-endian 32-bit value at offset 8 of the header. Raising it to 3
  // makes it promise more than the bytes hold, so the loader has to stop at the end of the image
  // and not trust the count.
  WriteLE32(three.data() + 8, 3);
  Load(three);
  EXPECT_STREQ(ErrorText(101000), "whole");
  EXPECT_STREQ(ErrorText(101010), "half of");  // unterminated text ends with the file

  // Shorter than the header: refused, table empty.
  const uint8_t tiny[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(LoadErrorMessagesFromImage(tiny, sizeof tiny), -1);
  EXPECT_STREQ(ErrorText(101000), InternalErrorText());

  // More than 256 entries: the first 256 are used.
  std::vector<std::pair<int32_t, std::string>> many;
  for (int i = 0; i < 300; ++i) many.push_back({200000 + i, "t" + std::to_string(i)});
  Load(MessageFile(many));
  // Entry i has number 200000 + i, so 200255 is the 256th and last entry held and 200256 is the
  // first one dropped. The load still succeeds.
  EXPECT_STREQ(ErrorText(200255), "t255");
  EXPECT_STREQ(ErrorText(200256), InternalErrorText());
}

TEST_F(ErrorReportTest, ReportBeforeAnyScriptHasNoLocationHeader) {
  // Precondition: with a command running, the default location source could supply a file and
  // line, and the message would get a header.
  ASSERT_FALSE(ScriptExecuting());
  ReportScriptError(104060, 1, "kvbin\\kve.kbn");
  const std::string want = Sj("[kvbin\\kve.kbn]ファイルが\n存在しません。");
  EXPECT_EQ(std::string(LastErrorMessage()), want);
  // Without a location the file is null and the line is 1, not 0, so a caller has to test the file
  // to learn whether a location exists.
  EXPECT_EQ(ErrorLocationFile(), nullptr);
  EXPECT_EQ(ErrorLocationLine(), 1);
  ASSERT_EQ(platform_.dialogs.size(), 1u);
  EXPECT_EQ(platform_.dialogs[0].message, want);
  EXPECT_EQ(platform_.dialogs[0].caption, "KAVRO Debug Info.");
  EXPECT_FALSE(platform_.dialogs[0].show_edit);  // DebugMode off: no Edit button
  EXPECT_TRUE(platform_.cursor_shown);
  EXPECT_EQ(StopRequested.load(), 1);
}

TEST_F(ErrorReportTest, ScriptErrorsCarryTheLocationAndReportErrorDoesNot) {
  Load(MessageFile({{108180, "label %s"}}));
  SetErrorLocationSource(AtScriptLine);
  // Debug mode brings in the Edit button. With it off, the same located error would offer Exit as
  // the default.
  Executor().debug_mode = 1;
  ReportScriptError(108180, 1, "*TOP");
  const std::string header = Sj("[対象ファイル]\nscenario\\start.txt\n\n[場所]\n42 行目\n\n[内容]\n\n");
  EXPECT_EQ(std::string(LastErrorMessage()), header + "label *TOP");
  ASSERT_NE(ErrorLocationFile(), nullptr);
  EXPECT_STREQ(ErrorLocationFile(), "scenario\\start.txt");
  EXPECT_EQ(ErrorLocationLine(), 42);
  ASSERT_EQ(platform_.dialogs.size(), 1u);
  EXPECT_TRUE(platform_.dialogs[0].edit_enabled);
  EXPECT_EQ(platform_.dialogs[0].default_button, platform::DialogChoice::kEdit);
  EXPECT_NE(platform_.dialogs[0].on_edit, nullptr);

  // The same location source, but a report without location: cleared again.
  ReportError(108180, 1, "*NEXT");
  EXPECT_EQ(std::string(LastErrorMessage()), "label *NEXT");
  EXPECT_EQ(ErrorLocationFile(), nullptr);
  EXPECT_EQ(ErrorLocationLine(), 1);
}

// Each report overwrites StopRequested with its own severity instead of keeping the highest, so
// the value goes 1, 0, 1. The dialog keeps the first message while LastErrorMessage moves on to
// the third.
TEST_F(ErrorReportTest, OnlyTheFirstErrorIsShownAndEverySeverityReachesStopRequested) {
  ReportError(100010, 1);
  EXPECT_EQ(StopRequested.load(), 1);
  ReportError(104110, 0);
  EXPECT_EQ(StopRequested.load(), 0);  // severity 0 after severity 1 clears the stop request
  ReportScriptError(104111, 1);
  EXPECT_EQ(StopRequested.load(), 1);
  ASSERT_EQ(platform_.dialogs.size(), 1u);
  EXPECT_EQ(platform_.dialogs[0].message, Sj("メモリ不足です。"));
  EXPECT_EQ(std::string(LastErrorMessage()), Sj("フォルダの階層が深すぎます。"));
  EXPECT_TRUE(ErrorDialogWasShown());
}

TEST_F(ErrorReportTest, LongMessagesAreCutWithoutSplittingACharacter) {
  // A file name of 700 double-byte characters after one ASCII byte: the cut
  // at 1023 bytes would fall inside a pair.
  std::string name = "x";
  for (int i = 0; i < 700; ++i) name += "\x82\xA0";
  ReportError(104060, 1, name.c_str());
  const std::string m = LastErrorMessage();
  // The message begins with "[x", so the pairs start at even offsets and one of them starts at
  // 1022. A plain cut to 1023 bytes would keep just its lead byte; the whole pair goes and 1022
  // bytes remain.
  EXPECT_LE(m.size(), kErrorBufferSize - 1);
  EXPECT_GT(m.size(), kErrorBufferSize - 3);
  // The walk starts at the front and steps by whole characters, because a trail byte can have a
  // value that is also a lead byte; the last byte alone does not tell which it is.
  for (size_t i = 0; i < m.size(); i += Cp932CharLength(m, i))
    ASSERT_FALSE(IsCp932LeadByte(static_cast<uint8_t>(m[i])) && i + 1 == m.size()) << "lone lead byte at the end";

  // A long location header and a long text: the located text is cut too.
  static std::string long_file;
  // The name is static because the lambda below has no captures and could not use a local
  // variable.
  long_file.assign(1500, 'f');
  SetErrorLocationSource([](char* file, size_t size, int32_t* line) {
    std::snprintf(file, size, "%s", long_file.c_str());
    *line = 7;
    return true;
  });
  ReportScriptError(100010, 1);
  EXPECT_LE(std::strlen(LastErrorMessage()), kErrorBufferSize - 1);

  // The cut falls inside a conversion: the conversion goes, the text stays.
  const std::string xs(1021, 'x');
  const std::pair<const char*, std::string> tails[] = {{"%-5s", xs}, {"%%", xs + "%"}, {"%s", xs + "fi"}};
  for (const auto& [tail, want] : tails) {
    SCOPED_TRACE(tail);
    Load(MessageFile({{108180, xs + tail}}));  // raised with one text
    ReportError(108180, 1, "file");
    EXPECT_EQ(std::string(LastErrorMessage()), want);
  }
}

TEST_F(ErrorReportTest, TextsOnlyConvertTheArgumentsTheirNumberIsRaisedWith) {
  // 101000 is raised with (command, parameter, 64-bit value, low, high).
  struct Case {
    const char* what;
    int32_t number;
    const char* text;
    const char* want;
  };
  // Conversions are carried out in order as long as each one fits the type of the next argument.
  // From the first misfit on, the rest is copied as it stands: in "%s:%n:%s" the second %s stays
  // although a text is left. In "%4.2s" the precision cuts CMD to CM and the width pads it to
  // four. "%*d" is left alone because the star would take an argument of its own.
  const Case cases[] = {
      {"every conversion fits", 101000, "%s %s %I64d %d %d", "CMD P -5 0 3"},
      {"%d where the 64-bit value comes", 101000, "%s %s %d %d", "CMD P %d %d"},
      {"%n and what follows", 101000, "%s:%n:%s", "CMD:%n:%s"},
      {"more conversions than arguments", 101000, "%s %s %lld %d %d %s", "CMD P -5 0 3 %s"},
      {"flags and precision kept", 101000, "[%4.2s]%-3s|%*d", "[  CM]P  |%*d"},
      {"a double conversion", 101000, "%f", "%f"},
      {"a conversion cut off at the end", 101000, "%s %", "CMD "},
      {"a number raised without arguments", 555555, "%s%d", "%s%d"},
      {"a '%' after a lead byte is still a conversion", 555555, "\x8c%n\xf3%s", "\x8c%n\xf3%s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(MessageFile({{c.number, c.text}}));
    // The cast matters: a plain -5 would be passed as an int, while this number's third argument
    // is read as a 64-bit value. Texts that use fewer arguments ignore the rest.
    ReportError(c.number, 1, "CMD", "P", static_cast<long long>(-5), 0, 3);
    EXPECT_EQ(std::string(LastErrorMessage()), c.want);
  }
}

TEST_F(ErrorReportTest, FileNamesInTheHeaderAreNotConversions) {
  Load(MessageFile({{108180, "label %s"}}));
  // The name contains a conversion on purpose. If the header were joined to the text before
  // formatting, this %s would take "*A" and the label's own %s would have no argument left.
  SetErrorLocationSource([](char* file, size_t size, int32_t* line) {
    std::snprintf(file, size, "%s", "100%s.txt");
    *line = 3;
    return true;
  });
  ReportScriptError(108180, 1, "*A");
  const std::string m = LastErrorMessage();
  EXPECT_NE(m.find("\n100%s.txt\n"), std::string::npos) << m;
  // "label *A" is 8 bytes long, so this compares the end of the message.
  EXPECT_EQ(m.substr(m.size() - 8), "label *A");
  EXPECT_STREQ(ErrorLocationFile(), "100%s.txt");
}

TEST_F(ErrorReportTest, MessageBoxesGoToThePlatform) {
  ShowMessageBox("", "%s %d", "size", 3);
  ShowMessageBox("caption", "plain");
  std::string pairs;
  for (int i = 0; i < 600; ++i) pairs += "\x82\xA0";
  ShowMessageBox("", "%s", pairs.c_str());  // cut at 1023 bytes, inside a pair
  ASSERT_EQ(platform_.boxes.size(), 3u);
  // The 600 pairs are 1200 bytes. A cut at 1023 would halve a pair, so 1022 bytes or 511 whole
  // pairs remain.
  EXPECT_TRUE(platform_.boxes[2].second == pairs.substr(0, 1022)) << platform_.boxes[2].second.size();
  EXPECT_EQ(platform_.boxes[0], std::make_pair(std::string(), std::string("size 3")));
  EXPECT_EQ(platform_.boxes[1], std::make_pair(std::string("caption"), std::string("plain")));
  // A message box is not an error report: it requests no stop and opens no error dialog.
  EXPECT_EQ(StopRequested.load(), 0);
  EXPECT_TRUE(platform_.dialogs.empty());
}

TEST_F(ErrorReportTest, DialogButtonsFollowDebugModeAndLocation) {
  struct Case {
    const char* what;
    bool debug, location;
    bool show_edit, edit_enabled;
    platform::DialogChoice def;
  };
  const Case cases[] = {
      {"release: only Exit", false, true, false, false, platform::DialogChoice::kExit},
      {"debug with a location: Edit is the default", true, true, true, true, platform::DialogChoice::kEdit},
      {"debug without a location: Edit greyed", true, false, true, false, platform::DialogChoice::kExit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The location flag comes before the debug flag here, the reverse of their order in Case. Both
    // are bool, so swapping them would still compile.
    platform::ErrorDialogRequest r = BuildErrorDialogRequest("m", c.location, c.debug, "cap");
    EXPECT_EQ(r.show_edit, c.show_edit);
    EXPECT_EQ(r.edit_enabled, c.edit_enabled);
    EXPECT_EQ(r.default_button, c.def);
    EXPECT_EQ(r.caption, "cap");
  }
}

// The dialog of a real report: Edit exists in debug mode only, and is
// enabled and the default only when the report added a location.
TEST_F(ErrorReportTest, ReportedDialogsFollowDebugModeAndTheReportsLocation) {
  struct Case {
    const char* what;
    uint8_t debug;
    bool script_running, script_report;
    bool show_edit, edit_enabled;
    platform::DialogChoice def;
  };
  const Case cases[] = {
      {"debug, script error in a command", 1, true, true, true, true, platform::DialogChoice::kEdit},
      {"debug, plain report while a command runs", 1, true, false, true, false, platform::DialogChoice::kExit},
      {"debug, script error before any script", 1, false, true, true, false, platform::DialogChoice::kExit},
      {"release, script error in a command", 0, true, true, false, false, platform::DialogChoice::kExit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Since only the first error after a reset opens a dialog, each row needs a reset to get one.
    // Clearing the recorded dialogs makes entry 0 belong to this row.
    ResetErrorState();
    platform_.dialogs.clear();
    Executor().debug_mode = c.debug;
    SetErrorLocationSource(c.script_running ? AtScriptLine : [](char*, size_t, int32_t*) { return false; });
    if (c.script_report) ReportScriptError(100010, 1);
    else ReportError(100010, 1);
    ASSERT_EQ(platform_.dialogs.size(), 1u);
    const platform::ErrorDialogRequest& d = platform_.dialogs[0];
    EXPECT_EQ(d.show_edit, c.show_edit);
    EXPECT_EQ(d.edit_enabled, c.edit_enabled);
    EXPECT_EQ(d.default_button, c.def);
    EXPECT_EQ(ErrorLocationLine(), c.script_report && c.script_running ? 42 : 1);
  }
}

TEST_F(ErrorReportTest, LoadErrorMessagesReadsTheGameFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kavro_vm_errors_kve";
  // The folder name is fixed, so files left by a run that ended early are removed first; an old
  // kve.kbn would spoil the check for an absent file.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "kvbin");
  files::StartGameFiles(dir.string());

  EXPECT_EQ(LoadErrorMessages(), -1);  // missing: reported with the built-in text
  EXPECT_EQ(LastReportedError(), 104060);
  EXPECT_EQ(std::string(LastErrorMessage()), Sj("[kvbin\\kve.kbn]ファイルが\n存在しません。"));

  const Bytes image = MessageFile({{160010, "from the file"}});
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(dir / "kvbin" / "kve.kbn", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // The file was created after the game files were started, so the index of loose files is dropped
  // before the loader looks again.
  files::ForgetLooseFileIndex();
  EXPECT_EQ(LoadErrorMessages(), 0);
  EXPECT_STREQ(ErrorText(160010), "from the file");

  // Too short for its header (empty, or cut inside it): the read failure is
  // reported with the built-in text instead of ending the start-up silently.
  for (size_t keep : {size_t{0}, size_t{11}}) {
    SCOPED_TRACE(keep);
    std::ofstream(dir / "kvbin" / "kve.kbn", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(keep));
    ClearLastReportedError();
    EXPECT_EQ(LoadErrorMessages(), -1);
    EXPECT_EQ(LastReportedError(), 104010);
    EXPECT_EQ(std::string(LastErrorMessage()), Sj("[kvbin\\kve.kbn]ファイルを\n読み込めませんでした。"));
    EXPECT_EQ(StopRequested.load(), 1);
  }

  files::StopGameFiles();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavro::vm
