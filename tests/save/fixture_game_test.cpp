// The fixture game tests/save/fixtures/roundtrip run by the kavro program
// headless (compiled at start by the compiler link): its save file and its
// variable dump equal the goldens in tests/save/golden/.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "common/cp932.h"
#include "save_fixture.h"
#include "support/save_image_builder.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// The dump lines of script variables (numbers from 1000): the system
// variables before them follow the engine's own table.
std::string ScriptVariableLines(const Bytes& dump) {
  // Splits the dump by hand and keeps the lines whose number is 1000 or more.
  std::string all(dump.begin(), dump.end()), out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    // The last line may lack its line end; pos then moves past the end and stops the loop.
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    // The prefix is 6 characters long, so atoi starts at the number and stops at the comma: a line
    // starting {"n": 1006, gives 1006 and is kept.
    if (line.rfind("{\"n\": ", 0) == 0 && std::atoi(line.c_str() + 6) >= 1000) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// Builds the expected bytes from the layout helpers and compares them with the stored golden. A
// golden that was rewritten from a changed program therefore still has to follow the layout.
TEST(SaveFixtureGame, GoldenSaveFileFollowsTheLayout) {
  const Bytes golden = ReadFileBytes(std::string(KAVRO_SOURCE_DIR) + "/tests/save/golden/a.sd");
  // Saved text is in CP932, so the expected name is converted first.
  const std::string name = Utf8ToCp932("表示テスト");
  const Bytes want = sd::Image(
      {{1, sd::GroupBody({{1000, sd::IntData({1234})}, {1001, sd::IntData({0, 0, 0, 1, 0, 0, 0, -9}, {8})}})},
       {2, sd::GroupBody({{1002, sd::DoubleData({0.75})}})},
       {3, sd::GroupBody({{1003, sd::TextData({name})}})},
       {4, sd::VariableBody(1004, sd::TextData({"a", "", "ccc"}, {3}))},
       {5, sd::VariableBody(1005, sd::IntData({7}))}},
      0);
  EXPECT_EQ(golden, want);
}

// Runs the built program on a copy of the script in a temporary folder, so the save file and the
// dump do not land in the source tree.
TEST(SaveFixtureGame, SavesClearsAndLoadsToTheGoldenFileAndDump) {
  const fs::path source = fs::path(KAVRO_SOURCE_DIR) / "tests/save/fixtures/roundtrip";
  const fs::path golden = fs::path(KAVRO_SOURCE_DIR) / "tests/save/golden";
  char tmpl[] = "/tmp/kavro-savegame-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::copy_file(source / "main.kvs", dir / "main.kvs");
  const std::string cmd = std::string(KAVRO_BINARY_DIR) + "/bin/kavro --headless --frames 10 --dump-variables " +
                          (dir / "vars.jsonl").string() + " " + dir.string() + " > " + (dir / "log.txt").string() +
                          " 2>&1";
  // std::system returns a wait status, so the exit code has to be taken out with the macros below.
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileBytes((dir / "log.txt").string()).size();
  const Bytes sd = ReadFileBytes((dir / "save/a.sd").string());
  const Bytes vars = ReadFileBytes((dir / "vars.jsonl").string());
  // Guards the comparison after it: two empty results would count as equal.
  EXPECT_FALSE(sd.empty());
  EXPECT_EQ(sd, ReadFileBytes((golden / "a.sd").string()));
  // Both dumps go through the same filter, so a change to the system variables does not touch this
  // test.
  EXPECT_EQ(ScriptVariableLines(vars), ScriptVariableLines(ReadFileBytes((golden / "vars.jsonl").string())));
  // Names one result outright, so it is checked even after the golden dump has been rewritten.
  EXPECT_NE(ScriptVariableLines(vars).find("{\"n\": 1006, \"type\": 1, \"dims\": [], \"values\": [1]}"),
            std::string::npos);
  // The goldens are replaced only after the comparisons, so the updating run still reports each
  // difference.
  if (std::getenv("KAVRO_UPDATE_GOLDEN")) {
    WriteFileBytes((golden / "a.sd").string(), sd);
    WriteFileBytes((golden / "vars.jsonl").string(), vars);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kavro::test
