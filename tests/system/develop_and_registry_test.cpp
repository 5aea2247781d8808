// DEVELOP's sub-commands and REGISTRY on the file-backed store.
#include <fstream>

#include "commands/disk_paths.h"
#include "commands/registry.h"
#include "commands/system_commands.h"
#include "common/cp932.h"
#include "platform/platform.h"
#include "vm/executor.h"
#include "vm/system_variables.h"
#include "system_fixture.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using Answer = platform::HeadlessPlatform::Answer;
// Tail appended to the test scripts. After its commands a script circles here on a one-frame WAIT
// instead of running off the end of its source, so later frames change nothing the checks read.
constexpr const char* kIdle = "*idle\nWAIT frames=1\ngoto *idle\n";

// One input line for TokenizeScriptLine. The line holds raw CP932 bytes, and tokens lists just the
// writes that carry a kind of 0 or more, since the returned count covers those alone.
struct TokenCase {
  const char* what;
  std::string line;
  // 1 means that the line begins inside a block comment left open by an earlier line; 0 means that
  // it begins in plain code.
  int64_t state_in;
  std::vector<std::pair<std::string, int>> tokens;  // counted tokens in order
  int64_t state_out;  // -1: not written
};

// Rules the rows pin down: a line comment yields a "\r" of kind 0 even where the input has no CR,
// and leaves the state unwritten. A CR in plain code has kind 16, inside a block comment kind 0. A
// string cut off by CR keeps that CR in its text, and no separate CR token follows. A semicolon
// gives no token. In "#=#==" each hash swallows one equals sign, so a single "=" of kind 16
// remains. Trail byte 0x5C belongs to its double-byte character and must not become the backslash
// token of kind 51.
const TokenCase kTokenCases[] = {
    {"compound operator and a line comment", "x+=1;//c", 0, {{"x", 32}, {"+=", 12}, {"1", 32}, {"\r", 0}}, -1},
    {"a block comment opens", "a/*b\r", 0, {{"a", 32}, {"\r", 0}}, 1},
    {"a block comment closes", "c*/d\r", 1, {{"d", 32}, {"\r", 16}}, 0},
    {"word characters, '-' only first", "-a.b/c_9 x-y\r", 0,
     {{"-a.b/c_9", 32}, {"x", 32}, {"-y", 32}, {"\r", 16}}, 0},
    {"string ends at a quote or CR", "\"ab\" \"cd\r", 0, {{"\"ab\"", 31}, {"\"cd\r", 31}}, 0},
    {"open string and open word give no token", "a \"bc", 0, {{"a", 32}}, 0},
    {"word open at the end", "abc", 0, {}, 0},
    {"one-character kinds", "\\(),@$;\r", 0,
     {{"\\", 51}, {"(", 52}, {")", 53}, {",", 54}, {"@", 55}, {"$", 56}, {"\r", 16}}, 0},
    {"hash eats one equals", "#=#==\r", 0, {{"#", 57}, {"#", 57}, {"=", 16}, {"\r", 16}}, 0},
    {"operators", "++ *= /= + * / =\r", 0,
     {{"++", 11}, {"*=", 14}, {"/=", 15}, {"+", 16}, {"*", 16}, {"/", 16}, {"=", 16}, {"\r", 16}}, 0},
    {"double-byte word, trail 0x5C", "\x95\x5C\x8E\xA6;\r", 0, {{"\x95\x5C\x8E\xA6", 32}, {"\r", 16}}, 0},
    {"CR inside a block comment counts", "/*a\rb", 0, {{"\r", 0}}, 1},
};

