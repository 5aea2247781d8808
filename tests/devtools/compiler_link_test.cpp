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
#include "game_run_fixture.h"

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

class SourcesOnlyStart : public GameRun {};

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

}  // namespace
}  // namespace kavro::devtools
