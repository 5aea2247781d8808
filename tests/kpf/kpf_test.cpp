// The pack tool, run in-process: written bytes against the layout, round
// trips through the tool and through the engine's reader, verify and repair,
// appended packs, update packs and the command lines.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <sstream>

#include "common/cp932.h"
#include "common/hash.h"
#include "common/report.h"
#include "files/game_files.h"
#include "files/pack_format.h"
#include "files/pack_writer.h"
#include "kpf_commands.h"
#include "support/pack_builder.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Result of one command. In these tests 0 means success, 1 that some entries were damaged or not
// extracted, and 2 that the command line or an input was refused.
struct ToolRun {
  int rc;
  std::string out, err;
};

// Calls the tool as a function with string streams in place of the standard ones. The arguments
// start with the command, without a program name.
ToolRun Kpf(std::vector<std::string> args) {
  std::ostringstream out, err;
  int rc = kpf::RunKpf(args, out, err);
  return {rc, out.str(), err.str()};
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds the expected pack by hand and compares the whole file, so an extra or missing byte
// anywhere fails. Level 0 keeps the data uncompressed and its bytes predictable.
TEST(Kpf, WrittenBytesFollowTheLayout) {
  TempFolder tmp;
  WriteBytes(tmp.path() / "in/A.txt", BytesOf("hello"));
  fs::path pack = tmp.path() / "p.kpf";
  ASSERT_EQ(Kpf({"create", "--level", "0", pack.string(), (tmp.path() / "in").string()}).rc, 0);
  Bytes b = ReadBytes(pack);
  // Header: magic, version 555, one entry, a table of 27 + 5 bytes, 16 reserved bytes.
  Bytes want = {'K', 'P', 'F', 0};
  AppendLE32(want, 555);
  AppendLE32(want, 1);
  // The 27 fixed bytes are hash 4, name length 1, type 1, storage 1, two sizes of 4, offset 8 and
  // checksum 4. The name adds 5.
  AppendLE32(want, 32);
  want.resize(32, 0);
  // Record: hash of the normalised name, coded length and name, type, storage, sizes, offset, checksum.
  AppendLE32(want, MurmurHash2("a.txt", 0));
  // The length is not stored directly: it selects a table entry, and the complement of that entry
  // is written.
  want.push_back(static_cast<uint8_t>(255 - files::kNameLengthTable[5]));
  // Each name byte is XORed with the key and inverted. The cast drops the high bits that the
  // promotion to int adds.
  for (char c : std::string("a.txt")) want.push_back(static_cast<uint8_t>(~(c ^ files::kNameKey)));
  want.push_back(0);  // type: other
  want.push_back(0);  // stored
  AppendLE32(want, 5);
  // The second size stays 0 for this stored entry.
  AppendLE32(want, 0);
  // The data starts right after the 32-byte header and the 32-byte table, hence 64.
  AppendLE64(want, 64);
  AppendLE32(want, MurmurHash2("hello", 0));
  // Data, then the repair record: P = 1024, B = 1, the CRC's low half, the parity.
  for (char c : std::string("hello")) want.push_back(static_cast<uint8_t>(c));
  AppendLE32(want, 1024);
  AppendLE32(want, 1);
  AppendLE16(want, static_cast<uint16_t>(Crc32("hello", 5) & 0xFFFF));
  // With a single block the parity is that block itself, filled up with zeros: "hello" and 1019
  // zero bytes.
  Bytes parity(1024, 0);
  std::copy_n("hello", 5, parity.begin());
  want.insert(want.end(), parity.begin(), parity.end());
  EXPECT_EQ(b, want);
}

// A folder with nested, empty, compressible, incompressible and Japanese-named files.
std::vector<std::pair<std::string, Bytes>> SampleFiles() {
  std::string text;
  // The number repeats after 97 lines, so this text compresses well, unlike the random files.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  // Setup and checks call this function separately, so it must return the same bytes on every
  // call. In code page 932 the second byte of the first Japanese character equals a backslash, so
  // code that splits names byte by byte would cut it in two.
  return {
      {"kvbin/kvcfg.kbn", BytesOf("config")},
      {"bg/forest.png", RandomBytes(200000, 1)},
      {"text/long.txt", BytesOf(text)},
      {"se/empty.wav", {}},
      {"\xE8\xA1\xA8/\xE3\x82\xA2.ogg", RandomBytes(3000, 2)},  // 表/ア.ogg
      {"deep/a/b/c/d.bin", RandomBytes(1500, 3)},
  };
}

// Gives each test its own temporary folder with the sample files under "in".
class KpfRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, bytes] : SampleFiles()) WriteBytes(tmp_.path() / "in" / name, bytes);
  }
  TempFolder tmp_;
};

