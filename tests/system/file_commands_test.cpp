// FILE and FILE_QUERY on a real folder tree: where writes may go (a sentinel
// folder beside the game), copies that fail half-way, programs started
// without a shell, script memory files and the queries.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../../data/error_ids.h"
#include "commands/disk_paths.h"
#include "commands/system_commands.h"
#include "files/game_files.h"
#include "graphics/layers.h"
#include "platform/platform.h"
#include "system_fixture.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Joined to the FILE commands so that a script stays alive after its first frame.
constexpr const char* kIdle = "*idle\nWAIT frames=1\ngoto *idle\n";

// Creates the folders above the file first, so tests can name deep paths directly. The stream is a
// temporary and closes at the end of the statement, which puts the bytes in place before a script
// runs.
void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so a comparison with non-empty bytes also proves that
// the file exists.
std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A script text literal of a name (backslashes and quotes escaped).
std::string Lit(const std::string& s) {
  std::string o = "'";
  for (char c : s) {
    // A backslash starts an escape in a script literal and a quote ends it, so both get a
    // backslash in front: a\b is written as 'a\\b'.
    if (c == '\\' || c == '\'') o += '\\';
    o += c;
  }
  return o + "'";
}

// Fixture with a game folder that holds src.txt and, beside it, a sentinel folder outside the
// write roots. A file that turns up in the sentinel without a permission shows that a write left
// the allowed area.
class FileTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    commands::ResetWriteRoots();
    // The temporary folder is a write root: here it is one of the test's own.
    fs::create_directories(dir / "tmp");
    platform::SetFolderOverride(platform::Folder::kTemp, (dir / "tmp").string());
    // A sibling of the game folder named after it, so a script reaches it with a single "..\"
    // step.
    sentinel = dir.parent_path() / (dir.filename().string() + "-sentinel");
    fs::create_directories(sentinel);
    Put(dir / "src.txt", "new bytes");
  }
  void TearDown() override {
    commands::ResetWriteRoots();
    // A fault hook left in place would make copies in later tests fail.
    commands::SetWriteFaultHook(nullptr);
    platform::SetFolderOverride(platform::Folder::kTemp, "");
    std::error_code ec;
    // Uses the error_code form, so that a failed removal does not throw out of the teardown.
    fs::remove_all(sentinel, ec);
    SystemTest::TearDown();
  }
  // Runs one frame of FILE commands (one per line).
  void RunFile(const std::string& lines) {
    // A failed ASSERT here returns from this helper only; the calling test continues with its own
    // checks.
    ASSERT_TRUE(StartSource("*SYSTEM_START\n" + lines + "\n" + kIdle));
    Run(1);
  }
  fs::path sentinel;
};

// Copies src.txt to each target and checks whether it landed. The names cover dot-dot steps,
// absolute paths, a link and a drive letter.
TEST_F(FileTest, WritesStayInsideTheAllowedFolders) {
  struct Case {
    const char* what;
    std::string target;  // FILE file2 (CP932 name)
    fs::path written;    // where the copy would land
    bool allowed;
  };
  // Each case runs in a fresh game folder, so the table is made for it.
  auto table = [this] {
    std::string sname = sentinel.filename().string();
    // In a script an absolute path begins with a backslash, so the leading slash is cut off with
    // substr(1) and replaced. The rest keeps its forward slashes.
    return std::vector<Case>{
      {"a folder of the game", "Sub\\copy.txt", dir / "sub" / "copy.txt", true},
      {"absolute inside the game", "\\" + (dir / "abs.txt").string().substr(1), dir / "abs.txt", true},
      {"dot-dot out of the game", "..\\" + sname + "\\x.txt", sentinel / "x.txt", false},
      {"dot-dot that comes back", "sub\\..\\back.txt", dir / "back.txt", true},
      {"absolute outside", "\\" + (sentinel / "abs.txt").string().substr(1), sentinel / "abs.txt", false},
      {"a symbolic link out", "link\\x.txt", sentinel / "x.txt", false},
      {"a drive letter", "C:\\x.txt", dir / "c:" / "x.txt", false},
    };
  };
  // Only the number of rows is taken from this first table. Its paths belong to the current
  // folders, so the table is built again after each SetUp.
  size_t count = table().size();
  for (size_t k = 0; k < count; ++k) {
    TearDown();
    SetUp();
    Case c = table()[k];
    SCOPED_TRACE(c.what);
    fs::create_directories(dir / "sub");
    // The link lies inside the game but leads to the sentinel, so a check on the spelling of the
    // path alone would let the copy through.
    if (!fs::exists(dir / "link")) fs::create_symlink(sentinel, dir / "link");
    RunFile("FILE copy=1 file='src.txt' file2=" + Lit(c.target));
    EXPECT_EQ(fs::exists(c.written), c.allowed);
    // Holds for the permitted rows as well, since none of them aims at the sentinel.
    EXPECT_TRUE(fs::is_empty(sentinel));
  }
}

