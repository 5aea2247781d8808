// Names, type codes, the probe order and loose files on a case-sensitive disk.
#include <atomic>
#include <filesystem>
#include <thread>

#include "files/pack_format.h"
#include "files_fixture.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using files::FileLookup;

// Case folding and slash conversion must step over double-byte characters whole. In "\x83\x41Z"
// the lead byte 0x83 claims 0x41, which stays, and only the free-standing Z becomes z. A lead byte
// with nothing after it is kept as it is.
TEST(GameFileNames, Normalise) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  const Case kCases[] = {
      {"ascii capitals and slashes", "BG/Forest.PNG", "bg\\forest.png"},
      {"already normal", "kvbin\\kvcfg.kbn", "kvbin\\kvcfg.kbn"},
      {"trail byte is a backslash", "\x95\x5C/A.TXT", "\x95\x5C\\a.txt"},
      {"trail byte is an ascii capital", "\x83\x41Z", "\x83\x41z"},
      {"trail byte is Z then a slash", "\x83Z/", "\x83Z\\"},
      {"dangling lead byte at the end", "A\x81", "a\x81"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(files::NormaliseGameFileName(c.in), c.want);
  }
}

TEST(GameFileNames, TypeCodes) {
  struct Case {
    const char* name;
    uint8_t want;
  };
  // Only the part after the last dot counts, in either case: "a.png.txt" gives 0, and so does
  // "png", which has no dot. "jpeg" is not an alias of "jpg".
  const Case kCases[] = {{"a.bmp", 1},   {"A.PNG", 2},      {"x\\y.Jpg", 3}, {"a.gif", 4},   {"se.wav", 5},
                         {"bgm.OGG", 6}, {"a.psd", 7},      {"a.kcg", 8},    {"m.psb", 9},   {"a.webp", 10},
                         {"a.jpeg", 0},  {"kvt00001.kbn", 0}, {"png", 0},    {"a.png.txt", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files::FileTypeFromName(c.name), c.want);
  }
}

TEST(PackLayout, NameLengthCodingIsOneToOneAndPermuted) {
  int moved = 0;
  // The round trip over all 256 lengths proves the coding one-to-one: if two lengths shared a
  // stored byte, decoding could give back only one of them.
  for (size_t length = 0; length < 256; ++length) {
    uint8_t stored = files::EncodeNameLength(length);
    EXPECT_EQ(stored, 255 - files::kNameLengthTable[length]);
    EXPECT_EQ(files::DecodeNameLength(stored), length);
    moved += files::kNameLengthTable[length] != length;
  }
  EXPECT_GT(moved, 0) << "the table must not be the identity";
}

using ProbeOrder = GameFilesTest;

// The same name sits in three sources, spelt in different case. Taking away the current winner
// each time uncovers the next one in the order.
TEST_F(ProbeOrder, LooseBeatsCompilerMemoryBeatsPack) {
  PackBuilder b;
  b.Add("text\\a.txt", BytesOf("pack"));
  Put("data.kpf", b.Build());
  Put("Text/A.TXT", BytesOf("loose"));
  Bytes mem = BytesOf("memory");
  files::RegisterCompilerMemoryFile("TEXT\\a.txt", mem.data(), mem.size());
  ASSERT_EQ(files::MountPacks(), 0);

  FileLookup f;
  EXPECT_EQ(Read("text\\a.txt", &f), "loose");
  EXPECT_EQ(f.source, files::kSourceLoose);

  fs::remove(game_.path() / "Text/A.TXT");
  // Folder listings are cached, so the index must be dropped after the removal for the lookup to
  // move on to the memory file.
  files::ForgetLooseFileIndex();
  EXPECT_EQ(Read("Text/A.txt", &f), "memory");
  EXPECT_EQ(f.source, files::kSourceCompilerMemory);
  EXPECT_EQ(f.memory_index, 0);

  files::ClearCompilerMemoryFiles();
  EXPECT_EQ(Read("text\\A.TXT", &f), "pack");
  EXPECT_EQ(f.source, files::kSourcePack);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ProbeOrder, NotFoundReports104060WithTheName) {
  // Mounting with no pack in the folder still returns 0; the miss shows only when a name is read.
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(Read("bg\\none.png"), "<-1>");
  Reported r = OnlyReport();
  EXPECT_EQ(r.number, 104060);
  EXPECT_EQ(r.severity, 1);
  ASSERT_EQ(r.args.size(), 1u);
  EXPECT_EQ(r.args[0], "bg\\none.png");
}

