// Readers of the compiled files, written from the file layouts (not from the
// writers), so that the tests check the bytes the engine will see.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "kavroc.h"

namespace kvtest {

using kavro::Bytes;

inline uint32_t U32(const Bytes& b, size_t at) { return kavro::ReadLE32(b.data() + at); }
inline uint16_t U16(const Bytes& b, size_t at) { return kavro::ReadLE16(b.data() + at); }

// An argument is stored as a 12-byte record, of which the reader skips byte 1. offset counts from
// the start of the data section, not of the file.
struct Arg {
  int param, selector, op;
  uint32_t length, offset;
};
struct Cmd {
  int code, argc, counts, line;
  std::vector<Arg> args;
};
struct Script {
  std::vector<Cmd> cmds;
  Bytes data;
  // The expression bytes of argument `i` of command `c`.
  Bytes Expr(size_t c, size_t i) const {
    const Arg& a = cmds.at(c).args.at(i);
    return Bytes(data.begin() + a.offset, data.begin() + a.offset + a.length);
  }
};

// Unscrambles and splits a kvt%05d.kbn image.
inline Script DecodeScript(const Bytes& file, uint32_t key) {
  // The top byte of the key is used first, and the key starts over in each section: with
  // 0x11223344 the first byte of a section is XORed with 0x11.
  const uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
  const uint32_t count = U32(file, 8), sa = U32(file, 12), sb = U32(file, 16), sd = U32(file, 20), sl = U32(file, 24);
  auto section = [&](size_t start, size_t size) {
    Bytes s(file.begin() + start, file.begin() + start + size);
    for (size_t i = 0; i < s.size(); ++i) s[i] ^= k[i % 4];
    return s;
  };
  Bytes cs = section(32, sa), as = section(32 + sa, sb), ds = section(32 + sa + sb, sd), ls = section(32 + sa + sb + sd, sl);
  Script out;
  out.data = ds;
  // A command stores only the number of its arguments, not where they begin, so ap runs on across
  // commands: if the first has two arguments, those of the second start at byte 24.
  size_t ap = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Cmd c{cs[i * 4], cs[i * 4 + 1], U16(cs, i * 4 + 2), int32_t(U32(ls, i * 4)), {}};
    for (int j = 0; j < c.argc; ++j, ap += 12)
      c.args.push_back({as[ap], as[ap + 2], as[ap + 3], U32(as, ap + 4), U32(as, ap + 8)});
    out.cmds.push_back(c);
  }
  return out;
}

struct Label {
  std::string name;
  uint32_t hash;
  int32_t command;
  int script, block_depth, loop_depth;
};
struct LabelTable {
  std::vector<uint32_t> buckets;
  std::vector<Label> labels;
};
inline LabelTable DecodeLabels(const Bytes& f) {
  LabelTable t;
  const uint32_t n = U32(f, 8);
  for (int b = 0; b < 256; ++b) t.buckets.push_back(U32(f, 12 + 4 * b));
  // The table follows 12 bytes of header and 256 buckets of 4 bytes. An entry takes 13 bytes plus
  // its name: with a two-letter name at p, the hash is at p + 3, the command at p + 7 and the next
  // entry at p + 15.
  size_t p = 1036;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t len = f[p];
    Label l;
    l.name.assign(reinterpret_cast<const char*>(&f[p + 1]), len);
    l.hash = U32(f, p + 1 + len);
    l.command = int32_t(U32(f, p + 5 + len));
    l.script = U16(f, p + 9 + len);
    l.block_depth = f[p + 11 + len];
    l.loop_depth = f[p + 12 + len];
    t.labels.push_back(l);
    p += 13 + len;
  }
  return t;
}

// The engine's lookup: hash, start at the bucket of the top byte, compare.
inline int FindLabel(const LabelTable& t, const std::string& name, uint32_t hash) {
  // The scan goes on to the end of the table, not just to the next bucket, but it misses a label
  // that stands before its bucket's start. Of equal entries the first one wins.
  size_t i = (hash >> 24) == 0 ? 0 : t.buckets[hash >> 24];
  for (; i < t.labels.size(); ++i)
    if (t.labels[i].hash == hash && t.labels[i].name == name) return int(i);
  return -1;
}

// The pointer leads into r.files, so r must outlive it and its list must stay unchanged.
inline const kavro::kavroc::OutputFile* FindFile(const kavro::kavroc::CompileResult& r, const std::string& name) {
  for (const auto& f : r.files)
    if (f.name == name) return &f;
  return nullptr;
}

// Token builders for expected expression streams.
inline Bytes Tok(char op, Bytes payload = {}) {
  // The payload length is 16 bits, low byte first. Var with number 300 gives a length of 3 and the
  // payload kind, 0x2C, 0x01.
  Bytes b{uint8_t(op), uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Var(char op, int number, uint8_t kind = 0) { return Tok(op, {kind, uint8_t(number), uint8_t(number >> 8)}); }

}  // namespace kvtest