// Refused deletions and folder creations have to leave the sentinel as it was, while the same
// commands inside the game work, including several new folder levels at once.
TEST_F(FileTest, DeletionsAndFoldersOutsideAreRefusedAndLoggedOnce) {
  Put(sentinel / "keep.txt", "k");
  std::string out = "..\\" + sentinel.filename().string();
  ::testing::internal::CaptureStderr();
  // The same refused deletion is given twice on purpose: the log check below wants the file name
  // to appear once only.
  RunFile("FILE remove=1 file=" + Lit(out + "\\keep.txt") + "\nFILE remove=1 file=" + Lit(out + "\\keep.txt") +
          "\nFILE make_folder=1 folder=" + Lit(out + "\\new\\deeper") + "\nFILE make_folder=1 folder='made\\a\\b'" +
          "\nFILE remove=1 file='src.txt'");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(sentinel / "keep.txt"));
  EXPECT_FALSE(fs::exists(sentinel / "new"));
  EXPECT_TRUE(fs::is_directory(dir / "made" / "a" / "b"));
  EXPECT_FALSE(fs::exists(dir / "src.txt"));
  size_t first = err.find("keep.txt");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("keep.txt", first + 1), std::string::npos) << "logged twice:\n" << err;
}

// AddWriteFile opens exactly one path, so other.png beside the chosen file is still refused.
// AddWriteRoot opens the whole folder to names that were never announced.
TEST_F(FileTest, AddedRootsAndDialogFilesOpenTheirPlaceOnly) {
  commands::AddWriteFile((sentinel / "chosen.png").string());
  std::string out = "..\\" + sentinel.filename().string();
  RunFile("FILE copy=1 file='src.txt' file2=" + Lit(out + "\\chosen.png") + "\nFILE copy=1 file='src.txt' file2=" +
          Lit(out + "\\other.png"));
  EXPECT_TRUE(fs::exists(sentinel / "chosen.png"));
  EXPECT_FALSE(fs::exists(sentinel / "other.png"));
  // Restarting drops the permission for the single file, so the second half depends on the added
  // root alone.
  TearDown();
  SetUp();
  commands::AddWriteRoot(sentinel.string());
  RunFile("FILE copy=1 file='src.txt' file2=" + Lit("..\\" + sentinel.filename().string() + "\\any.txt"));
  EXPECT_EQ(Get(sentinel / "any.txt"), "new bytes");
}

TEST_F(FileTest, CopyReplacesAndAFailedCopyKeepsTheOldFile) {
  Put(dir / "dst.txt", "old");
  std::string big(200000, 'b');
  Put(dir / "big.txt", big);
  // Reports a fault as soon as some bytes have been written, so the copy breaks off midway and not
  // before it starts.
  commands::SetWriteFaultHook([](size_t written) { return written > 0; });
  RunFile("FILE copy=1 file='big.txt' file2='DST.TXT'");
  // The target is named in capitals and already exists as dst.txt. It must keep its old bytes, so
  // the new content may not be written straight over it.
  EXPECT_EQ(Get(dir / "dst.txt"), "old");
  // A failed copy must also clear away its temporary file, recognised by ".kavro-" in the name.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".kavro-"), std::string::npos) << e.path();
  TearDown();
  SetUp();
  Put(dir / "dst.txt", "old");
  RunFile("FILE copy=1 file='src.txt' file2='dst.txt'");
  EXPECT_EQ(Get(dir / "dst.txt"), "new bytes");
}

// The existing folder Data is found under both spellings and keeps its own. NewName.TXT does not
// exist yet, so it is created in lower case.
TEST_F(FileTest, NamesMatchExistingLevelsWithoutCaseAndNewOnesAreLowerCase) {
  Put(dir / "Data" / "Mixed.TXT", "m");
  RunFile("FILE copy=1 file='data/mixed.txt' file2='DATA\\NewName.TXT'");
  EXPECT_EQ(Get(dir / "Data" / "newname.txt"), "m");
}

