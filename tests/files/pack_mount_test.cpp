// Finding packs, the update-pack rule, duplicates, limits and hostile tables.
#include <filesystem>
#include <unordered_map>

#include "common/hash.h"

#include "files/pack_format.h"
#include "files_fixture.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Packs are written into throwaway game folders and mounted, and the tests then check which packs
// were registered, in what order, which copy of a file a lookup returns and what is reported when
// a mount fails. The usual path is to write packs, call files::MountPacks, then examine the
// mounted count and paths, the text from Read and the captured reports. Mount state and reports
// outlive a single case, so a loop over cases starts each one with a new folder and
// files::StartGameFiles, and clears the reports where an earlier case may have left some. OnePack
// supplies single-entry packs; damaged or unusual ones are shaped through PackBuilder.
Bytes OnePack(const std::string& name, const std::string& text) {
  PackBuilder b;
  b.Add(name, BytesOf(text));
  return b.Build();
}

using MountPacks = GameFilesTest;

// Each pack holds the same entry name with different text, so the text that comes back tells which
// pack won. An update pack beats a normal one wherever its name sorts, and among update packs the
// higher number wins. A name such as "updatex", with no digit after "update", gets no such
// priority.
TEST_F(MountPacks, UpdatePacksOverrideEarlierCopies) {
  struct Pack {
    std::string file, text;
  };
  struct Case {
    const char* what;
    std::vector<Pack> packs;
    std::string want;
  };
  const Case kCases[] = {
      {"normal then update2", {{"data.kpf", "normal"}, {"update2.kpf", "u2"}}, "u2"},
      {"update2 sorts before the normal pack", {{"update2.kpf", "u2"}, {"zzz.kpf", "normal"}}, "u2"},
      {"update1 and update2", {{"update2.kpf", "u2"}, {"update1.kpf", "u1"}}, "u2"},
      {"normal, update1, update2", {{"a.kpf", "n"}, {"update1.kpf", "u1"}, {"update2.kpf", "u2"}}, "u2"},
      {"update pack in pac, capital letters", {{"data.kpf", "n"}, {"pac/UPDATE3.KPF", "u3"}}, "u3"},
      {"updatex is a normal pack name", {{"updatex.kpf", "x"}}, "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempFolder game;
    files::StartGameFiles(game.path().string());
    // The packs are written in the order of the case, which need not be their name order:
    // "update2.kpf" is written before "update1.kpf" in the third case and must still win.
    for (const auto& p : c.packs) WriteBytes(game.path() / p.file, OnePack("same\\name.txt", p.text));
    ASSERT_EQ(files::MountPacks(), 0);
    EXPECT_EQ(Read("same\\name.txt"), c.want);
    // Packs sharing an entry name across the update rule are not treated as duplicates, so nothing
    // may be reported here. DuplicateOutsideUpdatePacksFailsNamingTheFile covers the case where
    // they are.
    EXPECT_TRUE(Reports().empty());
  }
}

// The two update packs are written first and in falling order, yet take the last two places in
// rising order. Unused numbers leave no gap: slots 1 and 9 become indexes 2 and 3. Among the
// normal packs, the one in the game folder precedes the one in "pac".
TEST_F(MountPacks, UpdateSlotsAreRegisteredLastInSlotOrder) {
  Put("update9.kpf", OnePack("a", "9"));
  Put("update1.kpf", OnePack("b", "1"));
  Put("main.kpf", OnePack("c", "m"));
  Put("pac/extra.kpf", OnePack("d", "e"));
  ASSERT_EQ(files::MountPacks(), 0);
  ASSERT_EQ(files::MountedPackCount(), 4);
  EXPECT_EQ(files::MountedPackPath(0), ".\\main.kpf");
  EXPECT_EQ(files::MountedPackPath(1), ".\\pac\\extra.kpf");
  EXPECT_EQ(files::MountedPackPath(2), ".\\update1.kpf");
  EXPECT_EQ(files::MountedPackPath(3), ".\\update9.kpf");
}

// Of two update packs with the same number, the one the scan meets later
// (the "pac" folder comes after the game folder) takes the slot; the other
// is not mounted at all.
TEST_F(MountPacks, ALaterUpdatePackOfTheSameNumberTakesTheSlot) {
  // The two packs hold different entry names on purpose of the check: if the first were still
  // mounted behind the second, "only_in_top" would be found.
  Put("update2.kpf", OnePack("only_in_top", "top"));
  Put("Pac/Update2.KPF", OnePack("only_in_pac", "pac"));
  ASSERT_EQ(files::MountPacks(), 0);
  ASSERT_EQ(files::MountedPackCount(), 1);
  EXPECT_EQ(files::MountedPackPath(0), ".\\pac\\update2.kpf") << "registered paths are lower case";
  EXPECT_EQ(Read("only_in_pac"), "pac");
  files::FileLookup f;
  EXPECT_EQ(files::FindGameFile("only_in_top", f), 0);
}

// Two ways to get the same name twice without an update pack. Both must fail the mount with -1 and
// leave exactly one report, number 104150 with severity 0.
TEST_F(MountPacks, DuplicateOutsideUpdatePacksFailsNamingTheFile) {
  struct Case {
    const char* what;
    bool two_packs;
  };
  for (const Case& c : {Case{"two normal packs", true}, Case{"twice in one pack", false}}) {
    SCOPED_TRACE(c.what);
    CapturedReports().clear();
    TempFolder game;
    files::StartGameFiles(game.path().string());
    if (c.two_packs) {
      WriteBytes(game.path() / "a.kpf", OnePack("bg\\dup.png", "1"));
      WriteBytes(game.path() / "b.kpf", OnePack("bg\\dup.png", "2"));
    } else {
      PackBuilder b;
      b.Add("bg\\dup.png", BytesOf("1"));
      b.Add("other", BytesOf("x"));
      // The second entry differs from the first only in case. Its hash is set to that of the
      // lower-case name, so both entries carry the same hash and the clash depends on a name
      // comparison that ignores case.
      b.Add("BG\\DUP.PNG", BytesOf("2")).hash = MurmurHash2("bg\\dup.png", 0);
      WriteBytes(game.path() / "a.kpf", b.Build());
    }
    EXPECT_EQ(files::MountPacks(), -1);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].number, 104150);
    EXPECT_EQ(Reports()[0].severity, 0);
    // The name reported is the one of the entry being added, as stored.
    EXPECT_EQ(Reports()[0].args, std::vector<std::string>{c.two_packs ? "bg\\dup.png" : "BG\\DUP.PNG"});
  }
}

