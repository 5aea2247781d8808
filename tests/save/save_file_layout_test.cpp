// Save files and memory saves compared byte for byte with images built from
// the layout: a new file, a rewrite, an append, a forgotten record, a memory
// save that drops DNO 1023 and 1024, and the bundle of all 500 memory saves.
#include "commands/save_data.h"
#include "save_fixture.h"
#include "support/save_image_builder.h"

namespace kavro::test {
namespace {

const char* kDefs =
    "global int a = 5\n"
    "global int b[3]\n"
    "global string s = 'x'\n"
    "*SYSTEM_START\n";

TEST_F(SaveTest, NewFileRewriteAppendAndForgetGiveTheLayoutBytes) {
  ASSERT_TRUE(Run(std::string(kDefs) +
                  "b[1] = 7\n"
                  "SAVE_WRITE dno=3 var=a\n"
                  "SAVE_WRITE dno=7 var=@b\n"
                  "SAVE_WRITE file='a'\n"));
  const sd::Record r3{3, sd::VariableBody(1000, sd::IntData({5}))};
  const sd::Record r7{7, sd::VariableBody(1001, sd::IntData({0, 7, 0}, {3}))};
  EXPECT_EQ(ReadSave("a.sd"), sd::Image({r3, r7}, 0)) << Errors();
  EXPECT_EQ(sd::Image({r3, r7}, 0).size(), 4112 + 4 + r3.body.size() + 4 + r7.body.size());

  // DNO 7 again: the file is rewritten, record 3 copied, 7 replaced in place.
  ASSERT_TRUE(Run(std::string(kDefs) +
                  "b[1] = 8\n"
                  "b[2] = 123456789012\n"
                  "SAVE_WRITE dno=7 var=@b file='A'\n"));
  const sd::Record r7b{7, sd::VariableBody(1001, sd::IntData({0, 8, 123456789012}, {3}))};
  EXPECT_EQ(ReadSave("a.sd"), sd::Image({r3, r7b}, 1024)) << Errors();

  // DNO 9 is new to the file: appended, count 3.
  ASSERT_TRUE(Run(std::string(kDefs) + "s = 'appended'\nSAVE_WRITE dno=9 var=s\nSAVE_WRITE file='a.sd'\n"));
  const sd::Record r9{9, sd::VariableBody(1002, sd::TextData({"appended"}))};
  EXPECT_EQ(ReadSave("a.sd"), sd::Image({r3, r7b, r9}, 1024)) << Errors();

  // A forgotten record is not written: the new file has an empty table.
  ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_WRITE dno=5 var=a\nSAVE_FORGET\nSAVE_WRITE file='c'\n"));
  EXPECT_EQ(ReadSave("c.sd"), sd::Image({}, 0)) << Errors();
  EXPECT_TRUE(errors.empty()) << Errors();
}

TEST_F(SaveTest, MemorySaveHoldsDno1To1022AndEveryCommitEmptiesThePendingSlots) {
  ASSERT_TRUE(Run(std::string(kDefs) +
                  "SAVE_WRITE dno=1023 var=a\n"
                  "SAVE_WRITE dno=1 var=s\n"
                  "SAVE_WRITE dno=1024 var=a\n"
                  "SAVE_WRITE dno=1022 var=@b memory=4\n"));
  const Bytes want = sd::Image({{1, sd::VariableBody(1002, sd::TextData({"x"}))},
                                {1022, sd::VariableBody(1001, sd::IntData({0, 0, 0}, {3}))}},
                               1024);
  const commands::MemorySave& m = commands::MemorySaveAt(4);
  ASSERT_EQ(m.length, want.size()) << Errors();
  EXPECT_EQ(Bytes(m.data.begin(), m.data.begin() + m.length), want);
  EXPECT_GE(m.data.size(), 51200u);
  for (int d : {1, 1022, 1023, 1024}) EXPECT_TRUE(commands::PendingRecord(d).empty()) << d;
}

TEST_F(SaveTest, PendingSlotTakenTwiceIs102170) {
  ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_WRITE dno=3 var=a\nSAVE_WRITE dno=3 var=s\n"));
  EXPECT_TRUE(HasError(102170)) << Errors();
  EXPECT_EQ(commands::PendingRecord(3), sd::VariableBody(1000, sd::IntData({5})));
}

TEST_F(SaveTest, BundleOfAll500MemorySavesGoesToDno1024AndComesBackWhole) {
  std::vector<Bytes> images(500);
  for (int m = 0; m < 500; m += 7) {
    images[m] = sd::Image({{static_cast<uint32_t>(m % 1022 + 1), sd::VariableBody(1000, sd::IntData({m}))}}, 1024);
    commands::SetMemorySave(m, images[m].data(), images[m].size());
  }
  ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_WRITE memory=99999\nSAVE_WRITE file='m'\n"));
  EXPECT_EQ(ReadSave("m.sd"), sd::Image({{1024, sd::BundleBody(images)}}, 0)) << Errors();

  for (int m = 0; m < 500; ++m) commands::SetMemorySave(m, nullptr, 0);
  const Bytes other = sd::Image({}, 1024);
  commands::SetMemorySave(3, other.data(), other.size());  // an entry that the bundle empties
  ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_LOAD file='m' dno=1024\n"));
  EXPECT_TRUE(errors.empty() && boxes.empty()) << Errors();
  for (int m = 0; m < 500; ++m) {
    const commands::MemorySave& s = commands::MemorySaveAt(m);
    ASSERT_EQ(Bytes(s.data.begin(), s.data.begin() + s.length), images[m]) << m;
  }
  // A memory save restored from the bundle loads like the original.
  ASSERT_TRUE(Run(std::string(kDefs) + "SAVE_LOAD memory=14 dno=15 var=a\n"));
  EXPECT_EQ(Int("a"), 14) << Errors();
}

}  // namespace
}  // namespace kavro::test
