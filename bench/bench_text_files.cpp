// The CSV and text-line readers against libcsv and std::getline on generated
// 16 MiB files, and the game-file existence query against stat. Prints one
// line per case and kind; best of several runs, warm.
#include <csv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands/text_files.h"
#include "files/game_files.h"

using namespace kavro;
using commands::TextSpan;

namespace {

// 16u << 20 is 16,777,216 bytes. Generated files run slightly past it because rows are never cut
// short.
constexpr size_t kSize = 16u << 20;

// Lines of 5 to 12 fields; `quote_every` fields in N are double-quoted (0: none).
std::vector<uint8_t> Generate(bool cp932, int quote_every) {
  // A fixed seed gives the same bytes on each run, so figures from separate runs can be compared.
  std::mt19937 rng(12345);
  std::vector<uint8_t> out;
  out.reserve(kSize + 64);
  // Counts fields across rows, not within one. With quote_every 20, fields 20, 40, 60 and so on
  // are quoted, wherever they fall in a row; with 0 the test below stops before the modulo.
  int field_no = 0;
  // Size is tested only between rows, so the data ends with a complete CRLF-terminated row.
  while (out.size() < kSize) {
    int fields = 5 + static_cast<int>(rng() % 8);
    for (int f = 0; f < fields; ++f) {
      if (f) out.push_back(',');
      bool quoted = quote_every && (++field_no % quote_every == 0);
      if (quoted) out.push_back('"');
      // 2 to 11 characters, which in CP932 mode means 4 to 22 bytes.
      int len = 2 + static_cast<int>(rng() % 10);
      for (int k = 0; k < len; ++k) {
        if (cp932) {
          // Lead bytes span 0x88 to 0x9F and trail bytes 0x40 to 0xFB. Neither range contains a
          // comma, quote, CR or LF, so text never adds a delimiter.
          out.push_back(static_cast<uint8_t>(0x88 + rng() % 0x18));
          uint8_t t = static_cast<uint8_t>(0x40 + rng() % 0xBC);
          // 0x7F is not a valid CP932 trail byte, so 0x80 takes its place.
          out.push_back(t == 0x7F ? 0x80 : t);
        } else {
          out.push_back(static_cast<uint8_t>('a' + rng() % 26));
        }
      }
      if (quoted) out.push_back('"');
    }
    out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

template <typename F>
double BestMs(F&& f, int runs = 5) {
  // Larger than a real timing, so the first run replaces it. Keeping the minimum drops runs slowed
  // by other load.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

struct PeerCount {
  size_t fields = 0;
};
void OnField(void*, size_t, void* data) { ++static_cast<PeerCount*>(data)->fields; }
void OnRow(int, void*) {}

double LibcsvMs(const std::vector<uint8_t>& in, size_t* fields) {
  PeerCount count;
  double ms = BestMs([&] {
    // Reset in each run; otherwise the total would cover all five runs instead of one.
    count = {};
    csv_parser p;
    csv_init(&p, 0);
    csv_parse(&p, in.data(), in.size(), OnField, OnRow, &count);
    // Ends a last field that has no line break after it, so it must come before csv_free.
    csv_fini(&p, OnField, OnRow, &count);
    csv_free(&p);
  });
  *fields = count.fields;
  return ms;
}

// Storing results in a volatile keeps the compiler from dropping the measured work as unused.
volatile int64_t g_sink;

}  // namespace

int main() {
  std::printf("# path %s\n", commands::TextScanIsaName(commands::DefaultTextScanIsa()));
  struct Kind {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Kind> kinds;
  kinds.push_back({"ascii", Generate(false, 20)});
  kinds.push_back({"cp932", Generate(true, 20)});
  kinds.push_back({"quoted", Generate(false, 1)});
  // Done before timing starts, so both readers get identical bytes.
  for (Kind& k : kinds) commands::AppendLineBreak(k.bytes);
  double mib = static_cast<double>(kSize) / (1 << 20);

  for (const Kind& k : kinds) {
    size_t peer_fields = 0;
    double peer = LibcsvMs(k.bytes, &peer_fields);
    int64_t n = 0;
    double ours = BestMs([&] { n = commands::CsvCount(k.bytes.data(), k.bytes.size()); });
    g_sink = n;
    std::printf("case=csv-count data=%s mib=%.0f ms=%.1f peer=libcsv peer_ms=%.1f speedup=%.1f\n", k.name, mib, ours,
                peer, peer / ours);
  }
  for (const Kind& k : kinds) {
    size_t peer_fields = 0;
    double peer = LibcsvMs(k.bytes, &peer_fields);
    std::vector<TextSpan> fields;
    // Room for 4,194,304 spans is set aside outside the timing. The ascii data averages about 65
    // bytes and 8.5 fields a row, so roughly 2.2 million fields.
    fields.reserve(4u << 20);
    double ours = BestMs([&] { commands::CsvSplit(k.bytes.data(), k.bytes.size(), SIZE_MAX, &fields); });
    g_sink = static_cast<int64_t>(fields.size());
    std::printf("case=csv-split data=%s mib=%.0f ms=%.1f peer=libcsv peer_ms=%.1f speedup=%.1f\n", k.name, mib, ours,
                peer, peer / ours);
  }
  // Text lines into 400,000 elements, as TEXT_FILE_READ stores them (text plus CR).
  for (const Kind& k : kinds) {
    constexpr size_t kElements = 400000;
    // Shared by all runs: the strings keep their capacity, so later runs mostly copy instead of
    // allocating.
    std::vector<std::string> elements(kElements);
    std::vector<TextSpan> lines;
    lines.reserve(kElements);
    double ours = BestMs([&] {
      commands::TextLines(k.bytes.data(), k.bytes.size(), kElements, &lines);
      for (size_t i = 0; i < lines.size(); ++i) {
        // Spans are offsets into k.bytes, not copies, so the buffer must stay unchanged while they
        // are in use.
        elements[i].assign(reinterpret_cast<const char*>(k.bytes.data() + lines[i].offset), lines[i].length);
        elements[i] += '\r';
      }
    });
    std::string text(k.bytes.begin(), k.bytes.end());
    std::vector<std::string> peer_lines;
    double peer = BestMs([&] {
      peer_lines.clear();
      peer_lines.reserve(kElements);
      std::istringstream in(text);
      std::string line;
      while (peer_lines.size() < kElements && std::getline(in, line)) peer_lines.push_back(line);
    });
    // A baseline that only finds line feeds and stores no text, showing how much of the read time
    // is scanning.
    double mem = BestMs([&] {
      const uint8_t* p = k.bytes.data();
      const uint8_t* end = p + k.bytes.size();
      int64_t count = 0;
      while (p < end && count < static_cast<int64_t>(kElements)) {
        const void* q = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (!q) break;
        p = static_cast<const uint8_t*>(q) + 1;
        ++count;
      }
      g_sink = count;
    });
    std::printf("case=text-read data=%s mib=%.0f ms=%.1f peer=getline peer_ms=%.1f speedup=%.1f memchr_ms=%.1f\n",
                k.name, mib, ours, peer, peer / ours, mem);
  }
  // Existence of 1,000 names (half missing) through the game-file lookup.
  {
    namespace fs = std::filesystem;
    // The process id keeps simultaneous runs out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("kavro-bench-text-" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    std::vector<std::string> names, paths;
    for (int i = 0; i < 1000; ++i) {
      // The lookup gets a relative name with a backslash, while stat gets the full native path of
      // the same file.
      std::string n = "data\\file" + std::to_string(i) + ".txt";
      names.push_back(n);
      paths.push_back((dir / "data" / ("file" + std::to_string(i) + ".txt")).string());
      // Only even numbers are created, giving 500 hits and 500 misses. The temporary stream closes
      // at the end of the statement, so the file is complete before any lookup.
      if (i % 2 == 0) std::ofstream(paths.back()) << "x";
    }
    files::StartGameFiles(dir.string());
    int64_t found = 0;
    auto lookup = [&] {
      for (const std::string& n : names) {
        files::FileLookup l;
        found += files::FindGameFile(n, l) > 0;
      }
    };
    lookup();  // warm: the folder index is built
    double ours = BestMs(lookup, 20);
    double peer = BestMs([&] {
      struct stat st;
      for (const std::string& p : paths) found += ::stat(p.c_str(), &st) == 0;
    }, 20);
    // The total covers one warm pass and 20 timed passes for each side: 41 * 500 = 20,500 if both
    // find exactly the even files.
    g_sink = found;
    // Milliseconds per pass become nanoseconds per name: 0.05 ms prints as 50. Unlike speedup
    // above, ratio is ours over peer, so below 1 means the lookup is faster than stat.
    std::printf("case=file-exists names=1000 ns=%.0f peer=stat peer_ns=%.0f ratio=%.2f\n", ours * 1e6 / 1000,
                peer * 1e6 / 1000, ours / peer);
    files::StopGameFiles();
    // With an error_code, a failed cleanup does not throw and end the benchmark.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
