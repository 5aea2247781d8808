// Loading pack entries: stored and zlib data, block repair, inflate results,
// entries that point outside their pack, and the pack appended to an executable.
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/hash.h"
#include "files/block_repair.h"
#include "files/pack_format.h"
#include "files_fixture.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

using PackLoad = GameFilesTest;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Damages the stored bytes of entry 0 in the given blocks (one byte run each).
void Damage(Bytes& pack, const PackBuilder& b, size_t entry, const std::vector<size_t>& blocks) {
  for (size_t k : blocks) {
    // Different places and patterns per block, so two damages never cancel in the parity.
    size_t at = b.StoredOffset(entry) + k * 1024 + 1 + (k % 2);
    ASSERT_LE(at + 3, b.StoredOffset(entry) + b.StoredLength(entry)) << "block " << k << " is outside the entry";
    for (size_t i = 0; i < 3; ++i) pack[at + i] ^= static_cast<uint8_t>(0x5A + i + 7 * k);
  }
}

TEST_F(PackLoad, BlockRepair) {
  struct Case {
    const char* what;
    uint8_t storage;
    size_t size;
    std::vector<size_t> damaged;
    bool repair_record;
    bool loads;
  };
  const Case kCases[] = {
      {"stored, intact", kStoredEntry, 5000, {}, true, true},
      {"stored, one damaged block", kStoredEntry, 5000, {2}, true, true},
      {"stored, damaged first block", kStoredEntry, 5000, {0}, true, true},
      {"stored, damaged short last block", kStoredEntry, 4100, {4}, true, true},
      {"stored, two damaged blocks", kStoredEntry, 5000, {1, 3}, true, false},
      {"stored, one damaged block, P = 0", kStoredEntry, 5000, {2}, false, false},
      {"zlib, one damaged block of the stream", kZlibEntry, 60000, {1}, true, true},
      {"zlib, two damaged blocks of the stream", kZlibEntry, 60000, {0, 2}, true, false},
      {"zlib, damaged stream, P = 0", kZlibEntry, 60000, {1}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CapturedReports().clear();
    TempFolder game;
    files::StartGameFiles(game.path().string());
    // Random bytes stay incompressible; the zlib cases use text so the stream is smaller.
    Bytes data = c.storage == kZlibEntry ? Bytes() : RandomBytes(c.size, 7);
    for (size_t i = 0; data.size() < c.size; ++i) {
      std::string line = "line " + std::to_string(i * 7919 % 10007) + " of the test text\n";
      data.insert(data.end(), line.begin(), line.end());
    }
    data.resize(c.size);
    PackBuilder b;
    b.Add("kvbin\\data.bin", data, c.storage).repair = c.repair_record;
    b.Add("after.txt", BytesOf("after"));
    Bytes pack = b.Build();
    if (c.storage == kZlibEntry) {
      ASSERT_GE(b.StoredLength(0), 3 * 1024u);
    }
    Damage(pack, b, 0, c.damaged);
    WriteBytes(game.path() / "data.kpf", pack);
    ASSERT_EQ(files::MountPacks(), 0);
    files::FileLookup f;
    std::string got = Read("kvbin\\data.bin", &f);
    if (c.loads) {
      EXPECT_EQ(got, Text(data));
      EXPECT_TRUE(Reports().empty());
    } else {
      EXPECT_EQ(got, "<-2>");
      EXPECT_EQ(f.data, nullptr);
      Reported r = OnlyReport();
      EXPECT_EQ(r.number, 104100);
      EXPECT_EQ(r.severity, 1);
      EXPECT_EQ(r.args, (std::vector<std::string>{".\\data.kpf", "kvbin\\data.bin"}));
    }
    // The neighbour entry is untouched either way.
    CapturedReports().clear();
    EXPECT_EQ(Read("after.txt"), "after");
  }
}

TEST(BlockRepairRecord, WrittenRecordMatchesTheLayoutAndRepairs) {
  Bytes data = RandomBytes(2500, 3);
  Bytes record = files::BuildRepairRecord(data.data(), data.size());
  ASSERT_EQ(record.size(), files::RepairRecordSize(data.size()));
  ASSERT_EQ(record.size(), 4 + 4 + 2 * 3 + 1024u);
  EXPECT_EQ(ReadLE32(record.data()), 1024u);
  EXPECT_EQ(ReadLE32(record.data() + 4), 3u);
  EXPECT_EQ(ReadLE16(record.data() + 8 + 2 * 2), Crc32(data.data() + 2048, 452) & 0xFFFF);
  EXPECT_EQ(record[8 + 6 + 5], data[5] ^ data[1024 + 5] ^ data[2048 + 5]);
  EXPECT_EQ(record[8 + 6 + 1000], data[1000] ^ data[2024]) << "the short last block counts as zero-padded";

  uint32_t sum = MurmurHash2(data.data(), data.size(), 0);
  Bytes damaged = data;
  for (size_t i = 2048; i < 2500; ++i) damaged[i] = 0;  // the whole short last block
  EXPECT_EQ(files::VerifyAndRepair(damaged.data(), damaged.size(), sum, record.data(), record.size()), 1);
  EXPECT_EQ(damaged, data);
  EXPECT_EQ(files::VerifyAndRepair(damaged.data(), damaged.size(), sum, record.data(), record.size()), 0);
  // A record that is cut short or counts other blocks is not used.
  damaged[3] ^= 1;
  EXPECT_EQ(files::VerifyAndRepair(damaged.data(), damaged.size(), sum, record.data(), record.size() - 1), -1);
  // Damage in the short last block and in an earlier block at a position the
  // last block does not have: nothing behind the n bytes may be touched (the
  // buffer has exactly n bytes, so the sanitizer build sees any access).
  std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size()]);
  std::copy(data.begin(), data.end(), exact.get());
  exact[2048 + 3] ^= 1;
  exact[1024 + 700] ^= 2;
  EXPECT_EQ(files::VerifyAndRepair(exact.get(), data.size(), sum, record.data(), record.size()), -1);
  Bytes wrong_count = record;
  WriteLE32(wrong_count.data() + 4, 2);
  EXPECT_EQ(files::VerifyAndRepair(damaged.data(), damaged.size(), sum, wrong_count.data(), wrong_count.size()), -1);
}