TEST_F(KpfRoundTrip, CreateListExtract) {
  fs::path pack = tmp_.path() / "data.kpf";
  ToolRun c = Kpf({"create", "--jobs", "3", pack.string(), (tmp_.path() / "in").string()});
  ASSERT_EQ(c.rc, 0) << c.err;
  ToolRun l = Kpf({"list", pack.string()});
  ASSERT_EQ(l.rc, 0) << l.err;
  EXPECT_NE(l.out.find("6 entries"), std::string::npos) << l.out;
  // Random bytes do not shrink, so the file is stored and both sizes are equal. The pack shows
  // backslashes where the disk path had slashes.
  EXPECT_NE(l.out.find(" 2 stored     200000     200000  bg\\forest.png"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("zlib"), std::string::npos);
  EXPECT_NE(l.out.find("\xE8\xA1\xA8\\\xE3\x82\xA2.ogg"), std::string::npos) << "names are shown in UTF-8";

  ToolRun x = Kpf({"extract", pack.string(), (tmp_.path() / "out").string()});
  ASSERT_EQ(x.rc, 0) << x.err;
  size_t seen = 0;
  for (const auto& [name, bytes] : SampleFiles()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadBytes(tmp_.path() / "out" / name), bytes);
    ++seen;
  }
  size_t extracted = 0;
  // Comparing the known files would not notice extra ones. The count does, and it also proves that
  // the empty file was really created.
  for (auto& e : fs::recursive_directory_iterator(tmp_.path() / "out")) extracted += e.is_regular_file();
  EXPECT_EQ(extracted, seen);
}

// Mounts a main pack and an update pack that share one name, and expects the update's content for
// that name and the main pack's for all others.
TEST_F(KpfRoundTrip, EngineReadsWhatKpfWrites) {
  ASSERT_EQ(Kpf({"create", (tmp_.path() / "game/data.kpf").string(), (tmp_.path() / "in").string()}).rc, 0);
  fs::create_directories(tmp_.path() / "game/pac");
  WriteBytes(tmp_.path() / "upd/text/long.txt", BytesOf("updated"));
  ASSERT_EQ(Kpf({"create", (tmp_.path() / "game/pac/update4.kpf").string(), (tmp_.path() / "upd").string()}).rc, 0);
  // The game folder has to be set before the packs are mounted, since they are looked for beneath
  // it.
  files::StartGameFiles((tmp_.path() / "game").string());
  ASSERT_EQ(files::MountPacks(), 0);
  EXPECT_TRUE(files::ConfigInPack());
  for (const auto& [name, bytes] : SampleFiles()) {
    SCOPED_TRACE(name);
    // The sample names are UTF-8, while the engine looks files up in code page 932.
    std::string game_name = Utf8ToCp932(name);
    files::FileLookup f;
    ASSERT_EQ(files::ReadGameFile(game_name, f), 0);
    EXPECT_EQ(f.source, files::kSourcePack);
    EXPECT_EQ(f.type, files::FileTypeFromName(game_name));
    // The reader hands over a malloc buffer that the caller must free, so the bytes are copied
    // first.
    std::string got(reinterpret_cast<char*>(f.data), f.size);
    std::free(f.data);
    EXPECT_EQ(got, name == "text/long.txt" ? "updated" : Text(bytes));
  }
  // The file layer keeps its state outside the test, so it is shut down before another test starts
  // it with a different folder.
  files::StopGameFiles();
}

