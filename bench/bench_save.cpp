// Save data figures, one line per case, each next to the bare library doing
// the same work: composing a group record (vs snappy-c), loading it from a
// file (vs reading and uncompressing), composing a photo-like layer (vs
// zlib compress2 level 9), committing 64 records by the rewrite path (vs
// write + fsync) and the memory-save bundle (vs zlib level 1).
#include <fcntl.h>
#include <snappy-c.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "commands/save_data.h"
#include "commands/save_format.h"
#include "common/bytes.h"
#include "common/report.h"
#include "graphics/layers.h"
#include "platform/platform.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

using namespace kavro;

namespace {

// Both handlers drop what they get, so reports add no lines among the case rows.
void Quiet(int32_t, uint8_t, bool, va_list) {}
void QuietBox(const char*, const char*) {}

// Median milliseconds of `runs` runs of f (setup runs untimed before each).
double Median(int runs, const std::function<void()>& setup, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    // Callers pass nullptr when there is nothing to prepare; calling the empty std::function would
    // throw.
    if (setup) setup();
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  // With an odd run count this is the exact middle, such as index 4 of 9. One slow run, for
  // instance a disk stall, does not move it as it would a mean.
  return t[t.size() / 2];
}

void Line(const char* name, double ms, const char* peer, double peer_ms) {
  std::printf("case=%s ms=%.3f peer=%s peer_ms=%.3f ratio=%.2f\n", name, ms, peer, peer_ms, ms / peer_ms);
}

// Used as the untimed setup of the compose cases, so each run starts from the same pending state
// for record numbers 1 to 1024.
void Clear() {
  for (int d = 1; d <= 1024; ++d) commands::SetPendingRecord(d, nullptr, 0);
}

}  // namespace

