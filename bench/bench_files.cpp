// Game-file access figures: mounting 200,000 pack entries, looking names up,
// and loading 100 MB of zlib entries beside zlib's own uncompress.
// Prints figures; never fails.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/report.h"
#include "files/game_files.h"
#include "files/pack_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void QuietReport(int32_t, uint8_t, bool, va_list) {}

// Spreads the entries of a pack over 500 folders, 100 in each for 50,000 entries. Pack 1, entry
// 1234 becomes pack1\dir234\image001234.png. The lookup part builds its names with the same
// function, so they match the packed ones byte for byte.
std::string EntryName(int pack, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "pack%d\\dir%03d\\image%06d.png", pack, i % 500, i);
  return buf;
}

// Text-like bytes (words and numbers), about 3:1 under zlib.
kavro::Bytes TextLike(size_t n, uint32_t seed) {
  static const char* kWords[] = {"the ", "layer ", "opacity ", "script ", "voice ", "frame ", "window ", "text ",
                                 "\r\n", "= ", "; ", "if ", "loop ", "sound ", "bg\\", "forest ", "night "};
  // The seed fixes the content, so an entry has the same bytes in every run, while entries with
  // different seeds differ.
  std::mt19937 rng(seed);
  kavro::Bytes b;
  // The last piece can overshoot n by at most 7 bytes, since the longest word has 8, so the 16
  // spare bytes prevent a reallocation.
  b.reserve(n + 16);
  while (b.size() < n) {
    if (rng() % 4 == 0) {
      std::string num = std::to_string(rng() % 100000) + " ";
      b.insert(b.end(), num.begin(), num.end());
    } else {
      const char* w = kWords[rng() % (sizeof kWords / sizeof *kWords)];
      b.insert(b.end(), w, w + std::strlen(w));
    }
  }
  // Cuts the overshoot of the last word, giving exactly n bytes.
  b.resize(n);
  return b;
}

}  // namespace