TEST(Kpf, LargeFileCompressedInPiecesIsOneValidStream) {
  TempFolder tmp;
  Bytes big;
  // Adds whole lines until the data is a little over 9 MiB, at least 9449529 bytes.
  for (int i = 0; big.size() < 9u * 1024 * 1024 + 12345; ++i) {
    // The unsigned product wraps around, which is well defined, and scatters the numbers while
    // keeping them the same on every run.
    std::string line = "entry " + std::to_string(i * 2654435761u % 1000003) + " of a large movie-sized file\n";
    big.insert(big.end(), line.begin(), line.end());
  }
  WriteBytes(tmp.path() / "in/mv/large.bin", big);
  fs::path pack = tmp.path() / "game/p.kpf";
  ASSERT_EQ(Kpf({"create", "--jobs", "4", pack.string(), (tmp.path() / "in").string()}).rc, 0);

  files::PackDirectory dir;
  std::string error;
  ASSERT_TRUE(files::ReadPackDirectory(pack.string(), dir, &error)) << error;
  ASSERT_EQ(dir.records.size(), 1u);
  const files::PackRecord& r = dir.records[0];
  EXPECT_EQ(r.storage, files::kZlib);
  EXPECT_LT(r.stored_size, big.size() / 2);
  // zlib itself, not only the engine's inflate, accepts the joined stream.
  Bytes file = ReadBytes(pack);
  Bytes out(big.size());
  // Holds the buffer's capacity on entry to uncompress and the number of bytes written afterwards.
  uLongf n = out.size();
  // Z_OK needs a complete stream whose closing checksum matches, so the pieces must form one
  // stream with a checksum over all the data.
  ASSERT_EQ(uncompress(out.data(), &n, file.data() + r.data_offset, r.stored_size), Z_OK);
  EXPECT_EQ(n, big.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of bytes.
  EXPECT_TRUE(out == big);

  files::StartGameFiles((tmp.path() / "game").string());
  ASSERT_EQ(files::MountPacks(), 0);
  uint8_t* d = nullptr;
  int32_t len = 0;
  ASSERT_EQ(files::ReadGameFile("mv\\large.bin", &d, &len), 0);
  EXPECT_TRUE(Bytes(d, d + len) == big);
  std::free(d);
  files::StopGameFiles();
}

// The repair record can rebuild one block per file. The test damages one block, then two blocks of
// the same file, and watches the exit status and what is left on disk.
TEST(Kpf, VerifyRepairsOneDamagedBlockAndRejectsTwo) {
  TempFolder tmp;
  // 6000 bytes make five blocks of 1024 and a last one of 880, numbered 0 to 5.
  Bytes data = RandomBytes(6000, 5);
  WriteBytes(tmp.path() / "in/ev/one.bin", data);
  WriteBytes(tmp.path() / "in/ev/two.bin", data);
  fs::path pack = tmp.path() / "p.kpf";
  ASSERT_EQ(Kpf({"create", pack.string(), (tmp.path() / "in").string()}).rc, 0);
  Bytes intact = ReadBytes(pack);
  files::PackDirectory dir;
  std::string error;
  ASSERT_TRUE(files::ReadPackDirectory(pack.string(), dir, &error)) << error;
  ASSERT_EQ(dir.records.size(), 2u);
  // The damage below is placed through records[0] and records[1], so their order has to be
  // certain.
  ASSERT_EQ(dir.records[0].name, "ev\\one.bin");
  Bytes damaged = intact;
  // Offset 1033 lies in block 1. XOR with a non-zero value is sure to change the byte.
  damaged[dir.records[0].data_offset + 1024 + 9] ^= 0x77;  // one block of one.bin
  WriteBytes(pack, damaged);

  ToolRun v = Kpf({"verify", pack.string()});
  EXPECT_EQ(v.rc, 1);
  EXPECT_NE(v.out.find("repairable with --repair: ev\\one.bin"), std::string::npos) << v.out;
  EXPECT_EQ(ReadBytes(pack), damaged) << "verify without --repair changes nothing";

  v = Kpf({"verify", "--repair", pack.string()});
  // Once everything is repaired the status is 0 and the pack equals the original byte for byte.
  EXPECT_EQ(v.rc, 0) << v.out;
  EXPECT_NE(v.out.find("repaired: ev\\one.bin"), std::string::npos) << v.out;
  EXPECT_EQ(ReadBytes(pack), intact);
  EXPECT_EQ(Kpf({"verify", pack.string()}).rc, 0);

  // Starting again from the intact bytes leaves one.bin sound, so the output must not mention it.
  damaged = intact;
  damaged[dir.records[1].data_offset + 5] ^= 1;         // block 0 of two.bin
  damaged[dir.records[1].data_offset + 4096 + 5] ^= 1;  // block 4 of two.bin
  WriteBytes(pack, damaged);
  v = Kpf({"verify", "--repair", pack.string()});
  EXPECT_EQ(v.rc, 1);
  EXPECT_NE(v.out.find("damaged: ev\\two.bin"), std::string::npos) << v.out;
  EXPECT_EQ(v.out.find("one.bin"), std::string::npos) << v.out;
  // Extraction goes on past the damaged entry: the sound file is written, the damaged one leaves
  // no file behind, and the status reports the failure.
  ToolRun x = Kpf({"extract", pack.string(), (tmp.path() / "out").string()});
  EXPECT_EQ(x.rc, 1);
  EXPECT_EQ(ReadBytes(tmp.path() / "out/ev/one.bin"), data);
  EXPECT_FALSE(fs::exists(tmp.path() / "out/ev/two.bin"));
}

TEST(Kpf, AppendToAnExecutable) {
  TempFolder tmp;
  WriteBytes(tmp.path() / "in/kvbin/kvcfg.kbn", BytesOf("appended config"));
  fs::path pack = tmp.path() / "p.kpf";
  ASSERT_EQ(Kpf({"create", pack.string(), (tmp.path() / "in").string()}).rc, 0);
  fs::path first = tmp.path() / "game1", second = tmp.path() / "game2";
  // /proc/self/exe is the running test program, a real executable that is at hand wherever the
  // test runs on Linux.
  ASSERT_EQ(Kpf({"append", "--mode", "3", "/proc/self/exe", pack.string(), first.string()}).rc, 0);
  // Appending to an executable that already carries a pack replaces that pack.
  WriteBytes(tmp.path() / "in/kvbin/kvcfg.kbn", BytesOf("second config"));
  ASSERT_EQ(Kpf({"create", pack.string(), (tmp.path() / "in").string()}).rc, 0);
  ASSERT_EQ(Kpf({"append", first.string(), pack.string(), second.string()}).rc, 0);
  // The size leaves no room for the first pack: just the bare executable, 16 more bytes and the
  // new pack.
  EXPECT_EQ(fs::file_size(second), fs::file_size("/proc/self/exe") + 16 + fs::file_size(pack));

  ToolRun l = Kpf({"list", first.string()});
  EXPECT_EQ(l.rc, 0) << l.err;
  EXPECT_NE(l.out.find("mode 3"), std::string::npos) << l.out;

  files::StartGameFiles(tmp.path().string());
  // Has to come after StartGameFiles and before MountPacks, which then serves files from the
  // appended pack.
  ASSERT_EQ(files::PrepareAppendedPack(second.string()), 0);
  EXPECT_TRUE(files::AppendedPackMode());
  // The second append gave no --mode, so the word is 0. The mode 3 of the executable it started
  // from is not carried over.
  EXPECT_EQ(files::AppendedPackModeWord(), 0u);
  ASSERT_EQ(files::MountPacks(), 0);
  uint8_t* d = nullptr;
  int32_t n = 0;
  ASSERT_EQ(files::ReadGameFile("kvbin\\kvcfg.kbn", &d, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), n), "second config");
  std::free(d);
  files::StopGameFiles();

  EXPECT_EQ(Kpf({"append", pack.string(), pack.string(), (tmp.path() / "x").string()}).rc, 2)
      << "a pack is not an executable";
}

