// The kavroc program on disk and the compiler link against a small engine peer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "compiled_readers.h"
#include "kavroc.h"

namespace fs = std::filesystem;
using namespace kvtest;
using kavro::kavroc::CompileGame;
using kavro::kavroc::CompileOptions;

namespace {

// A unique folder for one test, removed with everything in it when the test ends, also when an
// ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kavroc_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // program from inside a destructor.
    fs::remove_all(path, ec);
  }
};

// Creates the parent folders first and replaces an existing file, which the tests use to change a
// kavro.cfg between runs. Binary mode keeps the bytes as given.
void WriteText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A file that cannot be opened reads as empty, so a comparison with non-empty data fails without
// an exception.
Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the program; returns the exit status and puts stdout+stderr into `output`.
int RunKavroc(const std::string& args, std::string* output) {
  // The arguments go through a shell, so a path must not contain spaces or shell characters.
  // Joining stderr to stdout lets the tests look for error messages in the same log.
  const std::string cmd = std::string(KAVRO_BINARY_DIR) + "/bin/kavroc " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // The log holds just the latest run, so one string can serve many runs without an old message
  // satisfying a new check.
  output->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int status = pclose(p);
  // pclose returns a wait status, not an exit code. A program ended by a signal gives -1, as does
  // a pipe that could not be opened.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lists the direct children only and throws if the folder is missing. Directory order is
// unspecified, so the names are sorted to make them comparable with a fixed list.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// This script calls *sub, which kSubScript defines, so the two have to be compiled together.
const char kGoodScript[] = "global int n = 1\n*SYSTEM_START\nloop 3\n  n *= 2\nendloop\ngosub *sub(n)\nEND\n";
const char kSubScript[] = "*sub\nreturn\n";

}  // namespace