int main() {
  platform::UseHeadless();
  SetReportHandlers(ReportHandlers{&Quiet, &QuietBox});
  // mkdtemp rewrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kavro-benchsave-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // The engine gets the folder with backslashes, while the benchmark opens the same files itself
  // through dir with forward slashes.
  std::string cp = dir + "/save/";
  for (char& c : cp)
    if (c == '/') c = '\\';
  vm::SystemVars().save_folder = cp;

  // 2,000 integer variables of group 1, 100 of them arrays of 1,000.
  std::mt19937_64 rng(7);
  vm::CreateVariableTable(3000);
  for (uint32_t n = 1000; n < 3000; ++n) {
    vm::VariableRecord* r = vm::FindVariable(n);
    r->group = 1;
    if (n < 1100) {
      // The shape is set before the count is checked and the storage created, because the fill
      // loop below relies on element_count and ints matching it.
      r->dim_count = 1;
      r->dims[0] = 1000;
    }
    vm::CheckElementCount(n);
    vm::CreateIntVariable(n, 0);
    for (int64_t e = 0; e < r->element_count; ++e) r->ints[e] = static_cast<int64_t>(rng() % 5000);
  }
  // The same bytes the group's sub-blocks compress.
  std::vector<Bytes> raws;
  for (uint32_t n = 1000; n < 3000; ++n) {
    const vm::VariableRecord* r = vm::FindVariable(n);
    // Layout: the value 1, the dimension count, each dimension, the data length in bytes, then the
    // 8-byte values. An array of 1,000 takes 4 + 4 + 4 + 4 + 8,000 = 8,016 bytes.
    Bytes b;
    AppendLE32(b, 1);
    AppendLE32(b, static_cast<uint32_t>(r->dim_count));
    for (int i = 0; i < r->dim_count; ++i) AppendLE32(b, r->dims[i]);
    AppendLE32(b, static_cast<uint32_t>(8 * r->element_count));
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(r->ints),
             reinterpret_cast<const uint8_t*>(r->ints + r->element_count));
    raws.push_back(std::move(b));
  }
  std::vector<char> out(1 << 22);
  const double compose = Median(9, Clear, [] { commands::ComposeGroupRecord(1, 1, 1); });
  const double snappy = Median(9, nullptr, [&] {
    for (const Bytes& b : raws) {
      // snappy_compress reads n as the room in out and overwrites it with the compressed length,
      // so it is reset for each block.
      size_t n = out.size();
      snappy_compress(reinterpret_cast<const char*>(b.data()), b.size(), out.data(), &n);
    }
  });
  Line("group-compose", compose, "snappy-c", snappy);

  // Starts from a clean pending set, so the record composed here is the one the commit writes to
  // g.sd for the load case.
  Clear();
  commands::ComposeGroupRecord(1, 1, 1);
  commands::CommitPendingToFile("g");
  const std::string gfile = dir + "/save/g.sd";
  const double load = Median(9, nullptr, [] { commands::LoadSaveRecord("g", 0, 1, -1, true, 0, nullptr); });
  std::vector<uint8_t> raw_out(1 << 22);
  // The peer pays for opening, allocating and reading as well as uncompressing, since the engine's
  // load also starts from the file.
  const double read_uncompress = Median(9, nullptr, [&] {
    std::FILE* f = std::fopen(gfile.c_str(), "rb");
    std::vector<uint8_t> all(std::filesystem::file_size(gfile));
    std::fread(all.data(), 1, all.size(), f);
    std::fclose(f);
    // The record has a 12-byte header with the length of what follows at offset 4. Its sub-blocks
    // have the same shape: 12 bytes of header, the compressed size at offset 4, then the data.
    // From pos 12 with sl1 = 100 the next block is at 124, and the walk ends at 12 + l1.
    const uint8_t* body = all.data() + commands::save::kRecordsOffset + 4;
    const uint32_t l1 = ReadLE32(body + 4);
    for (size_t pos = 12; pos < 12 + l1;) {
      const uint32_t sl1 = ReadLE32(body + pos + 4);
      size_t n = raw_out.size();
      snappy_uncompress(reinterpret_cast<const char*>(body + pos + 12), sl1, reinterpret_cast<char*>(raw_out.data()),
                        &n);
      pos += 12 + sl1;
    }
  });
  Line("group-load", load, "read+snappy", read_uncompress);

  // A photo-like 1280 x 720 layer: smooth gradients with a little noise.
  gfx::CreateSizedLayer("W0", 16, 16, 0);
  gfx::LayerRecord* layer = gfx::CreateSizedLayer("W0/photo", 1280, 720, 0);
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) {
      uint8_t* p = layer->base + (static_cast<size_t>(y) * 1280 + x) * 4;
      // One noise value from -4 to 4 is shared by the three colour channels of a pixel. The clamp
      // matters at the dark and bright ends: at x = 0 a noise of -4 would otherwise wrap to 252 in
      // the byte.
      const int noise = static_cast<int>(rng() % 9) - 4;
      p[0] = static_cast<uint8_t>(std::clamp((x * 255) / 1280 + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp((y * 255) / 720 + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(((x + y) * 128) / 2000 + 60 + noise, 0, 255));
      p[3] = 255;
    }
  // The peer's input is the same pixels behind 1,688 zero bytes, 3,688,088 bytes in all. The copy
  // is made before the clock starts.
  Bytes layer_raw(8 + 1680 + 1280 * 720 * 4, 0);
  std::memcpy(layer_raw.data() + 8 + 1680, layer->base, 1280 * 720 * 4);
  const double layer_ms = Median(3, Clear, [] { commands::ComposeLayerRecord(2, "photo"); });
  std::vector<uint8_t> zout(compressBound(layer_raw.size()));
  const double zlib9 = Median(3, nullptr, [&] {
    uLongf n = zout.size();
    compress2(zout.data(), &n, layer_raw.data(), layer_raw.size(), 9);
  });
  Line("layer-compose", layer_ms, "zlib-compress2-9", zlib9);

  // 64 records of 3,200 bytes, committed again (the rewrite path).
  std::vector<Bytes> bodies;
  for (int d = 1; d <= 64; ++d) {
    // Random bytes make each body incompressible. Offset 4 then gets the length after the 12-byte
    // header, 3,188, and offset 8 gets 3,200.
    Bytes b(3200);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    b[0] = 0;
    b[1] = 1;
    WriteLE32(b.data() + 4, 3200 - 12);
    WriteLE32(b.data() + 8, 3200);
    bodies.push_back(std::move(b));
  }
  auto fill = [&] {
    for (int d = 1; d <= 64; ++d) commands::SetPendingRecord(d, bodies[d - 1].data(), bodies[d - 1].size());
  };
  // This first commit creates c.sd, so the timed commits find an existing file to rewrite. fill
  // sets all 64 records again, untimed, before each of them.
  Clear();
  fill();
  commands::CommitPendingToFile("c");
  const double commit = Median(15, fill, [] { commands::CommitPendingToFile("c"); });
  // The lambda is called on the spot so the result can be const. Reading back the committed file
  // gives the peer the same number of bytes to write.
  const Bytes file_bytes = [&] {
    std::FILE* f = std::fopen((dir + "/save/c.sd").c_str(), "rb");
    Bytes b(std::filesystem::file_size(dir + "/save/c.sd"));
    std::fread(b.data(), 1, b.size(), f);
    std::fclose(f);
    return b;
  }();
  // fsync is inside the timed part, so the peer too waits for the data to be flushed and does not
  // stop at the page cache.
  const double write_sync = Median(15, nullptr, [&] {
    int fd = ::open((dir + "/plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, file_bytes.data(), file_bytes.size()) < 0) std::perror("write");
    ::fsync(fd);
    ::close(fd);
  });
  Line("commit-file", commit, "write+fsync", write_sync);

  // 500 memory saves of 51,200 bytes, bundled (zlib level 1 each).
  std::vector<Bytes> images(500);
  for (int m = 0; m < 500; ++m) {
    // Mostly zeros, with values 0 to 15 in the 9,000 bytes from offset 4112, so zlib has something
    // to gain even at level 1.
    Bytes img(51200, 0);
    WriteLE32(img.data(), commands::save::kMagic);
    WriteLE32(img.data() + 4, commands::save::kVersion);
    for (size_t i = 4112; i < 4112 + 9000; ++i) img[i] = static_cast<uint8_t>(rng() % 16);
    // The image is handed over before the move below empties img; the kept copy is the peer's
    // input.
    commands::SetMemorySave(m, img.data(), img.size());
    images[m] = std::move(img);
  }
  // No setup is needed, because the 500 memory saves stay set from run to run.
  const double bundle = Median(5, nullptr, [] { commands::ComposeBundleRecord(); });
  std::vector<uint8_t> bout(compressBound(51200));
  const double zlib1 = Median(5, nullptr, [&] {
    for (const Bytes& img : images) {
      uLongf n = bout.size();
      compress2(bout.data(), &n, img.data(), img.size(), 1);
    }
  });
  Line("bundle", bundle, "zlib-compress2-1", zlib1);

  gfx::ShutdownLayerTree();
  commands::ResetSaveData();
  vm::DestroyVariableTable();
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, so cleanup
  // cannot end the run.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