TEST_F(PackLoad, InflateResults) {
  Bytes data = BytesOf(std::string(5000, 'z') + "tail");
  Bytes stream = ZlibCompress(data);
  struct Case {
    const char* what;
    void (*shape)(PackBuilderEntry&, const Bytes& stream);
    int want_rc;
    int want_error;
  };
  const Case kCases[] = {
      {"size field one short", [](PackBuilderEntry& e, const Bytes&) { e.size = static_cast<uint32_t>(e.data.size() - 1); },
       -2, 900040},
      {"size field far too small", [](PackBuilderEntry& e, const Bytes&) { e.size = 10; }, -2, 900040},
      {"size field larger than the stream gives", [](PackBuilderEntry& e, const Bytes&) { e.size = static_cast<uint32_t>(e.data.size() + 1); },
       -2, 104100},
      {"size field beyond what any stream of this length gives",
       [](PackBuilderEntry& e, const Bytes&) { e.size = 0xF0000000u; }, -2, 104100},
      {"truncated stream, checksum of the truncated bytes",
       [](PackBuilderEntry& e, const Bytes& s) {
         e.stored = Bytes(s.begin(), s.begin() + s.size() / 2);
         e.checksum = std::nullopt;
       },
       -2, 104100},
      {"not a zlib stream", [](PackBuilderEntry& e, const Bytes&) { e.stored = BytesOf("garbage garbage"); }, -2, 104100},
      {"storage value 2", [](PackBuilderEntry& e, const Bytes&) { e.storage = 2; }, -3, 901040},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CapturedReports().clear();
    TempFolder game;
    files::StartGameFiles(game.path().string());
    PackBuilder b;
    PackBuilderEntry& e = b.Add("ev\\big.txt", data);
    c.shape(e, stream);
    WriteBytes(game.path() / "p.kpf", b.Build());
    ASSERT_EQ(files::MountPacks(), 0);
    files::FileLookup f;
    EXPECT_EQ(Read("ev\\big.txt", &f), "<" + std::to_string(c.want_rc) + ">");
    EXPECT_EQ(f.data, nullptr);
    Reported r = OnlyReport();
    EXPECT_EQ(r.number, c.want_error);
    EXPECT_EQ(r.severity, 1);
    if (c.want_error == 104100) {
      EXPECT_EQ(r.args, (std::vector<std::string>{".\\p.kpf", "ev\\big.txt"}));
    }
    if (c.want_error == 900040) {
      EXPECT_EQ(r.args, std::vector<std::string>{"ev\\big.txt"});
    }
    if (c.want_error == 901040) {
      EXPECT_EQ(r.args, std::vector<std::string>{".\\p.kpf"});
    }
  }
}