// The runs build on each other: the first output is the baseline for the failed run into the same
// folder, and the source folder must have no kvbin until the --list check is done.
TEST(KavrocProgram, WritesKvbinAndNeverAPartialOne) {
  TempDir t;
  const fs::path src = t.path / "game", out = t.path / "out", bad = t.path / "bad", bad_out = t.path / "bad_out";
  WriteText(src / "main.kvs", kGoodScript);
  WriteText(src / "lib" / "sub.kvs", kSubScript);
  WriteText(src / "game.cfg", "title = demo\n");
  WriteText(bad / "main.kvs", "*SYSTEM_START\ngoto *missing\n");

  std::string log;
  ASSERT_EQ(RunKavroc("-o " + out.string() + " " + src.string(), &log), 0) << log;
  // The order is the byte order Entries produces: '.' sorts before '0', and '_' after the digits,
  // so kvt.kbn comes first and kvt_list.kbn last among the kvt names. The two numbered files
  // belong to the two scripts.
  const std::vector<std::string> want = {"kvc.kbn", "kvcfg.kbn", "kve.kbn", "kvl.kbn", "kvt.kbn", "kvt00000.kbn", "kvt00001.kbn", "kvt_list.kbn", "kvv.kbn"};
  EXPECT_EQ(Entries(out / "kvbin"), want);
  // Nothing but kvbin may remain, so a leftover temporary file or folder would fail here.
  EXPECT_EQ(Entries(out), std::vector<std::string>{"kvbin"});
  // The files are the library's, byte for byte.
  auto r = CompileGame(src, CompileOptions{});
  ASSERT_TRUE(r.ok);
  // The library's names begin with the folder and one separator, six characters that substr(6)
  // drops before the rest is joined to the path.
  for (const auto& f : r.files) EXPECT_EQ(ReadBytes(out / "kvbin" / f.name.substr(6)), f.data) << f.name;

  // A failed compile writes nothing and reports file and line.
  EXPECT_NE(RunKavroc("-o " + bad_out.string() + " " + bad.string(), &log), 0);
  // Line and column count from 1. In "goto *missing" the asterisk is column 6, so 7 points at the
  // first letter of the label's name.
  EXPECT_NE(log.find("main.kvs:2:7: undefined label *missing"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(bad_out / "kvbin"));
  // The program may create the output folder before it fails, but must leave nothing in it.
  if (fs::exists(bad_out)) {
    EXPECT_TRUE(Entries(bad_out).empty());
  }
  EXPECT_FALSE(fs::exists(bad / "kvbin"));

  // Nor does it disturb a kvbin written before.
  const Bytes before = ReadBytes(out / "kvbin" / "kvl.kbn");
  EXPECT_NE(RunKavroc("-o " + out.string() + " " + bad.string(), &log), 0);
  EXPECT_EQ(ReadBytes(out / "kvbin" / "kvl.kbn"), before);

  // --list prints the commands and writes nothing.
  ASSERT_EQ(RunKavroc("--list " + src.string(), &log), 0) << log;
  EXPECT_NE(log.find("main.kvs (script 1, 6 commands)"), std::string::npos) << log;
  EXPECT_NE(log.find("LOOP_BEGIN count=(3):1 end->2"), std::string::npos) << log;
  EXPECT_NE(log.find("GOSUB {1 int, 0 double, 0 text} label=('sub'):3 i1=($1000):1"), std::string::npos) << log;
  // The earlier compile wrote to another folder, so a kvbin here could only come from --list. The
  // check has to stand before the next runs, which do write to the source folder.
  EXPECT_FALSE(fs::exists(src / "kvbin"));

  // OUT defaults to SRC; a second compile replaces kvbin; the key option applies.
  ASSERT_EQ(RunKavroc("--script-key 0 " + src.string(), &log), 0) << log;
  ASSERT_EQ(RunKavroc("--script-key 0x01020304 " + src.string(), &log), 0) << log;
  Script s = DecodeScript(ReadBytes(src / "kvbin" / "kvt00001.kbn"), 0x01020304);
  ASSERT_FALSE(s.cmds.empty());
  EXPECT_EQ(s.cmds[0].code, 55);  // loop 3 in main.kvs, script 1 after "lib/sub.kvs"
  EXPECT_EQ(Entries(src), (std::vector<std::string>{"game.cfg", "kvbin", "lib", "main.kvs"}));

  // Without --script-key the game's kavro.cfg names the key, as it does for the engine.
  WriteText(src / "kavro.cfg", "# engine settings\nscript_key = 0xCAFE0001\n");
  ASSERT_EQ(RunKavroc(src.string(), &log), 0) << log;
  Script keyed = DecodeScript(ReadBytes(src / "kvbin" / "kvt00001.kbn"), 0xCAFE0001);
  ASSERT_FALSE(keyed.cmds.empty());
  EXPECT_EQ(keyed.cmds[0].code, 55);
  // The first eight characters are valid hexadecimal digits, so this checks that the whole value
  // must parse and not just its beginning.
  WriteText(src / "kavro.cfg", "script_key = 12345678Z\n");
  EXPECT_NE(RunKavroc(src.string(), &log), 0);
  EXPECT_NE(log.find("kavro.cfg:1:"), std::string::npos) << log;
  // With the broken configuration gone, the failures expected below can no longer come from it.
  fs::remove(src / "kavro.cfg");

  EXPECT_EQ(RunKavroc("--help", &log), 0);
  EXPECT_NE(log.find("kavroc [--script-key HEX] [-o OUT] SRC"), std::string::npos);
  EXPECT_NE(RunKavroc("--script-key xyz " + src.string(), &log), 0);
  EXPECT_NE(RunKavroc("", &log), 0);
}

// A game compiled into another folder needs its key there too. The test covers a missing, a
// matching and a differing configuration in the target, then a key given on the command line.
TEST(KavrocProgram, TheKeyConfigurationGoesWithAGameWrittenElsewhere) {
  TempDir t;
  const fs::path src = t.path / "game", out = t.path / "out", other = t.path / "other";
  WriteText(src / "main.kvs", kGoodScript);
  WriteText(src / "lib" / "sub.kvs", kSubScript);
  const std::string cfg = "# engine settings\nscript_key = 0xCAFE0002\n";
  WriteText(src / "kavro.cfg", cfg);
  std::string log;
  ASSERT_EQ(RunKavroc("-o " + out.string() + " " + src.string(), &log), 0) << log;
  const Bytes cfg_bytes(cfg.begin(), cfg.end());
  EXPECT_EQ(ReadBytes(out / "kavro.cfg"), cfg_bytes);
  EXPECT_EQ(Entries(out), (std::vector<std::string>{"kavro.cfg", "kvbin"}));
  // An existing configuration naming the same key stays as it is.
  const std::string same = "settings_program = tool\nscript_key = cafe0002\n";
  WriteText(out / "kavro.cfg", same);
  ASSERT_EQ(RunKavroc("-o " + out.string() + " " + src.string(), &log), 0) << log;
  EXPECT_EQ(ReadBytes(out / "kavro.cfg"), Bytes(same.begin(), same.end()));
  // One naming another key (or none) is never replaced: nothing is written.
  WriteText(other / "kavro.cfg", "settings_program = tool\n");
  EXPECT_NE(RunKavroc("-o " + other.string() + " " + src.string(), &log), 0);
  EXPECT_NE(log.find("kavro.cfg does not name the script key"), std::string::npos) << log;
  // The refusal comes before any output, so not even an empty kvbin folder may appear.
  EXPECT_EQ(Entries(other), std::vector<std::string>{"kavro.cfg"});
  // With --script-key, or without a key in the sources, nothing is copied.
  fs::remove_all(out);
  ASSERT_EQ(RunKavroc("--script-key 0 -o " + out.string() + " " + src.string(), &log), 0) << log;
  EXPECT_EQ(Entries(out), std::vector<std::string>{"kvbin"});
}

namespace {

// The engine's half of the link, for the test.
struct Shm {
  std::string name;
  uint8_t* p = nullptr;
  size_t size = 0;
  Shm(std::string n, size_t s) : name(std::move(n)), size(s) {
    int fd = shm_open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0) return;
    // A new object has length zero, and touching mapped pages beyond its end raises SIGBUS, so the
    // size is set before mapping.
    if (ftruncate(fd, off_t(size)) == 0) {
      void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) p = static_cast<uint8_t*>(m);
    }
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (p) std::memset(p, 0, size);
  }
  ~Shm() {
    if (p) munmap(p, size);
    // The name outlives the mapping and the process until it is unlinked, so this runs even if
    // mapping failed.
    shm_unlink(name.c_str());
  }
  // The other side changes these words concurrently, so they are read and written atomically. The
  // offset must be a multiple of 4 to keep the access aligned.
  uint32_t Word(size_t at) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p + at)).load(); }
  void SetWord(size_t at, uint32_t v) { std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p + at)).store(v); }
};