TEST_F(ProbeOrder, FindIsSilentAndFillsTheRecord) {
  PackBuilder b;
  b.Add("bg\\sky.png", BytesOf("png bytes"), kStoredEntry).type = files::kFilePng;
  Put("data.kpf", b.Build());
  ASSERT_EQ(files::MountPacks(), 0);
  FileLookup f;
  // A miss is the return value 0 with no report, whereas ReadGameFile reports 104060 for it.
  EXPECT_EQ(files::FindGameFile("bg\\nothing.png", f), 0);
  EXPECT_EQ(files::FindGameFile("bg\\sky.png", f), files::kSourcePack);
  EXPECT_EQ(f.type, files::kFilePng);
  EXPECT_EQ(f.pack, 0);
  // The position names the storage byte: 32 + hash 4 + length 1 + name + type 1.
  EXPECT_EQ(f.position, static_cast<int64_t>(32 + 4 + 1 + 10 + 1));
  EXPECT_TRUE(Reports().empty());
  // Loading works from the record the lookup filled. The caller owns the data it hands out and
  // releases it with std::free.
  ASSERT_EQ(files::LoadGameFile(f, "bg\\sky.png"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data), f.size), "png bytes");
  std::free(f.data);
}

using LooseFiles = GameFilesTest;

TEST_F(LooseFiles, CaseAndSeparatorsOfTheDiskDoNotMatter) {
  Put("BG/Forest.PNG", BytesOf("forest"));
  Put("BG/lower.png", BytesOf("lower"));
  // "表" is 0x95 0x5C in CP932 (trail byte "\"), "ア" is 0x83 0x41 (trail "A").
  Put("\xE8\xA1\xA8/\xE3\x82\xA2.txt", BytesOf("kana"));
  // The disk name is given in UTF-8 while the lookups below pass CP932 bytes, so a hit also
  // depends on the conversion between the two.
  Put("Sub/\xE3\x82\xA2Z.TXT", BytesOf("kana upper"));
  EXPECT_EQ(Read("bg\\forest.png"), "forest");
  EXPECT_EQ(Read("Bg/LOWER.png"), "lower");
  // The first 0x5C belongs to the character and the second is the separator. Splitting at every
  // 0x5C would look for a folder that does not exist.
  EXPECT_EQ(Read("\x95\x5C\\\x83\x41.txt"), "kana");
  EXPECT_EQ(Read("sub\\\x83\x41z.txt"), "kana upper");
  EXPECT_TRUE(Reports().empty());

  // A double-byte character is not folded: 0x83 0x61 is another character.
  EXPECT_EQ(Read("sub\\\x83\x61z.txt"), "<-1>");
  // A folder is not a file.
  FileLookup f;
  EXPECT_EQ(files::FindGameFile("bg", f), 0);
}

TEST_F(LooseFiles, ListingIsCachedUntilForgotten) {
  Put("a/one.txt", BytesOf("1"));
  // This read makes the listing of the folder, so the file added next is not in it.
  EXPECT_EQ(Read("a\\one.txt"), "1");
  Put("a/two.txt", BytesOf("2"));
  FileLookup f;
  EXPECT_EQ(files::FindGameFile("a\\two.txt", f), 0) << "listing of a/ should be kept for the run";
  files::ForgetLooseFileIndex();
  EXPECT_EQ(Read("a\\two.txt"), "2");
}

// A loose file that goes away between the lookup and the load: the load
// reports 104010 with the name and hands out nothing.
TEST_F(LooseFiles, FileGoneBeforeTheLoadReports104010) {
  Put("Gone.txt", BytesOf("soon gone"));
  FileLookup f;
  // The lookup has to come before the removal: the record then still names a loose source, and the
  // failure falls to the load with -3, not to the search with -1.
  ASSERT_EQ(files::FindGameFile("gone.txt", f), files::kSourceLoose);
  fs::remove(game_.path() / "Gone.txt");
  EXPECT_EQ(files::LoadGameFile(f, "gone.txt"), -3);
  EXPECT_EQ(f.data, nullptr);
  Reported r = OnlyReport();
  EXPECT_EQ(r.number, 104010);
  EXPECT_EQ(r.severity, 1);
  EXPECT_EQ(r.args, std::vector<std::string>{"gone.txt"});
}

