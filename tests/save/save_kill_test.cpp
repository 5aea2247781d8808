// The real engine, headless, commits in a loop (a generation counter in both
// records, one of them a large array) and is killed with SIGKILL at seeded
// random instants. After every kill the save file parses whole and holds one
// generation, the one before or a later one: never a mix, never lost.
// KAVRO_KILL_POINTS sets the number of kills (default 200), KAVRO_KILL_SEED
// the seed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "commands/save_format.h"
#include "common/bytes.h"
#include "components/snappy_codec.h"
#include "kavroc.h"
#include "save_fixture.h"
#include "support/save_image_builder.h"

extern char** environ;

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using namespace commands::save;

constexpr int kArrayElements = 30000;

const char* kLoop =
    "global int gen\n"
    "global int big[30000]\n"
    "*SYSTEM_START\n"
    "loop 30000\n"
    "  big[gen] = gen * 2654435761\n"
    "  gen += 1\n"
    "endloop\n"
    "gen = 0\n"
    "SAVE_LOAD file='k' dno=1 var=gen\n"
    "*again\n"
    "gen += 1\n"
    "big[0] = gen\n"
    "SAVE_WRITE dno=1 var=gen\n"
    "SAVE_WRITE dno=2 var=@big file='k'\n"
    "WAIT frames=1\n"
    "goto *again\n";

// The generation a file holds, -1 when it does not parse whole or its two
// records disagree.
int64_t FileGeneration(const Bytes& f) {
  if (CheckImageHeader(f.data(), f.size()) != kImageOk) return -1;
  std::vector<RecordSpan> spans;
  uint32_t bad = 0;
  if (WalkRecords(f.data(), f.size(), &spans, &bad) != kWalkOk || spans.size() != 2) return -1;
  int64_t gens[2] = {-1, -1};
  for (const RecordSpan& r : spans) {
    if (TableEntry(f.data(), static_cast<int>(r.dno)) != r.offset) return -1;
    BodyHeader h = ReadBodyHeader(f.data() + r.offset + 4);
    Bytes raw(h.l2);
    size_t n = raw.size();
    if (components::SnappyUncompress(f.data() + r.offset + 16, h.l1, raw.data(), &n) != 0 || n != h.l2) return -1;
    VariableData d;
    if (ParseVariableData(raw.data(), n, &d) != kVarDataOk || d.b < 8) return -1;
    if (r.dno == 2 && d.b != 8u * kArrayElements) return -1;
    if (r.dno == 1 || r.dno == 2) gens[r.dno - 1] = static_cast<int64_t>(ReadLE64(d.data));
  }
  return gens[0] == gens[1] ? gens[0] : -1;
}

TEST(SaveKill, KilledCommitsKeepTheOldOrTheNewFileWhole) {
  const int points = std::getenv("KAVRO_KILL_POINTS") ? std::atoi(std::getenv("KAVRO_KILL_POINTS")) : 200;
  const unsigned seed = std::getenv("KAVRO_KILL_SEED") ? static_cast<unsigned>(std::atol(std::getenv("KAVRO_KILL_SEED")))
                                                       : static_cast<unsigned>(time(nullptr));
  char tmpl[] = "/tmp/kavro-savekill-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  kavroc::CompileResult r = kavroc::CompileSources({{"main.kvs", kLoop}}, "", {});
  ASSERT_TRUE(r.ok);
  std::string error;
  ASSERT_EQ(kavroc::WriteKvbin(dir, r.files, &error), 0) << error;
  const std::string engine = std::string(KAVRO_BINARY_DIR) + "/bin/kavro";
  const std::string folder = dir.string();
  const fs::path file = dir / "save/k.sd";

  // How long start-up takes before the first commit: the kill instants are
  // spread over that and as long again.
  auto spawn = [&](pid_t* pid) {
    const char* argv[] = {engine.c_str(), "--headless", "--no-compile", "--frames", "100000000", folder.c_str(),
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(pid, engine.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  };
  // Generation 0, which the game loads at start.
  WriteFileBytes(file.string(), sd::Image({{1, sd::VariableBody(1000, sd::IntData({0}))},
                                           {2, sd::VariableBody(1001, sd::IntData(std::vector<int64_t>(kArrayElements),
                                                                                  {kArrayElements}))}},
                                          1024));
  ASSERT_EQ(FileGeneration(ReadFileBytes(file.string())), 0);
  pid_t pid;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(spawn(&pid));
  while (FileGeneration(ReadFileBytes(file.string())) <= 0 &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto startup = std::chrono::steady_clock::now() - t0;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  int64_t last = FileGeneration(ReadFileBytes(file.string()));
  ASSERT_GT(last, 0) << "the engine never committed";

  std::mt19937 rng(seed);
  const int64_t span_us = std::chrono::duration_cast<std::chrono::microseconds>(startup).count() * 2 + 20000;
  int old_count = 0, new_count = 0, lost = 0;
  for (int p = 0; p < points; ++p) {
    ASSERT_TRUE(spawn(&pid));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span_us)(rng)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const int64_t gen = FileGeneration(ReadFileBytes(file.string()));
    if (gen < 0 || gen < last) {
      ++lost;
      ADD_FAILURE() << "point " << p << ": generation " << gen << " after " << last;
      if (gen < 0) break;
    } else if (gen == last) {
      ++old_count;
    } else {
      ++new_count;
    }
    last = gen;
    for (const auto& e : fs::directory_iterator(dir / "save"))
      EXPECT_TRUE(e.path().filename() == "k.sd" || e.path().filename().string().rfind("k.sd.kvtmp", 0) == 0)
          << e.path();
  }
  std::printf("save-kill points=%d old=%d new=%d lost=%d seed=%u\n", points, old_count, new_count, lost, seed);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(new_count, 0);  // the kills did land during commits
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kavro::test