// Polls once a millisecond and gives up after 30 seconds, so a compiler that never answers fails
// the test instead of hanging it. The steady clock is not affected by changes of the system time.
bool WaitForWord(Shm& s, size_t at, uint32_t v) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.Word(at) != v) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// Plays the engine's side of the handshake. The control block carries the marker at 128 and the
// folder at 132. The compiler fills in status, file count and total size at 12, 16 and 20 and sets
// word 0. The test then creates the result block and sets word 4, and the compiler copies the
// files into it.
TEST(KavrocLink, HandsTheCompiledFilesToTheEngine) {
  TempDir t;
  const fs::path game = t.path / "game";
  WriteText(game / "main.kvs", kGoodScript);
  WriteText(game / "sub.kvs", kSubScript);
  // The process id keeps test programs that run at the same time from sharing a block.
  kavro::kavroc::LinkNames names{"/kavroc_test_ctl_" + std::to_string(getpid()), "/kavroc_test_res_" + std::to_string(getpid())};

  Shm control(names.control, 512);
  ASSERT_NE(control.p, nullptr);
  control.SetWord(128, kavro::kavroc::kLinkMarker);
  const std::string folder = game.string() + "/";
  // No terminator is copied; the zeroed block supplies it. Path and terminator have to fit in the
  // 380 bytes from 132 to 512.
  std::memcpy(control.p + 132, folder.data(), folder.size());

  int rc = -1;
  // The call waits for the engine's answer, so it needs its own thread. rc is read only after
  // join, which makes the thread's write visible.
  std::thread compiler([&] { rc = kavro::kavroc::ServeCompilerLink(names, CompileOptions{}); });
  ASSERT_TRUE(WaitForWord(control, 0, 1));
  EXPECT_EQ(control.Word(12), 1u);
  const uint32_t count = control.Word(16), size = control.Word(20);
  // Mapping zero bytes fails, so an empty result still gets a small block and the test can go on
  // to the count check.
  Shm result(names.result, size ? size : 16);
  ASSERT_NE(result.p, nullptr);
  // This word tells the compiler that the result block exists, so it must be set after the block
  // is created and mapped.
  control.SetWord(4, 1);
  compiler.join();
  EXPECT_EQ(rc, 0);

  auto want = CompileGame(game, CompileOptions{});
  ASSERT_TRUE(want.ok);
  ASSERT_EQ(count, want.files.size());
  size_t p = 0;
  // Each record is a name length, the name with its terminator, a data length and the data,
  // without padding. A 13-character name has length 14, so its data length is at offset 18 and its
  // data at 22.
  for (const auto& f : want.files) {
    SCOPED_TRACE(f.name);
    const uint32_t name_len = kavro::ReadLE32(result.p + p);
    ASSERT_EQ(name_len, f.name.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.p + p + 4)), f.name);
    p += 4 + name_len;
    const uint32_t data_len = kavro::ReadLE32(result.p + p);
    ASSERT_EQ(data_len, f.data.size());
    EXPECT_EQ(Bytes(result.p + p + 4, result.p + p + 4 + data_len), f.data);
    p += 4 + data_len;
  }
  // The announced size must be exactly the sum of the records.
  EXPECT_EQ(p, size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(control.p + 132)), folder);
}

