/*
 * Computes how far an ELF file's own headers say its bytes reach, so that data appended behind
 * that point can be told apart. A running maximum starts at the ELF header's size and is raised by
 * the ends of the two header tables, then by segments and sections with file contents. Only
 * little-endian files are measured; one that cannot be opened or fails the identity check yields
 * 0.
 */
#include "files/executable_size.h"

#include <cstdio>
#include <vector>

#include "common/bytes.h"

namespace kavro::files {

namespace {

bool ReadAt(std::FILE* f, uint64_t at, void* dst, size_t n) {
  if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0) return false;
  return std::fread(dst, 1, n, f) == n;
}

uint64_t Field(const uint8_t* p, bool is64, size_t off32, size_t off64) {
  return is64 ? ReadLE64(p + off64) : ReadLE32(p + off32);
}

}  // namespace

uint64_t ExecutableBuiltSize(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  uint64_t end = 0;
  uint8_t eh[64] = {};
  if (ReadAt(f, 0, eh, sizeof eh) && eh[0] == 0x7F && eh[1] == 'E' && eh[2] == 'L' && eh[3] == 'F' &&
      (eh[4] == 1 || eh[4] == 2) && eh[5] == 1 /* little-endian */) {
    bool is64 = eh[4] == 2;
    uint64_t phoff = Field(eh, is64, 0x1C, 0x20);
    uint64_t shoff = Field(eh, is64, 0x20, 0x28);
    uint16_t phentsize = ReadLE16(eh + (is64 ? 0x36 : 0x2A));
    uint16_t phnum = ReadLE16(eh + (is64 ? 0x38 : 0x2C));
    uint16_t shentsize = ReadLE16(eh + (is64 ? 0x3A : 0x2E));
    uint16_t shnum = ReadLE16(eh + (is64 ? 0x3C : 0x30));
    end = is64 ? 64 : 52;
    if (phoff + uint64_t(phnum) * phentsize > end) end = phoff + uint64_t(phnum) * phentsize;
    // With shoff 10000, shnum 30 and shentsize 64 the table ends at 11920.
    if (shoff + uint64_t(shnum) * shentsize > end) end = shoff + uint64_t(shnum) * shentsize;
    std::vector<uint8_t> h(64);
    // An entry must be large enough for its ELF class yet fit the 64-byte buffer; otherwise the
    // loop is skipped.
    for (uint16_t i = 0; i < phnum && phentsize >= (is64 ? 56 : 32) && phentsize <= 64; ++i) {
      if (!ReadAt(f, phoff + uint64_t(i) * phentsize, h.data(), phentsize)) break;
      uint64_t off = Field(h.data(), is64, 0x04, 0x08), filesz = Field(h.data(), is64, 0x10, 0x20);
      if (off + filesz > end) end = off + filesz;
    }
    for (uint16_t i = 0; i < shnum && shentsize >= (is64 ? 64 : 40) && shentsize <= 64; ++i) {
      if (!ReadAt(f, shoff + uint64_t(i) * shentsize, h.data(), shentsize)) break;
      uint32_t type = ReadLE32(h.data() + 4);
      // Such a section occupies no file bytes, so counting its size would push the end too far.
      if (type == 8 /* SHT_NOBITS */) continue;
      uint64_t off = Field(h.data(), is64, 0x10, 0x18), size = Field(h.data(), is64, 0x14, 0x20);
      if (off + size > end) end = off + size;
    }
  }
  std::fclose(f);
  return end;
}

}  // namespace kavro::files