TEST_F(FileTest, ProgramsGetTheirArgumentsLiterallyWithoutAShell) {
  fs::path bin = sentinel / "bin";
  fs::path log = sentinel / "argv.txt";
  Put(bin / "fakeprog", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + log.string() + "'\n");
  fs::permissions(bin / "fakeprog", fs::perms::owner_all);
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // A shell would expand the $( ) and act on the semicolon and the pipe; here they are plain
  // characters. Double quotes group words and single quotes do not. The two backslashes before a
  // quote become one and the quote opens, which gives end\x y as a single argument.
  std::string args = "$(touch pwned) a;b|c \"two words\" back\\slash \"q\\\"uote\" 'single' end\\\\\"x y\"";
  // start_wait returns after the program has ended, so the log is complete when it is read.
  RunFile("FILE start_wait=1 file='fakeprog' args=" + Lit(args));
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(Get(log), "[$(touch]\n[pwned)]\n[a;b|c]\n[two words]\n[back\\slash]\n[q\"uote]\n['single']\n[end\\x y]\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(sentinel / "pwned"));
}

TEST_F(FileTest, WindowsProgramsAreNotStartedAndDocumentsGoToTheDesktop) {
  // Despite its name this is a runnable shell script, so the file "started" would appear if the
  // command launched it.
  Put(dir / "setup.exe", "#!/bin/sh\ntouch started\n");
  fs::permissions(dir / "setup.exe", fs::perms::owner_all);
  Put(dir / "readme.txt", "r");
  ::testing::internal::CaptureStderr();
  RunFile("FILE start_wait=1 file='setup.exe'\nFILE start=1 file='ReadMe.txt'\nFILE start=1 file='https://Example.com/A?B=C'");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir / "started"));
  EXPECT_NE(err.find("setup.exe"), std::string::npos) << err;
  // The script wrote ReadMe.txt, but the name handed on is that of the real file on disk. The web
  // address below must keep its capitals.
  EXPECT_NE(err.find("[open] " + (dir / "readme.txt").string()), std::string::npos) << err;
  EXPECT_NE(err.find("[open] https://Example.com/A?B=C"), std::string::npos) << err;
}

// One 'first' and 512 beeps make 513 entries, so the oldest falls out and a beep is at the front.
// The missing file and the group numbers 0 and 5 add nothing.
TEST_F(FileTest, SoundMemoryFilesKeepTheNewest512) {
  Put(dir / "first.wav", "1111");
  Put(dir / "beep.wav", "bb");
  RunFile("FILE file='first' sound_group=2\nloop 512\n  FILE file='BEEP' sound_group=2\nendloop\n"
          "FILE file='missing' sound_group=2\nFILE file='beep' sound_group=0\nFILE file='beep' sound_group=5");
  // Groups are numbered from 1 in scripts, so sound_group=2 is element 1.
  const commands::ScriptMemoryGroup& g = commands::SystemCommands().memory_files[1];
  ASSERT_EQ(g.files.size(), 512u);
  EXPECT_EQ(g.files.front().name, "beep.wav");
  // The 4 bytes of the dropped entry have been subtracted again: 512 times 2 gives 1024, not 1028.
  EXPECT_EQ(g.total_size, 512 * 2);
  EXPECT_EQ(g.files.back().bytes, (std::vector<uint8_t>{'b', 'b'}));
  EXPECT_EQ(g.files.back().type, files::kFileWav);
  for (int k : {0, 2, 3}) EXPECT_TRUE(commands::SystemCommands().memory_files[k].files.empty());
}

