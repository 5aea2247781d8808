// A game written byte by byte and run in-process: the calculation commands,
// system variables read and assigned through LET, and a failing command whose
// report names the script file and line from the message file's text.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "command_ids.h"
#include "commands/command_table.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "files/game_files.h"
#include "support/script_builder.h"
#include "vm/error_messages.h"
#include "vm/executor.h"
#include "vm/system_variables.h"
#include "vm/variables.h"
#include "vm_errors_support.h"

namespace kavro::vm {
namespace {

namespace tok = kavro::test::tok;
using kavro::test::ArgSpec;
using kavro::test::GameBuilder;
using kavro::test::Num;
using kavro::test::Raw;
using kavro::test::ScriptBuilder;
using kavro::test::Str;
using kavro::test::VarDefSpec;

// Each test builds a small game, writes it to its own folder and runs it with the real command
// table. Dialogs end up in platform_.
class ScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Install(&platform_);
    ResetErrorState();
    InstallErrorReporter();
    ResetSystemState();
    StopRequested.store(0);
    ClearLastReportedError();
    // A random suffix keeps runs at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("kavro-vm-errors-" + std::to_string(std::random_device{}()));
    commands::InstallCommandTable();
  }
  // The script VM is shut down first, before the variables and game files are taken away, and the
  // folder is deleted last. The error_code form of remove_all keeps a failed deletion from
  // throwing.
  void TearDown() override {
    ShutdownScriptVm();
    DestroyVariableTable();
    files::StopGameFiles();
    SetReportHandlers({});
    ResetErrorState();
    ResetSystemState();
    platform::Install(nullptr);
    StopRequested.store(0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Adds a variable definition to the game; type 3 also gets a text expression. It has to be
  // called before WriteTo, which writes the definitions out.
  void Define(uint16_t number, uint8_t type) {
    VarDefSpec v;
    v.scope = 1;
    v.number = number;
    v.type = type;
    if (type == 3) v.text_expr = tok::S("");
    game_.variables.push_back(v);
  }
  // Argument 0 is the target variable and argument 1 the value expression. System variables such
  // as 119 are assigned in the same way as the game's own.
  static void Let(ScriptBuilder& s, uint16_t target, Bytes value) {
    s.Add(cmd::LET, {Raw(0, tok::H(target), 1), Raw(1, value, 1)});
  }

  testing::RecordingPlatform platform_;
  GameBuilder game_;
  std::filesystem::path dir_;
};

TEST_F(ScenarioTest, CalculationsSystemVariablesAndALocatedError) {
  Define(49, 1);    // 999
  Define(119, 1);   // close notice
  Define(1000, 1);  // CRC
  Define(1001, 1);  // copy of 49
  Define(1002, 1);  // power
  Define(1003, 3);  // an empty text
  Define(1004, 1);  // never reached
  // The reporter fills the two %s with the name of the command and of the parameter, here
  // CHAR_INFO and char_class.
  game_.messages = {{101450, Utf8ToCp932("%s の %s が空の文字列です。")}};

  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // "123456789" is the usual check input for CRC-32; its result is 0xCBF43926.
  s.Add(cmd::MATH, {Num(arg::MATH::var, tok::H(1000)), Str(arg::MATH::text, tok::S("123456789")),
                    Num(arg::MATH::crc32, tok::I(1))});
  Let(s, 1001, tok::H(49));
  Let(s, 119, tok::I(0));
  s.Add(cmd::MATH, {Num(arg::MATH::var, tok::H(1002)), Raw(arg::MATH::p, tok::I(2), 1),
                    Raw(arg::MATH::q, tok::I(10), 1), Num(arg::MATH::pow, tok::I(1))});
  s.Add(cmd::CHAR_INFO, {Num(arg::CHAR_INFO::var, tok::H(1003)), Num(arg::CHAR_INFO::result, tok::H(1000)),
                         Num(arg::CHAR_INFO::char_class, tok::I(1))});  // line 5
  // Comes after the failing command, so 1004 staying 0 shows that the script stopped there. The
  // failing command is the fifth one added, and the label takes up no line of its own.
  Let(s, 1004, tok::I(1));
  game_.AddScript(s, "scenario\\main.txt");
  game_.WriteTo(dir_);
  files::StartGameFiles(dir_.string());
  ASSERT_EQ(StartScriptVm(0), 0);
  Executor().debug_mode = 1;
  // Set to 1 before the first pass, so that reading 0 afterwards shows that the script's LET
  // reached it.
  SystemVars().close_notice = 1;

  // Ends at the first non-zero return; the limit of five keeps a script that does not stop from
  // hanging the test.
  for (int frame = 0; frame < 5 && RunScriptPasses() == 0; ++frame) {
  }

  EXPECT_EQ(ReadIntElement(1000, 0), 0xCBF43926);
  EXPECT_EQ(ReadIntElement(1001, 0), 999);
  EXPECT_EQ(SystemVars().close_notice, 0);
  EXPECT_EQ(ReadIntElement(1002, 0), 1024);
  EXPECT_EQ(ReadIntElement(1004, 0), 0);
  EXPECT_EQ(StopRequested.load(), 1);
  ASSERT_EQ(platform_.dialogs.size(), 1u);
  const std::string want = Utf8ToCp932(
      "[対象ファイル]\nscenario\\main.txt\n\n[場所]\n5 行目\n\n[内容]\n\nCHAR_INFO の char_class が空の文字列です。");
  EXPECT_EQ(platform_.dialogs[0].message, want);
  EXPECT_EQ(platform_.dialogs[0].default_button, platform::DialogChoice::kEdit);
  EXPECT_STREQ(ErrorLocationFile(), "scenario\\main.txt");
  EXPECT_EQ(ErrorLocationLine(), 5);
}

}  // namespace
}  // namespace kavro::vm