// Two different names with the same 32-bit hash (found by a birthday search).
std::pair<std::string, std::string> CollidingNames() {
  std::unordered_map<uint32_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    // emplace leaves an existing entry untouched when the key is taken, so on a repeat the
    // iterator still points to the earlier name and the pair holds two distinct names.
    auto [it, fresh] = seen.emplace(MurmurHash2(name, 0), name);
    if (!fresh) return {it->second, name};
  }
}

// A hash match alone must not count as the same file. If it did, the two entries of a.kpf would be
// refused as duplicates, or the update pack would replace both names instead of just the second
// one.
TEST_F(MountPacks, EqualHashesWithDifferentNamesAreBothKept) {
  auto [first, second] = CollidingNames();
  ASSERT_EQ(MurmurHash2(first, 0), MurmurHash2(second, 0));
  PackBuilder b;
  b.Add(first, BytesOf("first"));
  b.Add(second, BytesOf("second"));
  Put("a.kpf", b.Build());
  Put("update1.kpf", OnePack(second, "updated second"));
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(Read(first), "first");
  EXPECT_EQ(Read(second), "updated second");
  EXPECT_TRUE(Reports().empty());
}

// Covers the lowest accepted version, 234, from both sides, and files that carry the pack
// extension without being packs. A bad version fails the mount with a report, while a foreign file
// is passed over and the mount still returns 0.
TEST_F(MountPacks, VersionsAndForeignFiles) {
  struct Case {
    const char* what;
    // The pack magic is four bytes ending in a zero byte. The cases pass the length 4 explicitly
    // because a std::string made from the bare literal would stop at that zero and hold three
    // bytes.
    std::string magic;
    int32_t version;
    int want_mount;
    // Zero means that no report is expected.
    int want_error;
  };
  const Case kCases[] = {
      {"version 233 refused", std::string("KPF\0", 4), 233, -1, 104120},
      {"version 234 accepted", std::string("KPF\0", 4), 234, 0, 0},
      {"version 555 accepted", std::string("KPF\0", 4), 555, 0, 0},
      {"later version accepted", std::string("KPF\0", 4), 900, 0, 0},
      {"negative version refused", std::string("KPF\0", 4), -5, -1, 104120},
      {"foreign magic skipped silently", "ZIP!", 555, 0, 0},
      {"magic without its zero byte", "KPFX", 555, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CapturedReports().clear();
    TempFolder game;
    files::StartGameFiles(game.path().string());
    PackBuilder b;
    b.Magic(c.magic).Version(c.version);
    b.Add("v.txt", BytesOf("v"));
    WriteBytes(game.path() / "pack.kpf", b.Build());
    EXPECT_EQ(files::MountPacks(), c.want_mount);
    if (c.want_error) {
      ASSERT_EQ(Reports().size(), 1u);
      EXPECT_EQ(Reports()[0].number, c.want_error);
      EXPECT_EQ(Reports()[0].args, std::vector<std::string>{".\\pack.kpf"});
    } else {
      EXPECT_TRUE(Reports().empty());
      // A skipped file and an accepted pack both give a mount result of 0, so the mounted count is
      // what tells them apart.
      bool is_pack = c.magic == std::string("KPF\0", 4);
      EXPECT_EQ(files::MountedPackCount(), is_pack ? 1 : 0);
    }
  }
  // A short file named like a pack is not a pack either.
  CapturedReports().clear();
  // The loop left the file system pointing at the folder of its last case, so it has to be started
  // again on the fixture's own folder.
  files::StartGameFiles(game_.path().string());
  // Two bytes are fewer than the magic itself needs, so the check must cope with a read that comes
  // up short.
  Put("tiny.kpf", BytesOf("KP"));
  EXPECT_EQ(files::MountPacks(), 0);
  EXPECT_TRUE(Reports().empty());
}

// The names that must be left out each test one limit of the scan: a "pac" inside "pac", an
// unrelated folder, a folder whose name merely begins with "pac", and a file where ".kpf" is not
// the end of the name. Capital letters in the folder or the extension make no difference.
TEST_F(MountPacks, ScansTheGameFolderAndItsPacFolderOnly) {
  Put("top.kpf", OnePack("top", "t"));
  Put("PAC/in_pac.KPF", OnePack("in_pac", "p"));
  Put("PAC/pac/deeper.kpf", OnePack("deeper", "d"));
  Put("other/elsewhere.kpf", OnePack("elsewhere", "e"));
  Put("pac2/near.kpf", OnePack("near", "n"));
  Put("a.kpf.bak", OnePack("bak", "b"));
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(Read("top"), "t");
  EXPECT_EQ(Read("in_pac"), "p");
  EXPECT_EQ(files::MountedPackCount(), 2);
  CapturedReports().clear();
  for (const char* absent : {"deeper", "elsewhere", "near", "bak"}) {
    files::FileLookup f;
    EXPECT_EQ(files::FindGameFile(absent, f), 0) << absent;
  }
}

// The flag depends on one particular entry name, not on a pack having something under "kvbin", and
// the letter case of the stored name does not matter.
TEST_F(MountPacks, ConfigInPackFollowsTheConfigurationEntry) {
  Put("a.kpf", OnePack("kvbin\\other.kbn", "o"));
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_FALSE(files::ConfigInPack());

  // The first pack stays in the folder, so the second mount takes both. The flag must become true
  // although just one of them holds the configuration entry.
  files::StartGameFiles(game_.path().string());
  Put("b.kpf", OnePack("KVBIN\\KVCFG.KBN", "c"));
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_TRUE(files::ConfigInPack());
  EXPECT_FALSE(files::AppendedPackMode());
}

// With no pack mounted, Read still has to reach a loose file on disk, whatever the case of the
// name, and a file registered in memory.
TEST_F(MountPacks, WithoutPacksLookupsFallThrough) {
  Put("loose.txt", BytesOf("l"));
  // The buffer is passed by pointer and length, so it is kept in a local that lives until the last
  // Read.
  Bytes m = BytesOf("m");
  files::RegisterCompilerMemoryFile("kvbin\\kvc.kbn", m.data(), m.size());
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(files::MountedPackCount(), 0);
  EXPECT_EQ(Read("LOOSE.TXT"), "l");
  EXPECT_EQ(Read("kvbin\\kvc.kbn"), "m");
}

// The limits hold exactly: 100 packs and 200,000 entries in all are taken.
// Only the count fields are written, so a mount whose counts pass the limit
// gets as far as reading the tables and fails there (901040), while one that
// exceeds it fails at registration (104140).
TEST_F(MountPacks, LimitsAreInclusive) {
  struct Case {
    const char* what;
    uint32_t first, second;
    int want_error;
  };
  const Case kCases[] = {
      {"200000 in two packs", 150000, 50000, 901040},
      {"200001 in two packs", 150000, 50001, 104140},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CapturedReports().clear();
    TempFolder game;
    files::StartGameFiles(game.path().string());
    PackBuilder a, b;
    // The packs claim entries they do not contain. 150000 + 50000 is exactly the limit, so the
    // mount goes on to the tables and fails at a.kpf; with 50001 the sum is 200001 and the limit
    // stops it first.
    a.CountField(c.first);
    b.CountField(c.second);
    WriteBytes(game.path() / "a.kpf", a.Build());
    WriteBytes(game.path() / "b.kpf", b.Build());
    EXPECT_EQ(files::MountPacks(), -1);
    Reported r = OnlyReport();
    EXPECT_EQ(r.number, c.want_error);
    EXPECT_EQ(r.severity, 1);
    // The argument depends on the error: the limit itself when it is exceeded, the path of the
    // pack when a table cannot be read.
    EXPECT_EQ(r.args, std::vector<std::string>{c.want_error == 104140 ? "200000" : ".\\a.kpf"});
  }

  CapturedReports().clear();
  files::StartGameFiles(game_.path().string());
  Bytes empty = PackBuilder().Build();
  // Starting at 1000 keeps the numbers at four digits, so the names are distinct and sort in
  // counting order, from p1000.kpf to p1099.kpf. A pack without entries still takes one of the
  // places.
  for (int i = 0; i < files::kMaxPacks; ++i) Put("p" + std::to_string(1000 + i) + ".kpf", empty);
  EXPECT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(files::MountedPackCount(), 100);
  EXPECT_TRUE(Reports().empty());
}

// Goes one past each limit separately: a single pack claiming 200,001 entries, then 101 empty
// packs. Each error carries its limit as text.
TEST_F(MountPacks, TooManyEntriesAndTooManyPacks) {
  PackBuilder big;
  big.CountField(files::kMaxEntries + 1);  // only the count is read before the limit applies
  Put("big.kpf", big.Build());
  EXPECT_EQ(files::MountPacks(), -1);
  Reported r = OnlyReport();
  EXPECT_EQ(r.number, 104140);
  EXPECT_EQ(r.args, std::vector<std::string>{"200000"});

  CapturedReports().clear();
  TempFolder game;
  files::StartGameFiles(game.path().string());
  PackBuilder empty;
  Bytes bytes = empty.Build();
  for (int i = 0; i < files::kMaxPacks + 1; ++i) WriteBytes(game.path() / ("p" + std::to_string(1000 + i) + ".kpf"), bytes);
  EXPECT_EQ(files::MountPacks(), -1);
  r = OnlyReport();
  EXPECT_EQ(r.number, 104130);
  EXPECT_EQ(r.args, std::vector<std::string>{"100"});
}

TEST_F(MountPacks, AFailingUpdatePackIsLeftOut) {
  Put("data.kpf", OnePack("x", "normal"));
  PackBuilder old;
  old.Version(100);
  old.Add("x", BytesOf("old update"));
  Put("update1.kpf", old.Build());
  EXPECT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(OnlyReport().number, 104120);
  EXPECT_EQ(files::MountedPackCount(), 1);
  CapturedReports().clear();
  EXPECT_EQ(Read("x"), "normal");
}

// A pack that cannot be opened (here a link to nothing) fails the mount with
// 901040 naming it; as an update pack it is reported and left out.
TEST_F(MountPacks, APackThatCannotBeOpened) {
  struct Case {
    const char* file;
    int want_mount;
    int32_t want_packs;
  };
  for (const Case& c : {Case{"broken.kpf", -1, 0}, Case{"update4.kpf", 0, 1}}) {
    SCOPED_TRACE(c.file);
    CapturedReports().clear();
    TempFolder game;
    files::StartGameFiles(game.path().string());
    WriteBytes(game.path() / "data.kpf", OnePack("x", "x"));
    // The link appears in the folder listing under a pack name, but opening it fails because its
    // target does not exist.
    fs::create_symlink(game.path() / "nowhere", game.path() / c.file);
    EXPECT_EQ(files::MountPacks(), c.want_mount);
    Reported r = OnlyReport();
    EXPECT_EQ(r.number, 901040);
    EXPECT_EQ(r.severity, 1);
    EXPECT_EQ(r.args, std::vector<std::string>{std::string(".\\") + c.file});
    // After a failed mount no pack stays registered, even though data.kpf is good; with the broken
    // update pack, data.kpf remains as the one mounted pack.
    EXPECT_EQ(files::MountedPackCount(), c.want_packs);
  }
}

// Tables that do not fit the file are refused as unreadable packs, and no
// byte outside the pack is read (the sanitizer build checks the latter).
TEST_F(MountPacks, TablesThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*shape)(PackBuilder&);
  };
  // The pack being damaged has one entry with a seven-byte name. The first size, 0x7FFFFFF0, lies
  // 16 below 2^31, so adding it to an offset in signed 32-bit arithmetic could overflow and slip
  // past a bounds check.
  const Case kCases[] = {
      {"table size beyond the file", [](PackBuilder& b) { b.TableSizeField(0x7FFFFFF0); }},
      {"count larger than the table holds", [](PackBuilder& b) { b.CountField(3); }},
      {"name length beyond the table", [](PackBuilder& b) { b.Entry(0).length_byte = files::EncodeNameLength(200); }},
      {"table size cut inside a record", [](PackBuilder& b) { b.TableSizeField(20); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CapturedReports().clear();
    TempFolder game;
    files::StartGameFiles(game.path().string());
    PackBuilder b;
    b.Add("abc.txt", BytesOf("abc"));
    // The damage is done after Add because one of the cases edits entry 0, which must exist by
    // then.
    c.shape(b);
    WriteBytes(game.path() / "bad.kpf", b.Build());
    EXPECT_EQ(files::MountPacks(), -1);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].number, 901040);
    EXPECT_EQ(Reports()[0].args, std::vector<std::string>{".\\bad.kpf"});
  }
}