TEST_F(LooseFiles, EmptyFileLoadsAsZeroBytes) {
  Put("empty.dat", {});
  FileLookup f;
  // An empty string means success here, since Read turns a failure into "<rc>".
  EXPECT_EQ(Read("empty.dat", &f), "");
  EXPECT_TRUE(Reports().empty());
}

TEST_F(LooseFiles, NamesLeavingTheGameFolderAreTakenAsWritten) {
  fs::path game = game_.path() / "game";
  WriteBytes(game_.path() / "Shared.txt", BytesOf("shared"));
  WriteBytes(game / "x.txt", BytesOf("x"));
  // Starting again moves the root from the fixture's folder down to its subfolder, which puts
  // Shared.txt one level above the game folder.
  files::StartGameFiles(game.string());
  EXPECT_EQ(Read("..\\Shared.txt"), "shared");
  // The ".." is not collapsed beforehand; if it were, this would become x.txt and be found.
  EXPECT_EQ(Read("sub\\..\\x.txt"), "<-1>") << "no folder sub: the path does not exist";
  CapturedReports().clear();
  EXPECT_EQ(Read(".\\X.TXT"), "x");
}

TEST_F(LooseFiles, ConcurrentLoadsFromAllSources) {
  PackBuilder b;
  std::vector<Bytes> contents;
  for (int i = 0; i < 16; ++i) {
    // Every entry has its own length, from 20000 to 21500 bytes, so content delivered for the
    // wrong name cannot compare equal.
    contents.push_back(RandomBytes(20000 + i * 100, i));
    b.Add("p\\" + std::to_string(i), contents.back(), i % 2 ? kZlibEntry : kStoredEntry);
    Put("Loose/F" + std::to_string(i), contents.back());
  }
  Put("data.kpf", b.Build());
  ASSERT_EQ(files::MountPacks(), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // the rest is shared by reference and must outlive the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Thread t starts at entry t * 5 and its 20 rounds wrap past 15, so each thread visits all
        // 16 entries and the threads overlap. Thread 3 goes 15, 0, 1 and so on.
        int i = (t * 5 + round) % 16;
        for (std::string name : {"p\\" + std::to_string(i), "loose\\f" + std::to_string(i)}) {
          uint8_t* d = nullptr;
          int32_t n = 0;
          // The return code is tested first, so no bytes are compared after a failed read. The
          // free that follows is harmless on a null pointer.
          if (files::ReadGameFile(name, &d, &n) != 0 || Bytes(d, d + n) != contents[i]) ++wrong;
          std::free(d);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(Reports().empty());
}

using MemoryFiles = GameFilesTest;

const uint8_t* ProvideScriptFile(int32_t group, int32_t slot, int32_t* size) {
  // Static storage keeps the bytes valid after the provider returns.
  static const uint8_t kBytes[] = {'s', 'c', 'r'};
  // For any other group or slot the answer is null and the size is left unwritten.
  if (group != 2 || slot != 5) return nullptr;
  *size = 3;
  return kBytes;
}

TEST_F(MemoryFiles, ScriptMemoryFilesLoadThroughTheProvider) {
  files::SetScriptMemoryFileProvider(ProvideScriptFile);
  FileLookup f;
  // The record is filled by hand, without a lookup: source, group and slot are what lead the load
  // to the provider.
  f.source = files::kSourceScriptMemory;
  f.group = 2;
  f.slot = 5;
  ASSERT_EQ(files::LoadGameFile(f, "x.png"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data), f.size), "scr");
  std::free(f.data);

  FileLookup missing;
  missing.source = files::kSourceScriptMemory;
  missing.group = 0;
  missing.slot = 0;
  // A null answer from the provider ends like a vanished loose file: -3, report 104010 and no data
  // to free.
  EXPECT_EQ(files::LoadGameFile(missing, "y.png"), -3);
  EXPECT_EQ(OnlyReport().number, 104010);
  EXPECT_EQ(missing.data, nullptr);
}

}  // namespace
}  // namespace kavro::test
