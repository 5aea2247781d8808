// The commit of a save file: every failing step of the replacement (each
// open, write, sync and rename in turn) keeps the old file byte for byte,
// leaves no temporary, reports 102140 with the error number and keeps the
// pending records; and the file names SAVE_WRITE and SAVE_LOAD accept.
#include <cerrno>
#include <filesystem>

#include "commands/save_data.h"
#include "common/cp932.h"
#include "platform/platform.h"
#include "save_fixture.h"
#include "support/save_image_builder.h"

namespace kavro::test {
namespace {

const char* kDefs = "global int a = 5\nglobal int b[3]\n*SYSTEM_START\n";

std::vector<std::string> FolderEntries(const std::filesystem::path& p) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p, ec)) v.push_back(e.path().filename().string());
  return v;
}

TEST_F(SaveTest, EveryFailingCommitStepKeepsTheOldFileAndThePendingRecords) {
  struct Start {
    const char* what;
    const char* before;   // makes the old file ("" none)
    const char* pending;  // composes the records the failing commits try
  };
  const Start kStarts[] = {
      {"new file", "", "SAVE_WRITE dno=3 var=a\n"},
      {"append", "SAVE_WRITE dno=3 var=a file='a'\n", "SAVE_WRITE dno=9 var=@b\n"},
      {"rewrite", "SAVE_WRITE dno=3 var=a file='a'\nSAVE_WRITE dno=7 var=@b file='a'\n",
       "b[0] = 1\nSAVE_WRITE dno=3 var=@b\n"},
  };
  for (const Start& st : kStarts) {
    SCOPED_TRACE(st.what);
    std::filesystem::remove_all(dir / "save");
    commands::ResetSaveData();
    errors.clear();
    ASSERT_TRUE(Run(std::string(kDefs) + st.before + st.pending));
    ASSERT_TRUE(errors.empty()) << Errors();
    const Bytes old = ReadSave("a.sd");
    ASSERT_FALSE(commands::PendingRecord(3).empty() && commands::PendingRecord(9).empty());
    int k = 1;
    for (;; ++k) {
      SCOPED_TRACE("failing call " + std::to_string(k));
      errors.clear();
      platform::CommitSeam() = platform::FileCommitSeam{k, k % 2 ? ENOSPC : EACCES, 0};
      ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_WRITE file='a'\n"));
      const int calls = platform::CommitSeam().calls;
      platform::CommitSeam() = platform::FileCommitSeam{};
      if (calls < k) break;  // every step ran: the commit succeeded
      ASSERT_TRUE(HasError(102140)) << Errors();
      const std::string number = "(" + std::to_string(k % 2 ? ENOSPC : EACCES) + ": ";
      EXPECT_NE(errors[0].text.find(number), std::string::npos) << errors[0].text;
      const bool after_rename = ReadSave("a.sd") != old;
      if (after_rename) {
        // Only the final folder sync can fail once the new file is in place;
        // its records are committed.
        EXPECT_EQ(k, calls);
        EXPECT_TRUE(commands::PendingRecord(3).empty() && commands::PendingRecord(9).empty());
      } else {
        EXPECT_FALSE(commands::PendingRecord(3).empty() && commands::PendingRecord(9).empty());
      }
      for (const std::string& name : FolderEntries(dir / "save")) EXPECT_EQ(name, "a.sd") << "left behind";
      if (after_rename) break;
    }
    EXPECT_GE(k, 4);  // open, write, sync, rename at least
    EXPECT_NE(ReadSave("a.sd"), old);
    EXPECT_EQ(FolderEntries(dir / "save"), std::vector<std::string>{"a.sd"});
  }
}

TEST_F(SaveTest, TemporariesOfAKilledCommitGoAtTheNextCommit) {
  std::filesystem::create_directories(dir / "save");
  WriteFileBytes(SavePath("a.sd.kvtmpAbC123"), Bytes(100, 1));
  WriteFileBytes(SavePath("b.sd"), Bytes{1});
  ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_WRITE dno=1 var=a file='a'\n"));
  auto names = FolderEntries(dir / "save");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.sd", "b.sd"}));
}

TEST_F(SaveTest, FileNames) {
  struct Case {
    std::string name;
    int32_t error;      // 0: accepted
    const char* file;   // the file it becomes
  };
  const Case kCases[] = {
      {"sub/x", 102150, nullptr},
      {"sub\\\\x", 102150, nullptr},
      {std::string(33, 'q'), 102160, nullptr},
      {std::string(32, 'q'), 0, "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq.sd"},
      {"Slot01", 0, "slot01.sd"},
      {"Done.SD", 0, "done.sd"},
      {"表", 0, "表.sd"},  // 0x95 0x5C: the trail byte is no separator
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    std::filesystem::remove_all(dir / "save");
    ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_WRITE dno=1 var=a file='" + c.name + "'\nb[1] = 1\n" +
                    "SAVE_LOAD dno=1 var=b[2] file='" + c.name + "'\n"));
    if (c.error) {
      EXPECT_TRUE(HasError(c.error)) << Errors();
      EXPECT_TRUE(FolderEntries(dir / "save").empty());
      EXPECT_EQ(Int("b", 1), 0);  // the command stopped the script
    } else {
      EXPECT_TRUE(errors.empty()) << Errors();
      EXPECT_EQ(FolderEntries(dir / "save"), std::vector<std::string>{c.file});
      EXPECT_EQ(Int("b", 2), 5);
    }
  }
  EXPECT_EQ(Utf8ToCp932("表"), std::string("\x95\x5c"));
}

}  // namespace
}  // namespace kavro::test
