// The engine side of the compiler link: the result-block walk, and the real
// kavro starting the real kavroc on a folder of sources.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devtools/compiler_link.h"
#include "platform/platform.h"

namespace kavro::devtools {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Entry(Bytes& b, const std::string& name_with_nul, const std::string& data) {
  Put32(b, static_cast<uint32_t>(name_with_nul.size()));
  b.insert(b.end(), name_with_nul.begin(), name_with_nul.end());
  Put32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

struct Seen {
  std::vector<std::string> names, data;
};
void Collect(void* user, const char* name, const uint8_t* data, size_t size) {
  Seen* s = static_cast<Seen*>(user);
  s->names.emplace_back(name);
  s->data.emplace_back(reinterpret_cast<const char*>(data), size);
}

TEST(ResultBlock, WalkTable) {
  using std::string;
  Bytes good;
  Entry(good, string("kvbin\\kvc.kbn\0", 14), "abc");
  Entry(good, string("kvbin\\KVC.KBN\0", 14), "second");  // case twin: both handed out in order
  Entry(good, string("e\0", 2), "");
  Bytes no_nul;
  Entry(no_nul, "abc", "x");
  Bytes name_past_end;
  Put32(name_past_end, 100);
  name_past_end.push_back('a');
  Bytes data_past_end;
  Put32(data_past_end, 2);
  data_past_end.push_back('a');
  data_past_end.push_back(0);
  Put32(data_past_end, 9);
  data_past_end.push_back('x');
  Bytes zero_name;
  Put32(zero_name, 0);
  Put32(zero_name, 0);
  // Three empty files announced with a block size of 0 get the 16-byte block:
  // all zero, so the first name length is 0 and the block is refused whole.
  Bytes sixteen(16, 0);

  struct Case {
    const char* what;
    const Bytes* block;
    uint32_t count;
    bool ok;
    size_t files;
  } cases[] = {
      {"three good entries", &good, 3, true, 3},
      {"fewer announced than present", &good, 1, true, 1},
      {"more announced than present", &good, 4, false, 0},
      {"name without NUL", &no_nul, 1, false, 0},
      {"name past the end", &name_past_end, 1, false, 0},
      {"data past the end", &data_past_end, 1, false, 0},
      {"zero-length name", &zero_name, 1, false, 0},
      {"16-byte block of 3 files", &sixteen, 3, false, 0},
      {"nothing announced", &sixteen, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    EXPECT_EQ(WalkResultBlock(c.block->data(), c.block->size(), c.count, Collect, &seen), c.ok);
    EXPECT_EQ(seen.names.size(), c.files) << "a bad block hands out nothing";
  }
  Seen seen;
  ASSERT_TRUE(WalkResultBlock(good.data(), good.size(), 3, Collect, &seen));
  EXPECT_EQ(seen.names[0], "kvbin\\kvc.kbn");
  EXPECT_EQ(seen.data[1], "second");
  EXPECT_EQ(seen.data[2], "");
}

std::string Bin(const char* name) { return std::string(KAVRO_BINARY_DIR) + "/bin/" + name; }

// Link blocks of one process ("...Object.PID.N" and "...Object2.PID.N").
int CountLinkBlocksOf(int pid) {
  int n = 0;
  const std::string mark = "." + std::to_string(pid) + ".";
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strstr(e->d_name, "KAVROCompilerFileMapObject") && std::strstr(e->d_name, mark.c_str())) ++n;
    closedir(d);
  }
  return n;
}

class SourcesOnlyStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Bin("kavro")) || !fs::exists(Bin("kavroc"))) GTEST_SKIP() << "kavro and kavroc are not built";
    dir_ = fs::temp_directory_path() / ("kavro-link-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "game");
    Write("game.cfg", "title = link\nwidth = 160\nheight = 120\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "game" / name, std::ios::binary) << text;
  }
  // Runs kavro headless on the game; stderr into *err.
  int Run(std::string* err, const std::string& frames = "3", int* pid = nullptr) {
    std::string log = (dir_ / "stderr.txt").string();
    std::string dump = (dir_ / "vars.jsonl").string();
    // The shell prints its process id and becomes kavro, which keeps it.
    std::string cmd = "echo $$; exec '" + Bin("kavro") + "' --headless --frames " + frames + " --dump-variables '" + dump + "' '" +
                      (dir_ / "game").string() + "' 2>'" + log + "'";
    std::string out;
    int status = platform::RunProcess({"/bin/sh", "-c", cmd}, &out);
    if (pid) *pid = std::atoi(out.c_str());
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    if (err) *err = ss.str();
    return status;
  }
  std::string Dumped(int n) {
    std::ifstream in(dir_ / "vars.jsonl");
    std::string line, key = "{\"n\": " + std::to_string(n) + ",";
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) {
        size_t at = line.find("\"values\": [") + 11;
        return line.substr(at, line.find(']', at) - at);
      }
    return "";
  }
  fs::path dir_;
};