// Runs each row through the tokenizer and compares three results: the counted tokens, the returned
// count and the comment state handed back.
TEST(Tokenizer, KindsTextsAndCommentState) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(c.what);
    int64_t state = c.state_in;
    // Starts false for each row, because the tokenizer reports through it whether it stored a
    // state at all; a row that expects -1 depends on it staying false.
    bool written = false;
    std::vector<commands::TokenWrite> writes;
    int64_t count = commands::TokenizeScriptLine(c.line, &state, &written, &writes);
    std::vector<std::pair<std::string, int>> got;
    // Writes of kind -1 store text without completing a token, so they are left out here, just as
    // they are left out of the count.
    for (const auto& w : writes)
      if (w.kind >= 0) got.emplace_back(w.text, w.kind);
    EXPECT_EQ(got, c.tokens);
    EXPECT_EQ(count, static_cast<int64_t>(c.tokens.size()));
    EXPECT_EQ(written ? state : -1, c.state_out);
  }
}

// Text up to the end of the comment is written to element 0 without a kind. As that write does not
// advance the index, the token "d" then replaces it in the same element. A caller that stores the
// writes in order ends up with "d".
TEST(Tokenizer, ClosingCommentTextGoesToTheCurrentElementFirst) {
  int64_t state = 1;
  bool written = false;
  std::vector<commands::TokenWrite> writes;
  commands::TokenizeScriptLine("c*/d\r", &state, &written, &writes);
  // Stops the test here if there are too few writes, since the lines below index the first two
  // directly.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].index, 0u);
  EXPECT_EQ(writes[0].text, "c*/");
  EXPECT_EQ(writes[0].kind, -1);
  EXPECT_EQ(writes[1].index, 0u);
  EXPECT_EQ(writes[1].text, "d");
}

// Fixture that places the config folder inside the test's own directory and starts with no write
// permissions left over. Permissions gained through a dialog in one test therefore cannot reach
// the next.
class DevelopTest : public SystemTest {
 protected:
  // The base class goes first, because the config folder is created below its dir.
  void SetUp() override {
    SystemTest::SetUp();
    commands::ResetWriteRoots();
    fs::create_directories(dir / "config");
    platform::SetFolderOverride(platform::Folder::kConfig, (dir / "config").string());
  }
  // Takes the override and the write roots back before the base teardown, in the reverse order of
  // SetUp.
  void TearDown() override {
    platform::SetFolderOverride(platform::Folder::kConfig, "");
    commands::ResetWriteRoots();
    SystemTest::TearDown();
  }
};

// Three DEVELOP calls share one state variable through r3, while r1 and r2 are aimed at the next
// unused elements before each call. The first line fills elements 1 to 4 with "x", "+=", "1" and
// the CR, the second adds "a" at 5 and leaves a comment open, and the third closes that comment
// and puts "d" at 6.
TEST_F(DevelopTest, TokenizerStoresThroughReferences) {
  ASSERT_TRUE(StartSource(std::string("global string toks[8] = 'z'\nglobal int kinds[8] = -1\nglobal double state = 0\n"
                                      "global int c1 = -1\nglobal int c2 = -1\nglobal int c3 = -1\nglobal double s2 = -1\n"
                                      "global int r1 = 0\nglobal int r2 = 0\nglobal int r3 = 0\n"
                                      "*SYSTEM_START\nr3 = &state\n"
                                      "r1 = &toks[1]\nr2 = &kinds[1]\n"
                                      "DEVELOP command=22 s1='x+=1;//c' n1=r1 n2=r2 n3=r3 var=c1\n"
                                      "r1 = &toks[5]\nr2 = &kinds[5]\n"
                                      "DEVELOP command=22 s1='a/*b' n1=r1 n2=r2 n3=r3 var=c2\ns2 = state\n"
                                      "r1 = &toks[6]\nr2 = &kinds[6]\n"
                                      "DEVELOP command=22 s1='c*/d;' n1=r1 n2=r2 n3=r3 var=c3\n") +
                          kIdle));
  Run(1);
  EXPECT_EQ(ErrorList(), "");
  EXPECT_EQ(Int("c1"), 4);
  EXPECT_EQ(Int("c2"), 1);
  EXPECT_EQ(Int("c3"), 1);
  // s2 was copied between the second and third calls, so it still shows the open comment as 1.0,
  // while state itself is back at 0.
  EXPECT_EQ(Double("s2"), 1.0);
  EXPECT_EQ(Double("state"), 0.0);
  // Elements 0 and 7 are guards: they keep their initial 'z' and -1, which shows that no call
  // wrote before its reference or past its last token.
  const char* texts[] = {"z", "x", "+=", "1", "\r", "a", "d", "z"};
  const int64_t kinds[] = {-1, 32, 12, 32, 0, 32, 32, -1};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(Text("toks", k), texts[k]) << k;
    EXPECT_EQ(Int("kinds", k), kinds[k]) << k;
  }
}

