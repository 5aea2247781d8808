// Games written in the script language, compiled by the kavroc program and
// run by the kavro program headless, judged by what a player or a game
// author sees: the variables at the end of the run (the JSON-lines dump),
// the messages on standard error and the exit status.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavro::scenario {

namespace fs = std::filesystem;

// A built program of this tree (kavro, kavroc, kpf).
std::string Bin(const char* name);

// A folder under the system's temporary folder, removed at destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // With a trailing "/".
  std::string Path() const { return path_ + "/"; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

// Runs argv[0] with the arguments; returns the exit status (-1 when it could
// not run or died by a signal) and collects standard output and error.
int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err);

// One dumped variable: its type (1 int, 2 double, 3 text), dimension sizes
// and values (numbers as their JSON text, texts decoded to UTF-8).
struct DumpedVariable {
  int type = 0;
  std::vector<int64_t> dims;
  std::vector<std::string> values;
  std::vector<bool> is_text;
};

// Parses a variable dump; false when a line is not of the dump's shape.
bool ParseDump(const std::string& text, std::map<int, DumpedVariable>* out, std::string* error);

// The source files of a game, by path relative to the game's source folder.
using Sources = std::vector<std::pair<std::string, std::string>>;

// The numbers kavroc gives to the script variables of the sources: from
// 1000 on, in the byte order of the file paths and then in line order, a
// repeated run-time definition keeping its first number.
std::map<std::string, int> VariableNumbers(const Sources& sources);

struct RunResult {
  int status = -1;
  std::string out, err;
  std::map<int, DumpedVariable> vars;
  bool dumped = false;
};

class ScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Compiles the sources (written below a source folder together with a
  // small game.cfg) into the game folder `name`; returns kavroc's exit
  // status and keeps its messages in compile_err_.
  // `config` holds further game.cfg lines (they win over the defaults).
  int Compile(const std::string& name, const Sources& sources, const std::string& config = "");
  // The game folder of `name` (with a trailing "/").
  std::string GameFolder(const std::string& name) const { return dir_.Path() + name + "/"; }

  // Runs the game headless for the given frames with a variable dump;
  // `options` go before the game folder, `after` behind it.
  RunResult Run(const std::string& name, int frames, std::vector<std::string> options = {},
                const std::vector<std::string>& after = {});
  // Compile + Run; fails the test when the compilation fails.
  RunResult CompileAndRun(const std::string& name, const Sources& sources, int frames);

  // Values of a named variable of the last compiled sources in a run.
  const DumpedVariable* Var(const RunResult& r, const std::string& name) const;
  // Element e of a variable: its JSON text ("<missing>" when absent).
  std::string Value(const RunResult& r, const std::string& name, size_t e = 0) const;

  TempFolder dir_;
  std::string compile_err_;
  std::map<std::string, int> numbers_;
};

// A test's expectation on one element, checked with a readable message.
#define EXPECT_VAR(run, name, want) EXPECT_EQ(Value(run, name), want) << "variable " << name
#define EXPECT_ELEMENT(run, name, e, want) \
  EXPECT_EQ(Value(run, name, e), want) << "variable " << name << " element " << (e)

}  // namespace kavro::scenario