// Calls the compiler twice on one control block, first without the marker and then with it, on a
// script that assigns to the undeclared x.
TEST(KavrocLink, ReportsAFailedCompileAndRefusesAForeignBlock) {
  TempDir t;
  WriteText(t.path / "main.kvs", "*SYSTEM_START\nx = 1\n");
  kavro::kavroc::LinkNames names{"/kavroc_test_ctl2_" + std::to_string(getpid()), "/kavroc_test_res2_" + std::to_string(getpid())};
  Shm control(names.control, 512);
  ASSERT_NE(control.p, nullptr);
  const std::string folder = t.path.string();
  std::memcpy(control.p + 132, folder.data(), folder.size());

  // Without the marker the compiler touches nothing.
  EXPECT_NE(kavro::kavroc::ServeCompilerLink(names, CompileOptions{}), 0);
  // A word already set to 1 here would also make the wait below succeed too early.
  EXPECT_EQ(control.Word(0), 0u);

  // A failed compile announces one file, "kavroc\\errors.tsv", hands it
  // over like compiled files and still ends with a failure status.
  control.SetWord(128, kavro::kavroc::kLinkMarker);
  int status = 0;
  std::thread serve([&] { status = kavro::kavroc::ServeCompilerLink(names, CompileOptions{}); });
  ASSERT_TRUE(WaitForWord(control, 0, 1));
  // The status differs from success although a file is on offer, so an engine has to look at word
  // 12 and not only at the count.
  EXPECT_NE(control.Word(12), 1u);
  EXPECT_EQ(control.Word(16), 1u);
  const uint32_t size = control.Word(20);
  Shm result(names.result, size);
  ASSERT_NE(result.p, nullptr);
  control.SetWord(4, 1);
  serve.join();
  EXPECT_NE(status, 0);
  const uint32_t name_len = kavro::ReadLE32(result.p);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.p + 4)), "kavroc\\errors.tsv");
  // The name has 17 characters and a terminator, so name_len is 18, the data length is at offset
  // 22 and the text starts at 26.
  const uint32_t data_len = kavro::ReadLE32(result.p + 4 + name_len);
  const std::string tsv(reinterpret_cast<const char*>(result.p + 8 + name_len), data_len);
  EXPECT_EQ(tsv.rfind("main.kvs\t2\t1\t", 0), 0u) << tsv;
  EXPECT_EQ(tsv.back(), '\n');
}