TEST_F(SourcesOnlyStart, RunsFromMemoryAndLeavesNothingBehind) {
  Write("main.kvs", "global int answer = 0\n*SYSTEM_START\nanswer = 42\nloop\n  WAIT frames=1\nendloop\n");
  std::string err;
  int pid = 0;
  EXPECT_EQ(Run(&err, "3", &pid), 0) << err;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Dumped(1000), "42");
  EXPECT_FALSE(fs::exists(dir_ / "game" / "kvbin")) << "the compile stays in memory";
  EXPECT_EQ(CountLinkBlocksOf(pid), 0) << "both shared blocks are unlinked";
}

TEST_F(SourcesOnlyStart, AStaleCompiledFolderIsShadowedByTheFreshCompile) {
  Write("main.kvs", "global int answer = 0\n*SYSTEM_START\nanswer = 1\nloop\n  WAIT frames=1\nendloop\n");
  ASSERT_EQ(platform::RunProcess({Bin("kavroc"), (dir_ / "game").string()}), 0);
  ASSERT_TRUE(fs::exists(dir_ / "game" / "kvbin"));
  Write("main.kvs", "global int answer = 0\n*SYSTEM_START\nanswer = 2\nloop\n  WAIT frames=1\nendloop\n");
  std::string err;
  EXPECT_EQ(Run(&err), 0) << err;
  EXPECT_EQ(Dumped(1000), "2") << "the edited source runs, not the stale kvbin/";
  EXPECT_NE(err.find("kvbin/ is shadowed"), std::string::npos) << err;
}

// A compile error ends the start with status 1 and the error dialog: the
// first error's file and line as the location (Edit opens it), its column and
// message as the content, the other errors after it.
TEST_F(SourcesOnlyStart, ACompileErrorShowsTheDialogAndEndsTheStart) {
  Write("main.kvs", "*SYSTEM_START\nint a = 1\ngoto *nowhere_label\nb = 3\n");
  std::string err;
  EXPECT_EQ(Run(&err), 1);
  size_t dialog = err.find("[error dialog]");
  ASSERT_NE(dialog, std::string::npos) << err;
  std::string shown = err.substr(dialog);
  // "[対象ファイル]\nmain.kvs\n\n[場所]\n3 行目\n\n[内容]\n\ncol 7: ..."
  EXPECT_NE(shown.find("]\nmain.kvs\n\n["), std::string::npos) << shown;
  EXPECT_NE(shown.find("]\n3 \xE8\xA1\x8C\xE7\x9B\xAE\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("col 7: undefined label *nowhere_label"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\nmain.kvs:4:1: "), std::string::npos) << "the second error follows: " << shown;
  EXPECT_FALSE(fs::exists(dir_ / "game" / "kvbin"));
}

TEST_F(SourcesOnlyStart, AMissingCompilerShowsTheStartMessage) {
  Write("main.kvs", "*SYSTEM_START\nWAIT frames=1\n");
  Write("kavro.cfg", "compiler = ./no-such-compiler\n");
  std::string err;
  EXPECT_EQ(Run(&err), 1);
  // "KAVROコンパイラを起動できませんでした。" reaches the message box (stderr headless).
  EXPECT_NE(err.find("KAVRO\xE3\x82\xB3\xE3\x83\xB3\xE3\x83\x91\xE3\x82\xA4\xE3\x83\xA9\xE3\x82\x92\xE8\xB5\xB7\xE5\x8B\x95"),
            std::string::npos)
      << err;
}

// Every report becomes one line on standard error and in the debug log:
// number, severity word, file:line, the message without its header.
TEST_F(SourcesOnlyStart, EveryReportIsOneLineOnStderrAndInTheLog) {
  Write("main.kvs", "*SYSTEM_START\nint a[2] = 1\na[5] = 3\nWAIT frames=1\n");
  std::string err;
  EXPECT_EQ(Run(&err), 3);
  const std::string want = "kavro: error 107010 (stop) at main.kvs:3: ";
  size_t at = err.find(want);
  ASSERT_NE(at, std::string::npos) << err;
  std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_GT(line.size(), want.size()) << "the message follows";
  EXPECT_EQ(line.find("[", want.size()), std::string::npos) << "no header in the line: " << line;
  std::ifstream in(dir_ / "game" / "debuglog.txt");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(line + "\n"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().rfind("//", 0), 0u) << "the run's first write starts with the header";
}

}  // namespace
}  // namespace kavro::devtools
