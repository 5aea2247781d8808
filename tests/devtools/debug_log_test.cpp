// The debug log: header and first-call delete, appends, the 10 MB warning,
// whole lines from several threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/report.h"
#include "devtools/debug_log.h"

namespace kavro::devtools {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, so comparisons are exact; a file that cannot be opened
// reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t FixedClock() {
  // 2026-03-04 05:06:07 local time.
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 give March 2026, the 26/03 in
  // kHeader.
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  // -1 lets mktime work out daylight saving itself, so the hour stays 5 in the local zone.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

// The literal is split after \xA0 because a hex escape takes every hex digit that follows and
// would swallow the 26 of the year.
const char kHeader[] =
    "//----------------------------------------------------------------------------\n"
    "//\xE2\x96\xA0" "26/03/04 time=05:06:07\n"
    "//----------------------------------------------------------------------------\n";

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("kavro-log-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetDebugLogFolder(dir_.string());
    SetDebugLogClock(FixedClock);
    // The counter is static because the capture-free lambda below cannot reach an instance, so it
    // carries over between tests unless cleared here.
    boxes_ = 0;
    ReportHandlers h;
    h.message_box = [](const char*, const char*) { ++boxes_; };
    old_ = SetReportHandlers(h);
  }
  // Clock and report handlers outlive the fixture, so both are put back for whatever test runs
  // next.
  void TearDown() override {
    CloseDebugLog();
    SetDebugLogClock(nullptr);
    SetReportHandlers(old_);
    fs::remove_all(dir_);
  }
  std::string Log() const { return ReadAll((dir_ / kDebugLogName).string()); }
  fs::path dir_;
  ReportHandlers old_;
  static inline int boxes_ = 0;
};

// The second write passes the delete flag too, yet score=21 must survive: the flag acts on the
// first write only. Its CP932 text must arrive as UTF-8, although one of its bytes is 5C, the
// ASCII backslash.
TEST_F(DebugLogTest, FirstWriteDeletesThenHeadsLaterWritesAppend) {
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // log is opened.
  std::ofstream((dir_ / kDebugLogName).string()) << "old run\n";
  WriteDebugLog(kDebugLogName, true, "score=%d", 21);
  WriteDebugLog(kDebugLogName, true, "%s", "\x95\x5C\x8E\xA6");  // 表示 in CP932
  EXPECT_EQ(Log(), std::string(kHeader) + "score=21\n\xE8\xA1\xA8\xE7\xA4\xBA\n");
  EXPECT_EQ(boxes_, 0);
}

TEST_F(DebugLogTest, WithoutTheDeleteFlagTheOldFileIsKept) {
  std::ofstream((dir_ / kDebugLogName).string()) << "old run\n";
  WriteDebugLog(kDebugLogName, false, "x");
  EXPECT_EQ(Log(), std::string("old run\n") + kHeader + "x\n");
}

TEST_F(DebugLogTest, DeleteStartsANewFileAndTheLogFollowsAMovedFile) {
  WriteDebugLog(kDebugLogName, true, "a");
  DeleteDebugLog();
  EXPECT_FALSE(fs::exists(dir_ / kDebugLogName));
  WriteDebugLog(kDebugLogName, true, "b");
  EXPECT_EQ(Log(), "b\n") << "the header belongs to the first write of the run only";
  // A user moves the log away while the game runs: the next line goes to a
  // new file at the path, not into the moved one.
  fs::rename(dir_ / kDebugLogName, dir_ / "moved.txt");
  WriteDebugLog(kDebugLogName, true, "c");
  EXPECT_EQ(Log(), "c\n");
  EXPECT_EQ(ReadAll((dir_ / "moved.txt").string()), "b\n");
}

TEST_F(DebugLogTest, PastTenMegabytesEveryLineIsFollowedByTheWarning) {
  WriteDebugLog(kDebugLogName, true, "first");
  // Moves the counter near the limit without writing megabytes: "ab" plus its newline brings it to
  // exactly kDebugLogLimit.
  SetDebugLogByteCount(kDebugLogLimit - 3);
  WriteDebugLog(kDebugLogName, true, "ab");  // 3 bytes: reaches the limit
  WriteDebugLog(kDebugLogName, true, "cd");
  EXPECT_EQ(boxes_, 2);
  std::string log = Log();
  size_t first = log.find("log \xE3\x81\x8C 10MB");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("log \xE3\x81\x8C 10MB", first + 1), std::string::npos);
  EXPECT_NE(log.find("\t\t\t\t\t\t\t\t\tdebuglog.txt \xE3\x82\x92"), std::string::npos) << "names the file";
  EXPECT_LT(log.find("ab\n"), first);
}

TEST_F(DebugLogTest, AnUnopenableFileLosesTheLineQuietly) {
  // Neither folder level exists, so the file cannot be opened.
  SetDebugLogFolder((dir_ / "missing" / "deeper").string());
  EXPECT_EQ(WriteDebugLog(kDebugLogName, true, "lost"), 0);
  EXPECT_EQ(boxes_, 0);
}

TEST_F(DebugLogTest, TwoThreadsNeverSplitALine) {
  auto writer = [](char c) {
    std::string line(200, c);
    for (int i = 0; i < 500; ++i) WriteDebugLog(kDebugLogName, true, "%s", line.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::istringstream in(Log());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    // Skips the three header lines, which all start with two slashes.
    if (line.rfind("//", 0) == 0) continue;
    ASSERT_EQ(line.size(), 200u);
    // Each thread writes a single letter, so a line holding a second one would mix both writers.
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    ++lines;
  }
  // Two writers of 500 lines each; a smaller count would mean lost lines.
  EXPECT_EQ(lines, 1000);
}

}  // namespace
}  // namespace kavro::devtools