TEST_F(PackLoad, DataOutsideThePackIsCorruptNotRead) {
  struct Case {
    const char* what;
    void (*shape)(PackBuilderEntry&);
  };
  const Case kCases[] = {
      {"offset beyond the end", [](PackBuilderEntry& e) { e.data_offset = 1u << 30; }},
      {"offset near 2^64", [](PackBuilderEntry& e) { e.data_offset = ~uint64_t{0} - 4; }},
      {"stored size beyond the end", [](PackBuilderEntry& e) { e.stored_size = 1u << 20; }},
      {"stored entry larger than the file", [](PackBuilderEntry& e) {
         e.storage = kStoredEntry;
         e.stored = e.data;
         e.size = 1u << 24;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CapturedReports().clear();
    TempFolder game;
    files::StartGameFiles(game.path().string());
    PackBuilder b;
    c.shape(b.Add("x.bin", RandomBytes(300, 1)));
    WriteBytes(game.path() / "p.kpf", b.Build());
    ASSERT_EQ(files::MountPacks(), 0);
    EXPECT_EQ(Read("x.bin"), "<-2>");
    EXPECT_EQ(OnlyReport().number, 104100);
  }
}

TEST_F(PackLoad, EmptyAndZlibEntriesRoundTrip) {
  PackBuilder b;
  b.Add("empty.txt", {}, kStoredEntry);
  b.Add("emptyz.txt", {}, kZlibEntry);
  Bytes big = RandomBytes(300000, 9);
  b.Add("random.bin", big, kZlibEntry);
  Put("p.kpf", b.Build());
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(Read("empty.txt"), "");
  EXPECT_EQ(Read("emptyz.txt"), "");
  EXPECT_EQ(Read("random.bin"), Text(big));
  EXPECT_TRUE(Reports().empty());
}

// A pack that has gone since the mount: the entry is still found (the
// tables are kept from the mount), and its load reports 901040 with the
// pack's path and gives -3.
TEST_F(PackLoad, PackGoneSinceTheMountReports901040) {
  PackBuilder b;
  b.Add("a.txt", BytesOf("a"));
  Put("pac/Gone.kpf", b.Build());
  ASSERT_EQ(files::MountPacks(), 0);
  fs::remove(game_.path() / "pac/Gone.kpf");
  files::FileLookup f;
  EXPECT_EQ(Read("a.txt", &f), "<-3>");
  EXPECT_EQ(f.source, files::kSourcePack);
  EXPECT_EQ(f.data, nullptr);
  Reported r = OnlyReport();
  EXPECT_EQ(r.number, 901040);
  EXPECT_EQ(r.severity, 1);
  EXPECT_EQ(r.args, std::vector<std::string>{".\\pac\\gone.kpf"});
}

// A zlib stream that decodes is taken as it is: its checksum is consulted
// only when the stream fails, so a wrong checksum field costs nothing.
TEST_F(PackLoad, IntactStreamLoadsWhateverItsChecksumSays) {
  Bytes text = BytesOf(std::string(4000, 'k') + "end");
  PackBuilder b;
  b.Add("wrong_sum.txt", text, kZlibEntry).checksum = 0x12345678u;
  b.Add("wrong_sum_no_repair.txt", text, kZlibEntry).checksum = 0x9ABCDEF0u;
  b.Entry(1).repair = false;
  Put("p.kpf", b.Build());
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(Read("wrong_sum.txt"), Text(text));
  EXPECT_EQ(Read("wrong_sum_no_repair.txt"), Text(text));
  EXPECT_TRUE(Reports().empty());
}

TEST(Inflate, ResultCodes) {
  Bytes data = BytesOf(std::string(3000, 'q'));
  Bytes stream = ZlibCompress(data);
  Bytes out(4000);
  size_t n = out.size();
  EXPECT_EQ(files::InflateZlib(stream.data(), stream.size(), out.data(), &n), files::kInflateOk);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), data);
  n = 2999;
  EXPECT_EQ(files::InflateZlib(stream.data(), stream.size(), out.data(), &n), files::kInflateBufError);
  n = out.size();
  EXPECT_EQ(files::InflateZlib(stream.data(), stream.size() - 3, out.data(), &n), files::kInflateDataError);
  Bytes bad = stream;
  bad[bad.size() - 1] ^= 1;  // Adler-32
  n = out.size();
  EXPECT_EQ(files::InflateZlib(bad.data(), bad.size(), out.data(), &n), files::kInflateDataError);
}

