/*
 * Builds save data from the inside out: values become variable data, that is compressed into a
 * record body behind a 12-byte header, and the bodies are placed in an image behind an offset
 * table. Each layer takes the finished bytes of the one below and derives its length fields from
 * them. The functions share no state, so a test can damage the bytes between two layers.
 */
#include "support/save_image_builder.h"

#include <cstring>

#include "components/snappy_codec.h"
#include "components/zlib_codec.h"

namespace kavro::test::sd {

// The header grows with the dimensions: dims {2, 3} give 4 + 4 + 8 + 4 = 20 bytes before the
// payload. Neither b nor the dimensions are checked against the payload.
Bytes RawData(uint32_t type, const std::vector<uint32_t>& dims, uint32_t b, const Bytes& payload) {
  Bytes out;
  AppendLE32(out, type);
  AppendLE32(out, static_cast<uint32_t>(dims.size()));
  for (uint32_t d : dims) AppendLE32(out, d);
  AppendLE32(out, b);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes IntData(const std::vector<int64_t>& values, const std::vector<uint32_t>& dims) {
  Bytes p;
  for (int64_t v : values) AppendLE64(p, static_cast<uint64_t>(v));
  return RawData(1, dims, static_cast<uint32_t>(p.size()), p);
}

Bytes DoubleData(const std::vector<double>& values, const std::vector<uint32_t>& dims) {
  Bytes p;
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    AppendLE64(p, bits);
  }
  return RawData(2, dims, static_cast<uint32_t>(p.size()), p);
}

Bytes TextData(const std::vector<std::string>& values, const std::vector<uint32_t>& dims) {
  Bytes p;
  for (const std::string& v : values) {
    // The length prefixes count towards B: "ab" and "c" give 4 + 2 + 4 + 1 = 11.
    AppendLE32(p, static_cast<uint32_t>(v.size()));
    p.insert(p.end(), v.begin(), v.end());
  }
  return RawData(3, dims, static_cast<uint32_t>(p.size()), p);
}

Bytes Snappy(const Bytes& raw) {
  Bytes out(components::SnappyMaxCompressedLength(raw.size()));
  // n is the capacity going in and the length to trim to afterwards.
  size_t n = out.size();
  components::SnappyCompress(raw.data(), raw.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Bytes Zlib(const Bytes& raw, int level) {
  Bytes out(components::ZlibCompressBound(raw.size(), level));
  size_t n = out.size();
  components::ZlibCompress(raw.data(), raw.size(), out.data(), &n, level);
  out.resize(n);
  return out;
}

Bytes Body(uint8_t kind, uint16_t var, uint32_t l1, uint32_t l2, const Bytes& data) {
  Bytes out{kind, 1};
  AppendLE16(out, var);
  AppendLE32(out, l1);
  AppendLE32(out, l2);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes VariableBody(uint16_t var, const Bytes& raw) {
  Bytes c = Snappy(raw);
  return Body(0, var, static_cast<uint32_t>(c.size()), static_cast<uint32_t>(raw.size()), c);
}

Bytes GroupBody(const std::vector<std::pair<uint16_t, Bytes>>& subs) {
  Bytes data;
  uint32_t l2 = 0;
  for (const auto& [var, raw] : subs) {
    Bytes b = VariableBody(var, raw);
    data.insert(data.end(), b.begin(), b.end());
    // l2 adds up the uncompressed data only, whereas l1 covers the sub-blocks as written, with
    // their 12-byte headers and compressed data.
    l2 += static_cast<uint32_t>(raw.size());
  }
  return Body(2, 0, static_cast<uint32_t>(data.size()), l2, data);
}

Bytes LayerData(int32_t width, int32_t height, const Bytes& pixels) {
  Bytes raw;
  AppendLE32(raw, 1680);
  AppendLE32(raw, static_cast<uint32_t>(pixels.size()));
  Bytes block(1680, 0);
  // Counted within the block; in the uncompressed layer data the width is at 8 + 136 = 144.
  WriteLE32(block.data() + 136, static_cast<uint32_t>(width));
  WriteLE32(block.data() + 140, static_cast<uint32_t>(height));
  raw.insert(raw.end(), block.begin(), block.end());
  raw.insert(raw.end(), pixels.begin(), pixels.end());
  return raw;
}

Bytes LayerBody(int32_t width, int32_t height, const Bytes& pixels) {
  Bytes raw = LayerData(width, height, pixels);
  Bytes c = Zlib(raw, 9);
  return Body(1, 0, static_cast<uint32_t>(c.size()), static_cast<uint32_t>(raw.size()), c);
}

Bytes BundleBody(const std::vector<Bytes>& images) {
  Bytes data;
  uint32_t total = 0;
  // There are 500 slots whatever the input: a missing image is two zero lengths, and images past
  // the 500th are ignored.
  for (size_t m = 0; m < 500; ++m) {
    const Bytes empty;
    const Bytes& img = m < images.size() ? images[m] : empty;
    Bytes c = img.empty() ? Bytes{} : Zlib(img, 1);
    AppendLE32(data, static_cast<uint32_t>(img.size()));
    AppendLE32(data, static_cast<uint32_t>(c.size()));
    data.insert(data.end(), c.begin(), c.end());
    // The 8 bytes of lengths count for empty slots too, so a bundle without images has a total of
    // 500 * 8 = 4000.
    total += static_cast<uint32_t>(img.size()) + 8;
  }
  return Body(0, 0, static_cast<uint32_t>(data.size()), total, data);
}

Bytes Image(const std::vector<Record>& records, uint32_t table_field, int64_t count) {
  Bytes out;
  AppendLE32(out, 0x4453564Bu);
  AppendLE32(out, 480);
  AppendLE32(out, static_cast<uint32_t>(count < 0 ? static_cast<int64_t>(records.size()) : count));
  AppendLE32(out, table_field);
  // The table fills bytes 16 to 4111, which is 1024 slots of 4 bytes; unused slots stay 0.
  out.resize(4112, 0);
  for (const Record& r : records) {
    // Runs before the record is appended, while out.size() is still its start. dno counts from 1
    // to 1024: 1 uses bytes 16 to 19. If a dno repeats, both records are written and the slot
    // points to the later one.
    WriteLE32(out.data() + 16 + 4 * (r.dno - 1), static_cast<uint32_t>(out.size()));
    AppendLE32(out, r.dno);
    out.insert(out.end(), r.body.begin(), r.body.end());
  }
  return out;
}

}  // namespace kavro::test::sd