// Lengths go to len[1] onwards because rl points there: 2 for 'ab', 1 for 'c', then 0 for the
// empty string, which ends the walk. That 0 is stored but not counted, so n is 2. s[3] still holds
// 'x' but is never measured, and len[4] keeps its -1.
TEST_F(DevelopTest, StringLengthsStopAfterTheFirstEmpty) {
  ASSERT_TRUE(StartSource(std::string("global string s[4] = 'x'\nglobal int len[5] = -1\nglobal int n = -1\n"
                                      "global int rs = 0\nglobal int rl = 0\n*SYSTEM_START\n"
                                      "s[0] = 'ab'\ns[1] = 'c'\ns[2] = ''\nrs = &s\nrl = &len[1]\n"
                                      "DEVELOP command=23 n1=rs n2=rl var=n\n") +
                          kIdle));
  Run(1);
  EXPECT_EQ(Int("n"), 2);
  EXPECT_EQ(Int("len", 0), -1);
  EXPECT_EQ(Int("len", 1), 2);
  EXPECT_EQ(Int("len", 2), 1);
  EXPECT_EQ(Int("len", 3), 0);
  EXPECT_EQ(Int("len", 4), -1);
}

// Checks how key and value_name turn into a store name, and what the target variable receives on
// success, on a failed read and on a root that is not recognised.
TEST_F(DevelopTest, RegistryMapping) {
  // A store name is the root, one slash, the key path with backslashes, and the value name after
  // the last backslash. A name that ends in a backslash is the key's default value.
  ASSERT_TRUE(platform::StoreSet("HKEY_CURRENT_USER/Software\\Maker\\Game\\Path", "C:\\games"));
  ASSERT_TRUE(platform::StoreSet("HKEY_CURRENT_USER/Software\\Maker\\Game\\", "default"));
  ASSERT_TRUE(platform::StoreSet("HKEY_LOCAL_MACHINE/Software\\M\\V", std::string(2000, 'q')));
  ASSERT_TRUE(platform::StoreSet("HKEY_PERFORMANCE_DATA/X\\V", "never"));
  // Each row is read twice, once into a text variable and once into a number, as the two are
  // treated differently.
  struct Case {
    const char* what;
    const char* args;
    std::string want_text;  // into a string variable that held 'old'
    int64_t want_int;       // into an integer variable that held 7
  };
  // Three outcomes show up in the pairs. A value that is found goes into the text variable and
  // leaves the number at 7. A failed read clears them to an empty text and 0. A root that is not
  // recognised touches neither. The four backslashes in these literals become two in the script
  // and one in the key.
  const Case cases[] = {
      {"a value", "key='HKEY_CURRENT_USER\\\\Software\\\\Maker\\\\Game' value_name='Path'", "C:\\games", 7},
      {"slashes become backslashes", "key='HKEY_CURRENT_USER/Software/Maker/Game/' value_name='Path'", "C:\\games", 7},
      {"the default value", "key='HKEY_CURRENT_USER\\\\Software\\\\Maker\\\\Game'", "default", 7},
      {"missing value", "key='HKEY_CURRENT_USER\\\\Software\\\\Maker\\\\Game' value_name='None'", "", 0},
      {"at most 1023 bytes", "key='HKEY_LOCAL_MACHINE\\\\Software\\\\M' value_name='V'", std::string(1023, 'q'), 7},
      {"performance data always fails", "key='HKEY_PERFORMANCE_DATA\\\\X' value_name='V'", "", 0},
      {"a root without its backslash does nothing", "key='HKEY_LOCAL_MACHINE' value_name='V'", "old", 7},
      {"an unknown root does nothing", "key='HKEY_OTHER\\\\Software' value_name='V'", "old", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restarts the fixture by hand for each row. The calls still pair up: this TearDown closes the
    // SetUp made by the test framework or the previous row, and the framework closes the last one.
    TearDown();
    SetUp();
    // Stored again after each restart, so that no row relies on values surviving it.
    platform::StoreSet("HKEY_CURRENT_USER/Software\\Maker\\Game\\Path", "C:\\games");
    platform::StoreSet("HKEY_CURRENT_USER/Software\\Maker\\Game\\", "default");
    platform::StoreSet("HKEY_LOCAL_MACHINE/Software\\M\\V", std::string(2000, 'q'));
    // The value does exist, so the failure of this row comes from the root and not from a missing
    // entry.
    platform::StoreSet("HKEY_PERFORMANCE_DATA/X\\V", "never");
    ASSERT_TRUE(StartSource(std::string("global string t = 'old'\nglobal int i = 7\n*SYSTEM_START\nREGISTRY ") + c.args +
                            " var=t\nREGISTRY " + c.args + " var=i\n" + kIdle));
    Run(1);
    EXPECT_EQ(Text("t"), c.want_text);
    EXPECT_EQ(Int("i"), c.want_int);
  }
}

// Command 33 deletes the value v1 and then its key, which takes v2 along because no key lies below
// it. Command 37 leaves K in place since K\Sub lies below it, but removes L together with its
// value z. Command 33 works on the current user's root, 36 and 37 on the local machine's.
TEST_F(DevelopTest, RegistryDeletionsKeepKeysThatHaveKeysBelow) {
  platform::StoreSet("HKEY_CURRENT_USER/A\\B\\v1", "1");
  platform::StoreSet("HKEY_CURRENT_USER/A\\B\\v2", "2");
  platform::StoreSet("HKEY_LOCAL_MACHINE/K\\x", "x");
  platform::StoreSet("HKEY_LOCAL_MACHINE/K\\Sub\\y", "y");
  platform::StoreSet("HKEY_LOCAL_MACHINE/L\\z", "z");
  ASSERT_TRUE(StartSource(std::string("*SYSTEM_START\n"
                                      "DEVELOP command=33 s1='A/B' s2='v1'\n"      // value, then the key with v2
                                      "DEVELOP command=36 s1='K' s2='x'\n"         // one value
                                      "DEVELOP command=37 s1='K'\n"                // a key below: kept
                                      "DEVELOP command=37 s1='L'\n") +             // gone with its value
                          kIdle));
  Run(1);
  std::string v;
  EXPECT_FALSE(platform::StoreGet("HKEY_CURRENT_USER/A\\B\\v1", &v));
  EXPECT_FALSE(platform::StoreGet("HKEY_CURRENT_USER/A\\B\\v2", &v));
  EXPECT_FALSE(platform::StoreGet("HKEY_LOCAL_MACHINE/K\\x", &v));
  EXPECT_TRUE(platform::StoreGet("HKEY_LOCAL_MACHINE/K\\Sub\\y", &v));
  EXPECT_FALSE(platform::StoreGet("HKEY_LOCAL_MACHINE/L\\z", &v));
}

// The listing keeps files with the wanted extension in either case, then folders with a slash at
// the end. Names without a CP932 spelling are skipped, since a script could not hold them.
TEST_F(DevelopTest, FolderListingIsSortedAndStopsAt8192) {
  fs::create_directories(dir / "many");
  // 9000 matching files exceed the limit of 8192, so the list has to be cut and not merely
  // filtered.
  for (int k = 0; k < 9000; ++k) std::ofstream(dir / "many" / ("f" + std::to_string(k) + ".PNG"));
  std::ofstream(dir / "many" / "other.txt");
  fs::create_directories(dir / "few" / "Sub");
  std::ofstream(dir / "few" / "b.png");
  std::ofstream(dir / "few" / "A.png");
  std::ofstream(dir / "few" / "c.txt");
  std::ofstream(dir / "few" / "\xC3\xA9t\xC3\xA9.png");  // "été": no CP932 spelling
  ASSERT_TRUE(StartSource(std::string("global int n = 0\nglobal int m = 0\n*SYSTEM_START\n"
                                      "DEVELOP command=21 s1='few' s2='png' n1=1\nn = sys_dropped_count\n"
                                      "WAIT frames=1\nDEVELOP command=21 s1='many' s2='png'\nm = sys_dropped_count\n") +
                          kIdle));
  // The WAIT between the two listings lets the first be examined after this frame, before the
  // second one replaces it in the same system variable.
  Run(1);
  EXPECT_EQ(vm::SystemVars().dropped_files, (std::vector<std::string>{"A.png", "b.png", "Sub/"}));
  Run(1);
  EXPECT_EQ(vm::SystemVars().dropped_files.size(), 8192u);
  EXPECT_EQ(vm::SystemVars().dropped_file_count, 8192u);
}

// Follows the text box, the file dialogs and the folder dialog through accepted, refused and
// cancelled answers.
TEST_F(DevelopTest, DialogsStoreWhatTheUserChose) {
  fs::create_directories(dir / "out");
  // Dialogs take these answers strictly in order, one each, so the queue has to match the order of
  // the commands below. Command 10205 only reads back the text and uses up no answer.
  Headless().QueueAnswer({Answer::kText, "edited"});
  Headless().QueueAnswer({Answer::kCancel, ""});
  Headless().QueueAnswer({Answer::kPath, (dir / "out" / "new.png").string()});
  Headless().QueueAnswer({Answer::kPath, (dir / "nofolder" / "x.png").string()});
  Headless().QueueAnswer({Answer::kPath, (dir / "out" / "\xC3\xA9.png").string()});
  Headless().QueueAnswer({Answer::kPath, (dir / "out").string()});
  Headless().QueueAnswer({Answer::kCancel, ""});
  ASSERT_TRUE(StartSource(std::string("global int f1 = -1\nglobal int f2 = -1\nglobal string e1 = ''\n"
                                      "global string e2 = ''\nglobal string p1 = 'old'\nglobal string p2 = 'old'\n"
                                      "global string p3 = 'old'\nglobal string d1 = 'old'\nglobal string d2 = 'old'\n"
                                      "*SYSTEM_START\n"
                                      "DEVELOP command=10201 s1='start' var=f1\nDEVELOP command=10205 var=e1\n"
                                      "DEVELOP command=10201 s1='again' var=f2\nDEVELOP command=10205 var=e2\n"
                                      "DEVELOP command=26 s1='shot.png' var=p1\n"
                                      "DEVELOP command=26 s1='shot.png' var=p2\n"
                                      "DEVELOP command=25 var=p3\n"
                                      "DEVELOP command=21000 s2='pick' var=d1\nDEVELOP command=21000 var=d2\n") +
                          kIdle));
  Run(1);
  EXPECT_EQ(ErrorList(), "");
  EXPECT_EQ(Int("f1"), 1);
  EXPECT_EQ(Text("e1"), "edited");
  EXPECT_EQ(Int("f2"), 0);
  // The cancelled box returns 0 and leaves the previously accepted text in place, so the second
  // read gives "edited" again.
  EXPECT_EQ(Text("e2"), "edited");
  // Scripts receive paths with backslashes, so the expected path is converted before the
  // comparison.
  std::string want = (dir / "out" / "new.png").string();
  for (char& c : want)
    if (c == '/') c = '\\';
  EXPECT_EQ(Text("p1"), want);
  EXPECT_EQ(Text("p2"), "old");  // no such folder
  EXPECT_EQ(Text("p3"), "old");  // no CP932 spelling
  EXPECT_NE(Text("d1"), "old");
  // Cancelling the folder dialog overwrites 'old' with an empty text, whereas the refused file
  // paths above leave their variables alone.
  EXPECT_EQ(Text("d2"), "");
  // The chosen file may now be written, its neighbour still not.
  EXPECT_TRUE(commands::WriteAllowed((dir / "out" / "new.png").string()));
}

// Small commands that need little setup share one script. The last one, command 99999, also names
// v1, so finding 502 there shows that it left the variable alone.
TEST_F(DevelopTest, SmallRows) {
  ASSERT_TRUE(StartSource(std::string("global int v1 = 0\nglobal double v2 = 0\nglobal int adm = -1\n"
                                      "global int z = -1\nglobal string win = 'x'\nglobal int freeb = -1\n"
                                      "global string box = 'x'\n*SYSTEM_START\n"
                                      "DEVELOP command=1 var=v1\nDEVELOP command=1 var=v2\nDEVELOP command=38 var=adm\n"
                                      "DEVELOP command=20021 var=z\nDEVELOP command=21031 var=win\n"
                                      "DEVELOP command=34 s1='.' var=freeb\n"
                                      "DEVELOP command=10102 s1='typed'\nDEVELOP command=10104 s1='changed'\n"
                                      "DEVELOP command=10105 var=box\n"
                                      "DEVELOP command=15 s1='note.txt' s2='one line'\n"
                                      "DEVELOP command=99999 var=v1\n") +
                          kIdle));
  Run(1);
  EXPECT_EQ(Int("v1"), 502);
  EXPECT_EQ(Double("v2"), 502.0);
  // The expected value depends on the account that runs the test: 1 for root, 0 for others.
  EXPECT_EQ(Int("adm"), geteuid() == 0 ? 1 : 0);
  EXPECT_EQ(Int("z"), 0);
  EXPECT_EQ(Text("win"), "");
  EXPECT_GT(Int("freeb"), 0);
  // Command 10104 replaced the text set by 10102, and 10105 reads the result.
  EXPECT_EQ(Text("box"), "changed");
  // Opened as binary so that the CR LF pair, which command 15 adds to the line, is compared byte
  // for byte.
  std::ifstream in(dir / "note.txt", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(line, "one line\r\n");
}

// Command 20013 pauses at clock 1000 and 20014 resumes at 1250, so the running timer's base moves
// from 100 to 350. The elapsed time stays 900 on both sides of the pause. Each command is given
// twice: a second pause must not restart the measurement, and a second resume must not move the
// base again.
TEST_F(DevelopTest, ScriptTimerPauseMovesTheTimerBases) {
  ASSERT_TRUE(StartSource(std::string("*SYSTEM_START\nDEVELOP command=20013\nWAIT frames=1\n"
                                      "DEVELOP command=20013\nDEVELOP command=20014\nDEVELOP command=20014\n") +
                          kIdle));
  vm::Executor().timer_base[0] = 100;
  vm::Executor().timer_base[1] = 100;
  // Timer 1 is switched off, so its base has to stay at 100.
  vm::Executor().timer_on[1] = 0;
  Headless().SetClock(1000);
  Run(1);
  Headless().SetClock(1250);
  Run(1);
  EXPECT_EQ(vm::Executor().timer_base[0], 350u);
  EXPECT_EQ(vm::Executor().timer_base[1], 100u);
}

}  // namespace
}  // namespace kavro::test
