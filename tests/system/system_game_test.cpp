// The game of tests/data/system run by the kavro program headless, as its
// README describes: every dialog printed and answered from answers.txt, the
// variables it lists, and nothing written outside its folder.
#include <cstdlib>

#include "../scenario/scenario_fixture.h"

namespace kavro::scenario {
namespace {

TEST(SystemGame, DialogsAnswersAndTheRefusedEscape) {
  TempFolder base;
  // The game sits two levels down; "..\..\escape.txt" would land in base/a.
  fs::path game = fs::path(base.Path()) / "a" / "b" / "system";
  fs::create_directories(game.parent_path());
  fs::copy(fs::path(KAVRO_SOURCE_DIR) / "tests" / "data" / "system", game, fs::copy_options::recursive);
  // The temporary folder is one the game may write to; here it is not above the game.
  fs::create_directories(fs::path(base.Path()) / "tmp");
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", (base.Path() + "tmp").c_str(), 1);
  std::string dump = base.Path() + "vars.jsonl", out, err;
  int status = RunProgram({Bin("kavro"), "--headless", "--frames", "10", "--input", (game / "answers.txt").string(),
                           "--dump-variables", dump, game.string()},
                          &out, &err);
  if (old_tmp) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  ASSERT_EQ(status, 0) << err;

  for (const char* line : {"[message dialog] System test: Continue?", "[message dialog] System test: Save first?",
                           "[input dialog] Name: Your name?", "[message dialog] : All set.",
                           "[note] the message dialog cannot take the answer yes"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  size_t refused = err.find("a write outside the game's folders was refused");
  ASSERT_NE(refused, std::string::npos) << err;
  EXPECT_EQ(err.find("a write outside the game's folders was refused", refused + 1), std::string::npos) << "logged more than once:\n" << err;
  EXPECT_FALSE(fs::exists(fs::path(base.Path()) / "a" / "escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(base.Path()) / "escape.txt"));

  std::map<int, DumpedVariable> vars;
  std::string error;
  ASSERT_TRUE(ParseDump(ReadText(dump), &vars, &error)) << error;
  auto value = [&](int n, size_t e = 0) {
    auto it = vars.find(n);
    return it == vars.end() || e >= it->second.values.size() ? std::string("<missing>") : it->second.values[e];
  };
  // The globals of main.kvs, numbered from 1000 in their order.
  EXPECT_EQ(value(1000), "2");               // continue_answer: No
  EXPECT_EQ(value(1001), "3");               // save_answer: Cancel
  EXPECT_EQ(value(1002), "1");               // name_answer
  EXPECT_EQ(value(1003), "Kavro player");    // player
  EXPECT_EQ(value(1004), "1");               // ok_answer: the default OK
  EXPECT_EQ(value(1005), "7");               // csv_count
  const char* fields[] = {"name", "kind", "value", "\"a,b\"", "x", "1"};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(value(1006, k), fields[k]) << k;
  const char* lines[] = {"first line\r", "second line\r", "", ""};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(value(1007, k), lines[k]) << k;
  EXPECT_EQ(value(1008), "copied by the script");
  EXPECT_EQ(value(1009), "from the answers file");
  EXPECT_EQ(value(1010), "0");  // escape_size
  EXPECT_EQ(value(1011), "0");  // escape_exists
  EXPECT_EQ(value(1012), "1");  // table_exists
  EXPECT_EQ(value(1013), "3");  // frames_run: END came before the frame limit
}

}  // namespace
}  // namespace kavro::scenario