TEST(Kpf, RefusesWhatItCannotWriteOrRead) {
  TempFolder tmp;
  // Two names that differ only in case become the same once lower-cased, so they cannot share a
  // pack. The test needs a file system that keeps them apart.
  WriteBytes(tmp.path() / "case/A.txt", BytesOf("1"));
  WriteBytes(tmp.path() / "case/a.txt", BytesOf("2"));
  ToolRun r = Kpf({"create", (tmp.path() / "c.kpf").string(), (tmp.path() / "case").string()});
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find("a.txt"), std::string::npos) << r.err;
  // A refused create must not leave a pack behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "c.kpf"));

  WriteBytes(tmp.path() / "junk.kpf", BytesOf("not a pack at all"));
  EXPECT_EQ(Kpf({"list", (tmp.path() / "junk.kpf").string()}).rc, 2);

  // A hostile pack whose entry climbs out of the target folder.
  PackBuilder b;
  b.Add("..\\escaped.txt", BytesOf("x"));
  b.Add("fine.txt", BytesOf("y"));
  WriteBytes(tmp.path() / "evil.kpf", b.Build());
  // The status is 1 and not 2, since the pack itself is readable: the bad entry is left out and
  // the other one is still extracted.
  EXPECT_EQ(Kpf({"extract", (tmp.path() / "evil.kpf").string(), (tmp.path() / "out").string()}).rc, 1);
  // Seen from "out", the entry's name leads to exactly this path.
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped.txt"));
  EXPECT_EQ(ReadBytes(tmp.path() / "out/fine.txt"), BytesOf("y"));
}

// Help that was asked for succeeds with 0, while a missing or unknown command, a wrong number of
// arguments and a bad option all give 2.
TEST(Kpf, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* text;  // expected in the output or the error text
  };
  const Case kCases[] = {
      {{"--help"}, 0, "kpf create"},
      {{}, 2, "usage"},
      {{"create", "--help"}, 0, "--level"},
      {{"list", "--help"}, 0, "kpf list PACK"},
      {{"extract", "--help"}, 0, "kpf extract PACK FOLDER"},
      {{"verify", "--help"}, 0, "--repair"},
      {{"append", "--help"}, 0, "EXECUTABLE PACK OUTPUT"},
      {{"create", "only-one"}, 2, "wrong number"},
      {{"create", "--level", "12", "a", "b"}, 2, "--level"},
      {{"verify", "--fix", "p"}, 2, "unknown option"},
      {{"pack"}, 2, "unknown command"},
  };
  for (const auto& c : kCases) {
    ToolRun r = Kpf(c.args);
    // One case has no arguments, and reading args[0] of an empty vector would be undefined.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.rc, c.rc);
    // Joining both streams lets one table check help on the output and messages on the error
    // stream.
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace kavro::test
