// The sample game played as a player would: games/demo copied to a temporary
// folder, compiled by kavroc, run headless by kavro with scripted input, and
// judged by what the run leaves: its variables, its last screen, its sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

class DemoGame : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = dir_.Path() + "demo/";
    const fs::path src = fs::path(KAVRO_SOURCE_DIR) / "games" / "demo";
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path rel = fs::relative(e.path(), src);
      const std::string top = rel.begin()->string();
      if (top == "kvbin" || top == "save") continue;
      if (e.is_directory()) {
        fs::create_directories(game_ + rel.string());
      } else if (e.is_regular_file()) {
        fs::copy_file(e.path(), game_ + rel.string());
        if (rel.extension() == ".kvs") sources_.push_back({rel.string(), ReadText(e.path().string())});
      }
    }
    std::sort(sources_.begin(), sources_.end());
    numbers_ = VariableNumbers(sources_);
    std::string out, err;
    ASSERT_EQ(RunProgram({Bin("kavroc"), game_}, &out, &err), 0) << err;
  }

  // Runs the game headless for `frames` frames with the scripted input
  // (empty: none), dumping the variables and the last screen.
  RunResult Play(int frames, const std::string& input = "") {
    std::vector<std::string> argv{Bin("kavro"), "--headless", "--frames", std::to_string(frames),
                                  "--dump-variables", dir_.Path() + "vars.jsonl", "--dump-screen", dir_.Path() + "shot"};
    if (!input.empty()) {
      WriteText(dir_.Path() + "input.txt", input);
      argv.insert(argv.end(), {"--input", dir_.Path() + "input.txt"});
    }
    argv.push_back(game_);
    RunResult r;
    fs::remove(dir_.Path() + "vars.jsonl");
    r.status = RunProgram(argv, &r.out, &r.err);
    std::string error;
    r.dumped = ParseDump(ReadText(dir_.Path() + "vars.jsonl"), &r.vars, &error);
    EXPECT_TRUE(r.dumped) << error;
    return r;
  }

  // Element e of a script variable: a number as its JSON text, a text as
  // UTF-8; "<missing>" when the run did not dump it.
  std::string Get(const RunResult& r, const std::string& name, size_t e = 0) const {
    auto n = numbers_.find(name);
    if (n == numbers_.end()) return "<no such variable>";
    auto v = r.vars.find(n->second);
    if (v == r.vars.end() || e >= v->second.values.size()) return "<missing>";
    return v->second.values[e];
  }

  TempFolder dir_;
  std::string game_;
  Sources sources_;
  std::map<std::string, int> numbers_;
};

// Started without input the game settles on its title screen: the five
// buttons and the language switch are up, the title music is chosen, no
// story has started, and the run ends normally.
TEST_F(DemoGame, StartsOnTheTitleScreen) {
  RunResult r = Play(120);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Get(r, "btn_count"), "6");
  EXPECT_EQ(Get(r, "bg_file"), "ui/title");
  EXPECT_EQ(Get(r, "bgm_file"), "bgm/theme");
  EXPECT_EQ(Get(r, "plays"), "0");
  EXPECT_EQ(Get(r, "scene"), "");
  EXPECT_EQ(Get(r, "lang"), "ja");
}

}  // namespace
}  // namespace kavro::scenario