int main() {
  kavro::SetReportHandlers({QuietReport, nullptr});
  // The random suffix keeps runs at the same time out of each other's folder.
  fs::path root = fs::temp_directory_path() / ("kavro-bench-files-" + std::to_string(std::random_device{}()));
  fs::path game = root / "game";
  fs::create_directories(game / "pac");

  // ---- mount: 4 packs of 50,000 entries ----
  const int kPacks = 4, kPerPack = 50000;
  for (int p = 0; p < kPacks; ++p) {
    std::vector<kavro::files::PackInput> inputs;
    inputs.reserve(kPerPack);
    // Two bytes of data per entry keep the packs small, so the mount figure is about the number of
    // entries and not their content.
    for (int i = 0; i < kPerPack; ++i) inputs.push_back({EntryName(p, i), kavro::Bytes{uint8_t(i), uint8_t(p)}, ""});
    std::string error;
    kavro::files::PackWriteOptions o;
    o.level = 0;
    // Packs 0 and 2 go into the game folder and packs 1 and 3 into its pac subfolder, so the count
    // checked below is reached only if both places are searched.
    fs::path path = p % 2 ? game / "pac" / ("data" + std::to_string(p) + ".kpf") : game / ("data" + std::to_string(p) + ".kpf");
    if (!kavro::files::WritePack(path.string(), std::move(inputs), o, &error)) {
      std::printf("cannot write bench packs: %s\n", error.c_str());
      return 0;
    }
  }
  std::vector<double> mounts;
  for (int run = 0; run < 5; ++run) {
    kavro::files::StartGameFiles(game.string());
    auto t0 = Clock::now();
    int rc = kavro::files::MountPacks();
    auto t1 = Clock::now();
    // A timing counts only if exactly 200,000 entries are mounted; fewer would make the mount look
    // faster than it is.
    if (rc != 0 || kavro::files::MountedEntryCount() != kPacks * kPerPack) {
      std::printf("mount failed (%d entries)\n", kavro::files::MountedEntryCount());
      return 0;
    }
    mounts.push_back(Seconds(t0, t1) * 1000);
  }
  // After sorting the five times, index 2 is the median and index 0 the best.
  std::sort(mounts.begin(), mounts.end());
  std::printf("mount, %d packs, %d entries: median %.1f ms, best %.1f ms (target < 150 ms)\n", kPacks,
              kPacks * kPerPack, mounts[2], mounts[0]);

  // ---- lookup ----
  std::mt19937 rng(1);
  // The names are built before the clock starts, so formatting them costs the lookups nothing.
  // Absent names use entry numbers from 50,000 to 99,999, which have the same shape and folders
  // but were never packed.
  std::vector<std::string> present, absent;
  for (int i = 0; i < 4096; ++i) {
    present.push_back(EntryName(static_cast<int>(rng() % kPacks), static_cast<int>(rng() % kPerPack)));
    absent.push_back(EntryName(static_cast<int>(rng() % kPacks), kPerPack + static_cast<int>(rng() % kPerPack)));
  }
  for (auto* names : {&present, &absent}) {
    const int kLookups = 1000000;
    int found = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      // 4,096 is a power of two, so the mask below wraps the index: lookup 4,096 takes name 0
      // again. The count found should be 1,000,000 for present names and 0 for absent ones.
      kavro::files::FileLookup f;
      found += kavro::files::FindGameFile((*names)[i & 4095], f) > 0;
    }
    auto t1 = Clock::now();
    std::printf("lookup of %s names: %.0f ns each (%d found; target < 1000 ns)\n", names == &present ? "present" : "absent",
                Seconds(t0, t1) * 1e9 / kLookups, found);
  }

  // ---- load 100 MB of zlib entries ----
  fs::path game2 = root / "game2";
  fs::create_directories(game2);
  const int kEntries = 100;
  const size_t kEntrySize = 1 << 20;
  std::vector<kavro::files::PackInput> inputs;
  for (int i = 0; i < kEntries; ++i) inputs.push_back({"ev\\e" + std::to_string(i) + ".bin", TextLike(kEntrySize, i), ""});
  // WritePack consumes the inputs, so the plain bytes are copied first for the in-memory
  // comparison further down.
  std::vector<kavro::Bytes> originals;
  for (auto& in : inputs) originals.push_back(in.data);
  std::string error;
  if (!kavro::files::WritePack((game2 / "big.kpf").string(), std::move(inputs), {}, &error)) {
    std::printf("cannot write the zlib pack: %s\n", error.c_str());
    return 0;
  }
  kavro::files::StartGameFiles(game2.string());
  kavro::files::MountPacks();
  double best_load = 1e9;
  size_t stream_bytes = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    for (int i = 0; i < kEntries; ++i) {
      uint8_t* d;
      int32_t n;
      // On success the caller owns the buffer and gives it back with free; that cost is part of
      // the timed loop.
      if (kavro::files::ReadGameFile("ev\\e" + std::to_string(i) + ".bin", &d, &n) == 0) std::free(d);
    }
    best_load = std::min(best_load, Seconds(t0, Clock::now()));
  }
  // The same streams through zlib's uncompress and through the engine's inflate, in memory.
  std::vector<kavro::Bytes> streams;
  for (const auto& o : originals) {
    // compressBound gives the worst-case size for the buffer; compress2 then replaces n with the
    // real length, to which the stream is cut.
    uLongf n = compressBound(o.size());
    kavro::Bytes s(n);
    compress2(s.data(), &n, o.data(), o.size(), 9);
    s.resize(n);
    stream_bytes += n;
    streams.push_back(std::move(s));
  }
  kavro::Bytes out(kEntrySize);
  double best_zlib = 1e9, best_inflate = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    for (const auto& s : streams) {
      // n goes in as the room in the output and comes back as the bytes written, so it has to be
      // set again for each stream.
      uLongf n = out.size();
      uncompress(out.data(), &n, s.data(), s.size());
    }
    auto t1 = Clock::now();
    for (const auto& s : streams) {
      size_t n = out.size();
      kavro::files::InflateZlib(s.data(), s.size(), out.data(), &n);
    }
    auto t2 = Clock::now();
    best_zlib = std::min(best_zlib, Seconds(t0, t1));
    best_inflate = std::min(best_inflate, Seconds(t1, t2));
  }
  // 100 entries of 1,048,576 bytes make 104.86 MB in decimal units; a best time of 0.05 s would
  // print as 2,097 MB/s.
  double mb = kEntries * double(kEntrySize) / 1e6;
  std::printf("zlib entries: %.0f MB of output from %.0f MB of streams\n", mb, stream_bytes / 1e6);
  std::printf("  ReadGameFile (open, read, inflate, per entry): %.0f MB/s\n", mb / best_load);
  std::printf("  InflateZlib in memory (libdeflate):            %.0f MB/s\n", mb / best_inflate);
  std::printf("  zlib uncompress in memory:                     %.0f MB/s\n", mb / best_zlib);
  // The second ratio sets the full path, with opening and reading, against zlib working purely in
  // memory, so it understates the gain from decompression alone.
  std::printf("  speed-up over zlib: %.2fx in memory, %.2fx through ReadGameFile (target >= 2.5x)\n",
              best_zlib / best_inflate, best_zlib / best_load);

  kavro::files::StopGameFiles();
  std::error_code ec;
  // The error_code overload does not throw, so a folder that cannot be removed leaves the exit
  // status at 0.
  fs::remove_all(root, ec);
  return 0;
}
