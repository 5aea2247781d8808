// CSV_READ_TEXT, CSV_COUNT and TEXT_FILE_READ on game files: what lands in
// the script's arrays, and the reports for missing files and wrong types.
#include <fstream>

#include "../../data/error_ids.h"
#include "vm/system_variables.h"
#include "system_fixture.h"

namespace kavro::test {
namespace {

// Binary mode keeps CR, LF and CP932 bytes exactly as the test wrote them.
void WriteGameFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Appended to the scripts so that they keep running, one frame per pass, instead of ending. Run(1)
// then returns with the commands before it done and the variables still readable.
constexpr const char* kIdle = "*idle\nWAIT frames=1\ngoto *idle\n";

TEST_F(SystemTest, CsvCountSizesTheArrayAndReadFillsIt) {
  // Six fields: a, b and c, then d and "1,2" with its quotes, none from the empty line, then solo.
  // The commands spell the name with other letter case and with either slash, and must still find
  // Table.CSV.
  WriteGameFile(dir / "data" / "Table.CSV", "a, b,c\r\nd,\"1,2\"\r\n\r\nsolo");
  ASSERT_TRUE(StartSource(std::string("global int n = 0\nglobal double dn = 0\nglobal string f[8] = 'old'\n"
                                      "*SYSTEM_START\n"
                                      "CSV_COUNT file='data/table.csv' var=n\n"
                                      "CSV_COUNT file='DATA\\\\TABLE.csv' var=dn\n"
                                      "CSV_READ_TEXT file='data\\\\table.csv' var=f\n") +
                          kIdle));
  Run(1);
  EXPECT_EQ(ErrorList(), "");
  EXPECT_EQ(Int("n"), 6);
  EXPECT_EQ(Double("dn"), 6.0);
  // The array has eight elements and the file six fields, so the last two keep their initial
  // value.
  const char* want[] = {"a", "b", "c", "d", "\"1,2\"", "solo", "old", "old"};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Text("f", k), want[k]) << k;
}

TEST_F(SystemTest, CsvReadIntoASmallerArrayStoresWhatFits) {
  WriteGameFile(dir / "t.csv", "1,2,3,4");
  ASSERT_TRUE(StartSource(std::string("global string f[2] = ''\n*SYSTEM_START\nCSV_READ_TEXT file='t.csv' var=f\n") +
                          kIdle));
  Run(1);
  EXPECT_EQ(Text("f", 0), "1");
  EXPECT_EQ(Text("f", 1), "2");
}

TEST_F(SystemTest, TextFileReadStoresLinesWithCrAndTwoEmptyElements) {
  // The array starts as 'x' throughout, so an 'x' in want marks an element the command must not
  // touch, while "" marks one it emptied.
  struct Case {
    const char* what;
    std::string file;
    int size;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no final break", "ab\r\ncd", 6, {"ab\r", "cd\r", "", "", "x", "x"}},
      {"final break gives a lone CR", "ab\r\n", 6, {"ab\r", "\r", "", "", "x", "x"}},
      {"one element", "ab\r\ncd", 1, {"ab\r"}},
      {"as many elements as lines: nothing emptied", "ab\ncd", 3, {"ab\r", "cd\r", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already called SetUp once. Tearing down first pairs with that call, and
    // the last SetUp here pairs with the framework's own TearDown. Each case thus starts on a
    // fresh VM.
    TearDown();
    SetUp();
    WriteGameFile(dir / "lines.txt", c.file);
    ASSERT_TRUE(StartSource("global string l[" + std::to_string(c.size) + "] = 'x'\n*SYSTEM_START\n" +
                            "TEXT_FILE_READ file='lines.txt' var=l\n" + kIdle));
    Run(1);
    EXPECT_EQ(ErrorList(), "");
    for (size_t k = 0; k < c.want.size(); ++k) EXPECT_EQ(Text("l", static_cast<int64_t>(k)), c.want[k]) << k;
  }
}

TEST_F(SystemTest, TextFileReadEmptiesTheMessageBufferOnlyForValueOne) {
  ASSERT_TRUE(StartSource(std::string("global int step = 0\n*SYSTEM_START\n"
                                      "TEXT_FILE_READ clear_message=2\nstep = 1\nWAIT frames=1\n"
                                      "TEXT_FILE_READ clear_message=1\nstep = 2\n") +
                          kIdle));
  // Set after StartSource, so the text is in place when the first command runs.
  vm::SystemVars().message_text = "held";
  // The WAIT splits the script in two: this frame covers clear_message=2, which must leave the
  // text alone, and the next Run covers clear_message=1.
  Run(1);
  EXPECT_EQ(Int("step"), 1);
  EXPECT_EQ(vm::SystemVars().message_text, "held");
  Run(1);
  EXPECT_EQ(Int("step"), 2);
  EXPECT_EQ(vm::SystemVars().message_text, "");
}

// The file commands share one rule: a missing file is reported by name, the line after the command
// does not run in that frame, and the target variables keep their values.
TEST_F(SystemTest, MissingFilesReport104060AndEndTheTurn) {
  const char* commands[] = {"CSV_COUNT file='none.csv' var=n", "CSV_READ_TEXT file='none.csv' var=s",
                            "TEXT_FILE_READ file='none.txt' var=s"};
  for (const char* c : commands) {
    SCOPED_TRACE(c);
    TearDown();
    SetUp();
    ASSERT_TRUE(StartSource(std::string("global int n = 7\nglobal string s[2] = 'keep'\nglobal int after = 0\n"
                                        "*SYSTEM_START\n") +
                            c + "\nafter = 1\n" + kIdle));
    Run(1);
    const Reported* r = FindError(err::kErrFileNotFound);
    ASSERT_NE(r, nullptr) << ErrorList();
    EXPECT_NE(r->text.find("none."), std::string::npos) << r->text;
    // Still 0 because the failing command stopped the script before the assignment that follows
    // it.
    EXPECT_EQ(Int("after"), 0);
    EXPECT_EQ(Int("n"), 7);
    EXPECT_EQ(Text("s"), "keep");
  }
}

// The count goes into int and double variables, as the first test shows; a string variable is
// refused and left unchanged.
TEST_F(SystemTest, CountIntoATextVariableReports101140) {
  WriteGameFile(dir / "t.csv", "1,2");
  ASSERT_TRUE(StartSource(std::string("global string s = 'keep'\n*SYSTEM_START\nCSV_COUNT file='t.csv' var=s\n") +
                          kIdle));
  Run(1);
  EXPECT_TRUE(HasError(err::kErrVariableTypeMismatch)) << ErrorList();
  EXPECT_EQ(Text("s"), "keep");
}

}  // namespace
}  // namespace kavro::test