// 251 letters and the extension make 255, the largest number one byte can hold. The short entry
// added afterwards shows that the table is still walked correctly past a record of that length.
TEST_F(MountPacks, LongestNameIsFound) {
  std::string name(251, 'n');
  name += ".txt";
  ASSERT_EQ(name.size(), 255u);
  PackBuilder b;
  b.Add(name, BytesOf("long"));
  b.Add("short", BytesOf("s"));
  Put("long.kpf", b.Build());
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(Read(name), "long");
  EXPECT_EQ(Read("short"), "s");
  files::FileLookup f;
  // A name of 256 bytes would match the stored one if it were cut to 255, so it must not be found.
  EXPECT_EQ(files::FindGameFile(name + "x", f), 0);
}

TEST_F(MountPacks, LookupsIgnoreCaseAndKeepDoubleByteCharacters) {
  PackBuilder b;
  // In Shift-JIS the second byte of the first character is 0x5C, the code of a backslash, and that
  // of the second character is 0x41, the code of "A". Treating bytes singly would see a folder
  // separator in the one and lower the other to 0x61, which makes a different character.
  b.Add("\x95\x5C\\\x83\x41.png", BytesOf("kana"));  // "表\ア.png"
  Put("a.kpf", b.Build());
  ASSERT_EQ(files::MountPacks(), 0);
  // The slash and the capital extension are normalised, while the two double-byte characters have
  // to come through unchanged.
  EXPECT_EQ(Read("\x95\x5C/\x83\x41.PNG"), "kana");
  // A name stored in capitals (hash of its normalised form) is found: the
  // final comparison ignores case.
  {
    files::StartGameFiles(game_.path().string());
    PackBuilder upper;
    upper.Add("Text\\Upper.TXT", BytesOf("upper")).hash = MurmurHash2("text\\upper.txt", 0);
    Put("a.kpf", upper.Build());
    ASSERT_EQ(files::MountPacks(), 0);
    EXPECT_EQ(Read("TEXT/upper.txt"), "upper");
  }
  CapturedReports().clear();
  files::FileLookup f;
  EXPECT_EQ(files::FindGameFile(files::NormaliseGameFileName("\x95\x5C/\x83\x61.PNG"), f), 0);
}

}  // namespace
}  // namespace kavro::test
