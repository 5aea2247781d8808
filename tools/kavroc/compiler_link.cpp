// The compiler side of the engine's compiler link. The engine creates a
// 512-byte control block, writes its marker and the game folder, and starts
// us; we compile, describe the results, wait for the engine to create the
// result block of the announced size, fill it and exit.
//
// Control block (little-endian): 0 done flag (ours), 4 result block ready
// (engine's), 12 result (1 success), 16 file count, 20 result block size,
// 128 marker, 132 folder (NUL-terminated, up to 260 bytes).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kavroc.h"

namespace kavro::kavroc {

namespace {

constexpr size_t kControlSize = 512;
constexpr size_t kFolderOffset = 132;
constexpr size_t kFolderMax = 260;

struct Mapping {
  void* base = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  uint8_t* bytes() const { return static_cast<uint8_t*>(base); }
};

bool MapShared(const std::string& name, size_t size, Mapping* m) {
  int fd = shm_open(name.c_str(), O_RDWR, 0600);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    close(fd);
    return false;
  }
  m->base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  m->size = size;
  close(fd);
  return m->base != MAP_FAILED;
}

// Words that the other process polls go through atomic accesses.
uint32_t Load(uint8_t* p) {
  uint32_t v = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).load(std::memory_order_acquire);
  return v;  // both sides run on the same little-endian machine
}
void Store(uint8_t* p, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, std::memory_order_release);
}

std::string FolderFromBlock(const uint8_t* p) {
  size_t n = 0;
  while (n < kFolderMax && p[n]) ++n;
  std::string s(reinterpret_cast<const char*>(p), n);
  while (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

}  // namespace

int ServeCompilerLink(const LinkNames& names, const CompileOptions& options) {
  Mapping control;
  if (!MapShared(names.control, kControlSize, &control)) {
    std::fprintf(stderr, "kavroc: cannot open the engine's control block %s\n", names.control.c_str());
    return 2;
  }
  uint8_t* c = control.bytes();
  if (Load(c + 128) != kLinkMarker) {
    std::fprintf(stderr, "kavroc: the control block does not carry the engine's marker\n");
    return 2;
  }
  const std::string folder = FolderFromBlock(c + kFolderOffset);
  CompileResult r = CompileGame(folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder), options);
  for (const Diagnostic& d : r.errors) std::fprintf(stderr, "%s\n", d.Format().c_str());

  // A failed compile hands over one file, its errors as UTF-8 lines of
  // "file TAB line TAB col TAB message", for the engine's error dialog.
  if (!r.ok) {
    std::string tsv;
    for (const Diagnostic& d : r.errors) {
      std::string msg = d.message;
      for (char& ch : msg)
        if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
      tsv += d.file + "\t" + std::to_string(d.line) + "\t" + std::to_string(d.col) + "\t" + msg + "\n";
    }
    r.files.clear();
    OutputFile errors;
    errors.name = "kavroc\\errors.tsv";
    errors.data.assign(tsv.begin(), tsv.end());
    r.files.push_back(std::move(errors));
  }
  uint64_t size = 0;
  for (const OutputFile& f : r.files) size += 4 + f.name.size() + 1 + 4 + f.data.size();
  if (size > 0x7FFFFFFF) {
    std::fprintf(stderr, "kavroc: compiled files too large for the link\n");
    r.ok = false;
    r.files.clear();
    size = 0;
  }
  WriteLE32(c + 12, r.ok ? 1 : 0);
  WriteLE32(c + 16, static_cast<uint32_t>(r.files.size()));
  WriteLE32(c + 20, static_cast<uint32_t>(size));
  Store(c + 0, 1);
  if (r.files.empty()) return 1;

  // Wait for the engine to create and clear the result block.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLinkTimeoutMs);
  while (Load(c + 4) != 1) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "kavroc: the engine did not create the result block\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Mapping result;
  if (!MapShared(names.result, size, &result)) {
    std::fprintf(stderr, "kavroc: cannot open the result block %s\n", names.result.c_str());
    return 2;
  }
  uint8_t* p = result.bytes();
  for (const OutputFile& f : r.files) {
    WriteLE32(p, static_cast<uint32_t>(f.name.size() + 1));
    std::memcpy(p + 4, f.name.data(), f.name.size());
    p[4 + f.name.size()] = 0;
    p += 4 + f.name.size() + 1;
    WriteLE32(p, static_cast<uint32_t>(f.data.size()));
    if (!f.data.empty()) std::memcpy(p + 4, f.data.data(), f.data.size());
    p += 4 + f.data.size();
  }
  // The game runs in the folder it was compiled from; the engine reads it back.
  std::atomic_thread_fence(std::memory_order_release);
  return r.ok ? 0 : 1;
}

}  // namespace kavro::kavroc