// The appended layout written by hand: the executable as built, "KVER", the
// offset R of the pack, the mode word, padding up to R, the pack.
Bytes AppendPack(const Bytes& exe, const Bytes& pack, uint32_t r, uint32_t mode) {
  Bytes out = exe;
  out.insert(out.end(), {'K', 'V', 'E', 'R'});
  AppendLE32(out, r);
  AppendLE32(out, mode);
  out.resize(exe.size() + r, 0);
  out.insert(out.end(), pack.begin(), pack.end());
  return out;
}

TEST_F(PackLoad, AppendedPackInACopyOfThisExecutable) {
  Bytes exe = ReadBytes("/proc/self/exe");
  ASSERT_GT(exe.size(), 1000u);
  PackBuilder b;
  b.Add("kvbin\\kvcfg.kbn", BytesOf("config"));
  b.Add("bg\\x.png", RandomBytes(5000, 4), kStoredEntry);
  Bytes pack = b.Build();
  // Damage one block of the stored entry: repair works relative to the base too.
  pack[b.StoredOffset(1) + 1030] ^= 0xFF;
  fs::path copy = game_.path() / "game.bin";
  WriteBytes(copy, AppendPack(exe, pack, 20, 1));

  // The plain executable carries nothing.
  ASSERT_EQ(files::PrepareAppendedPack(), 0);
  EXPECT_FALSE(files::AppendedPackMode());

  ASSERT_EQ(files::PrepareAppendedPack(copy.string()), 0);
  EXPECT_TRUE(files::AppendedPackMode());
  EXPECT_TRUE(files::ConfigInPack());
  EXPECT_EQ(files::AppendedPackModeWord(), 1u);
  Put("ignored.kpf", BytesOf("not even a pack"));  // no folder scan in appended mode
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_EQ(files::MountedPackCount(), 1);
  EXPECT_EQ(Read("kvbin\\kvcfg.kbn"), "config");
  EXPECT_EQ(Read("bg\\x.png"), Text(RandomBytes(5000, 4)));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(PackLoad, AppendedBlockWithoutItsMagicIsNoPack) {
  Bytes exe = ReadBytes("/proc/self/exe");
  Bytes out = AppendPack(exe, PackBuilder().Build(), 16, 0);
  out[exe.size()] = 'X';
  fs::path copy = game_.path() / "game.bin";
  WriteBytes(copy, out);
  ASSERT_EQ(files::PrepareAppendedPack(copy.string()), 0);
  EXPECT_FALSE(files::AppendedPackMode());
  // Not an executable at all.
  Put("text.bin", BytesOf("KVER just text"));
  ASSERT_EQ(files::PrepareAppendedPack((game_.path() / "text.bin").string()), 0);
  EXPECT_FALSE(files::AppendedPackMode());
}

}  // namespace
}  // namespace kavro::test
