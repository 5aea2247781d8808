// A game folder of sources run by the real kavro (headless), with its
// standard error, exit status and variable dump.
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace kavro::devtools {

namespace fs = std::filesystem;

// Runs the built kavro as a child process on a game folder made for the test. SetUp lays down the
// folder with a game.cfg, a test adds its sources through Write, Run collects exit status and
// standard error, and Dumped then picks values out of the dump that Run asked for. The process id
// Run can return is what CountLinkBlocksOf needs to find that process's shared memory.
inline std::string Bin(const char* name) { return std::string(KAVRO_BINARY_DIR) + "/bin/" + name; }

// Link blocks of one process ("...Object.PID.N" and "...Object2.PID.N").
inline int CountLinkBlocksOf(int pid) {
  int n = 0;
  // The dots on both sides keep ids apart: ".42." is found neither in ".142." nor in ".421.", nor
  // in a block number 42 at the end of a name.
  const std::string mark = "." + std::to_string(pid) + ".";
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strstr(e->d_name, "KAVROCompilerFileMapObject") && std::strstr(e->d_name, mark.c_str())) ++n;
    closedir(d);
  }
  return n;
}

class GameRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Bin("kavro")) || !fs::exists(Bin("kavroc"))) GTEST_SKIP() << "kavro and kavroc are not built";
    dir_ = fs::temp_directory_path() / ("kavro-link-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise leak its files into
    // this game.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "game");
    Write("game.cfg", "title = link\nwidth = 160\nheight = 120\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "game" / name, std::ios::binary) << text;
  }
  // Runs kavro headless on the game; stderr into *err.
  int Run(std::string* err, const std::string& frames = "3", int* pid = nullptr,
          const std::vector<std::string>& extra = {}) {
    std::string log = (dir_ / "stderr.txt").string();
    std::string dump = (dir_ / "vars.jsonl").string();
    // The shell prints its process id and becomes kavro, which keeps it.
    std::string more;
    for (const std::string& e : extra) more += " '" + e + "'";
    std::string cmd = "echo $$; exec '" + Bin("kavro") + "'" + more + " --headless --frames " + frames + " --dump-variables '" + dump + "' '" +
                      (dir_ / "game").string() + "' 2>'" + log + "'";
    std::string out;
    int status = platform::RunProcess({"/bin/sh", "-c", cmd}, &out);
    // The shell's echo comes first, so atoi reads the id and stops at the newline, before anything
    // kavro prints.
    if (pid) *pid = std::atoi(out.c_str());
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    if (err) *err = ss.str();
    return status;
  }
  // Returns the text between the brackets, or "" when the dump or the number is missing.
  std::string Dumped(int n) {
    std::ifstream in(dir_ / "vars.jsonl");
    std::string line, key = "{\"n\": " + std::to_string(n) + ",";
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) {
        // 11 is the length of the searched text, so at lands just behind the bracket.
        size_t at = line.find("\"values\": [") + 11;
        return line.substr(at, line.find(']', at) - at);
      }
    return "";
  }
  fs::path dir_;
};


}  // namespace kavro::devtools