TEST_F(FileTest, QueriesOfExistenceSizeAndProgram) {
  Put(dir / "Data" / "a.txt", "12345");
  Put(dir / "dat.txt", "x");
  Put(dir / "beep.wav", "bb");
  fs::create_directories(dir / "zfolder");
  struct Case {
    const char* what;
    const char* query;
    int64_t want;
  };
  // For 'da*' the match order ignores case and dat.txt comes before Data, because the dot sorts
  // before the letter a. The first match is thus a file, and the folder query gives 0. Where both
  // names are given, the size is that of dat.txt, 1 byte.
  const Case cases[] = {
      {"file exists, any case", "file='DATA/A.txt' exists=1", 1},
      {"missing file", "file='data/none.txt' exists=1", 0},
      {"folder exists", "folder='data' exists=1", 1},
      {"a file is not a folder", "folder='dat.txt' exists=1", 0},
      {"wildcard: first match in name order is a file", "folder='da*' exists=1", 0},
      {"wildcard matching a folder", "folder='z?older' exists=1", 1},
      {"sound found with its extension added", "sound='beep' exists=1", 1},
      {"exact size", "file='data\\a.txt' size=1", 5},
      {"folder size is 0", "folder='data' size=1", 0},
      {"the last given name decides", "folder='data' file='dat.txt' size=1", 1},
      {"program into a number is 0", "file='dat.txt' program=1", 0},
  };
  // Each row gets its own element, preset to -1, so a query that stored nothing differs from one
  // that answered 0.
  std::string src = "global int r[" + std::to_string(std::size(cases)) + "] = -1\n*SYSTEM_START\n";
  for (size_t k = 0; k < std::size(cases); ++k)
    src += std::string("FILE_QUERY ") + cases[k].query + " var=r[" + std::to_string(k) + "]\n";
  ASSERT_TRUE(StartSource(src + kIdle));
  Run(1);
  EXPECT_EQ(ErrorList(), "");
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(Int("r", static_cast<int64_t>(k)), cases[k].want) << cases[k].what;
}

TEST_F(FileTest, LayerSavesChooseTheFormatAndExtension) {
  // Two by two pixels of four bytes each, which makes a row 8 bytes long.
  const uint8_t px[4 * 4] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
  ASSERT_EQ(platform::WritePng((dir / "pic.png").string(), px, 2, 2, 8), 0);
  ASSERT_NE(gfx::CreateSizedLayer("W0", 16, 16, 0), nullptr);
  // JPEG wins over bmp when both are set, and without a usable choice the file becomes a PNG, even
  // with png=0. A missing extension is added, and new names are lower case. The quality values 150
  // and 0 still produce a file.
  ASSERT_TRUE(StartSource(std::string("global int after = 0\n*SYSTEM_START\n"
                                      "LAYER_LOAD name='pic' index=1 file='pic'\n"
                                      "FILE layer='pic' layer_index=1 file='Shot.JPG' bmp=1 jpeg=1 quality=150\n"
                                      "FILE layer='pic' layer_index=1 file='shot' quality=0\n"
                                      "FILE layer='pic' layer_index=1 file='flat' bmp=1\n"
                                      "FILE layer='pic' layer_index=1 file='none' png=0 webp=0\n"
                                      "FILE layer='nothere' file='x'\n"
                                      "after = 1\n") +
                          kIdle));
  Run(1);
  // The first bytes are checked because the extension alone would not prove the format.
  EXPECT_EQ(Get(dir / "shot.jpg").substr(0, 2), "\xFF\xD8") << ErrorList();
  EXPECT_EQ(Get(dir / "shot.png").substr(1, 3), "PNG");
  EXPECT_EQ(Get(dir / "flat.bmp").substr(0, 2), "BM");
  EXPECT_TRUE(fs::exists(dir / "none.png"));
  const Reported* r = FindError(err::kErrObjectNotFound);
  ASSERT_NE(r, nullptr) << ErrorList();
  EXPECT_NE(r->text.find("FILE"), std::string::npos);
  EXPECT_NE(r->text.find("nothere"), std::string::npos);
  // The unknown layer in the last FILE command keeps the script from reaching the assignment after
  // it.
  EXPECT_EQ(Int("after"), 0);
  gfx::ShutdownLayerTree();
}

// Backslashes count only in front of a double quote: each pair becomes one, and an odd one left
// over makes the quote literal, so three and a quote give one backslash and a quote. A doubled
// quote inside quotes gives one quote. An empty pair of quotes is an empty argument, whereas an
// empty line has none, and an unclosed quote runs to the end of the line.
TEST(CommandLineSplit, WindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  a \t b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\b c\\\\d", {"a\\b", "c\\\\d"}},
      {"\\\"x", {"\"x"}},
      {"\\\\\"x y\"", {"\\x y"}},
      {"\\\\\\\"x", {"\\\"x"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"\"open", {"open"}},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::SplitCommandLine(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace kavro::test
