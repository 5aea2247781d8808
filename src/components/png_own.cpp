// The engine's own PNG path for the common kinds (8-bit RGB and RGBA, not
// interlaced): chunks walked with their CRCs checked, the IDAT data joined and
// inflated by one libdeflate call, and the rows unfiltered straight in the
// destination. Each filtered row is first spread into 4-byte B, G, R, A
// pixels; the filters work per byte on the byte one pixel back, so they can
// then be undone in place with the previous destination row as "up" (an RGB
// file's fourth byte stays 0 through every filter and is set to 255 last).
#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <new>

#include "components/png_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavro::components {

namespace {

uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int kNotTaken = -1;

bool IsType(const uint8_t* t, const char* name) { return std::memcmp(t, name, 4) == 0; }

inline uint8_t Paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = p > a ? p - a : a - p;
  int pb = p > b ? p - b : b - p;
  int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

void SetOpaque(uint8_t* row, int32_t width) {
  for (int32_t x = 0; x < width; ++x) row[x * 4 + 3] = 0xFF;
}

}  // namespace

bool UnfilterRow4Scalar(uint8_t filter, uint8_t* row, const uint8_t* prev, int32_t width) {
  const int64_t n = int64_t{width} * 4;
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (int64_t i = 4; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - 4]);
      return true;
    case 2:
      for (int64_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (int64_t i = 0; i < n; ++i) {
        int left = i >= 4 ? row[i - 4] : 0;
        row[i] = static_cast<uint8_t>(row[i] + ((left + prev[i]) >> 1));
      }
      return true;
    case 4:
      for (int64_t i = 0; i < n; ++i) {
        int a = i >= 4 ? row[i - 4] : 0, c = i >= 4 ? prev[i - 4] : 0;
        row[i] = static_cast<uint8_t>(row[i] + Paeth(a, prev[i], c));
      }
      return true;
    default:
      return false;
  }
}

#if defined(__SSE2__)
namespace {

inline __m128i Load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void Store32(uint8_t* p, __m128i v) {
  int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

// |x| for 16-bit lanes without SSSE3.
inline __m128i Abs16(__m128i x) {
  __m128i neg = _mm_sub_epi16(_mm_setzero_si128(), x);
  return _mm_max_epi16(x, neg);
}

}  // namespace

bool UnfilterRow4(uint8_t filter, uint8_t* row, const uint8_t* prev, int32_t width) {
  const int64_t n = int64_t{width} * 4;
  const __m128i zero = _mm_setzero_si128();
  switch (filter) {
    case 0:
      return true;
    case 1: {  // prefix sum over pixels, four at a time
      __m128i carry = zero;
      int64_t i = 0;
      for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi8(v, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
        carry = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
      }
      for (; i < n; i += 4) {
        __m128i v = _mm_add_epi8(Load32(row + i), carry);
        Store32(row + i, v);
        carry = v;
      }
      return true;
    }
    case 2: {
      int64_t i = 0;
      for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(v, u));
      }
      for (; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    }
    case 3: {  // one pixel at a time in 16-bit lanes
      __m128i a = zero;
      for (int64_t i = 0; i < n; i += 4) {
        __m128i b = _mm_unpacklo_epi8(Load32(prev + i), zero);
        __m128i x = _mm_unpacklo_epi8(Load32(row + i), zero);
        __m128i avg = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        x = _mm_and_si128(_mm_add_epi16(x, avg), _mm_set1_epi16(0xFF));
        Store32(row + i, _mm_packus_epi16(x, x));
        a = x;
      }
      return true;
    }
    case 4: {  // one pixel at a time in 16-bit lanes; only a - c and on wait for the left pixel
      __m128i a = zero, c = zero;
      const __m128i mask = _mm_set1_epi16(0xFF);
      for (int64_t i = 0; i < n; i += 4) {
        const __m128i b = _mm_unpacklo_epi8(Load32(prev + i), zero);
        const __m128i x = _mm_unpacklo_epi8(Load32(row + i), zero);
        const __m128i bc = _mm_sub_epi16(b, c);
        const __m128i pa = Abs16(bc);                      // |p - a| = |b - c|
        const __m128i b_xor_c = _mm_xor_si128(b, c);
        const __m128i t = _mm_sub_epi16(a, c);
        const __m128i pb = Abs16(t);                       // |p - b| = |a - c|
        const __m128i pc = Abs16(_mm_add_epi16(t, bc));    // |p - c|
        // a when pa <= min(pb, pc); else b when pb <= pc; else c.
        const __m128i not_a = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
        const __m128i b_or_c = _mm_xor_si128(b, _mm_and_si128(b_xor_c, _mm_cmpgt_epi16(pb, pc)));
        const __m128i pred = _mm_xor_si128(a, _mm_and_si128(_mm_xor_si128(a, b_or_c), not_a));
        a = _mm_and_si128(_mm_add_epi16(x, pred), mask);
        Store32(row + i, _mm_packus_epi16(a, a));
        c = b;
      }
      return true;
    }
    default:
      return false;
  }
}
#else
bool UnfilterRow4(uint8_t filter, uint8_t* row, const uint8_t* prev, int32_t width) {
  return UnfilterRow4Scalar(filter, row, prev, width);
}
#endif

// Pixels of alpha 0 become 0x00808080.
void ClearTransparentRow(uint8_t* row, int64_t width) {
  int64_t x = 0;
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m128i grey = _mm_set1_epi32(0x00808080);
  for (; x + 4 <= width; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 4));
    __m128i zero = _mm_cmpeq_epi32(_mm_and_si128(v, alpha), _mm_setzero_si128());
    if (_mm_movemask_epi8(zero) == 0) continue;
    v = _mm_or_si128(_mm_and_si128(zero, grey), _mm_andnot_si128(zero, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x * 4), v);
  }
#endif
  for (; x < width; ++x)
    if (row[x * 4 + 3] == 0) row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = 0x80;
}

int PngDecoder::PreloadOwn() {
  const uint8_t* p = data_;
  const size_t size = size_;
  if (size < 8 + 25 || std::memcmp(p, kSignature, 8) != 0) return kNotTaken;
  size_t pos = 8;
  // IHDR first.
  if (BE32(p + pos) != 13 || !IsType(p + pos + 4, "IHDR")) return kNotTaken;
  const uint8_t* ih = p + pos + 8;
  if (libdeflate_crc32(0, p + pos + 4, 17) != BE32(ih + 13)) return kPngBadData;
  uint32_t w = BE32(ih), h = BE32(ih + 4);
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return kNotTaken;
  if (w > static_cast<uint32_t>(kPngMaxSide) || h > static_cast<uint32_t>(kPngMaxSide)) return kPngTooLarge;
  const uint8_t depth = ih[8], colour = ih[9];
  if (depth != 8 || (colour != 2 && colour != 6) || ih[10] != 0 || ih[11] != 0 || ih[12] != 0) return kNotTaken;
  pos += 25;
  idat_.clear();
  bool in_idat = false, idat_done = false, ended = false;
  while (pos + 12 <= size) {
    const uint32_t len = BE32(p + pos);
    const uint8_t* type = p + pos + 4;
    if (len > 0x7FFFFFFFu || len > size - pos - 12) return kPngBadData;  // truncated or hostile length
    const uint8_t* body = p + pos + 8;
    const bool critical = (type[0] & 0x20) == 0;
    if (libdeflate_crc32(0, type, size_t{len} + 4) != BE32(body + len)) {
      if (critical) return kPngBadData;
      pos += size_t{len} + 12;  // a damaged ancillary chunk is dropped, as libpng does
      continue;
    }
    if (IsType(type, "IDAT")) {
      if (idat_done) return kNotTaken;  // IDAT chunks must be consecutive: let libpng judge
      idat_.insert(idat_.end(), body, body + len);
      in_idat = true;
    } else {
      if (in_idat) idat_done = true;
      in_idat = false;
      if (IsType(type, "IEND")) {
        ended = true;
        break;
      }
      // Chunks that change the pixels the simplified libpng reader returns.
      if (IsType(type, "tRNS")) return kNotTaken;
      if (IsType(type, "gAMA")) {
        if (len != 4) return kNotTaken;
        uint32_t g = BE32(body);
        if (g < 45000 || g > 46000) return kNotTaken;
      }
      if (critical && !IsType(type, "PLTE")) return kNotTaken;  // unknown critical chunk
    }
    pos += size_t{len} + 12;
  }
  (void)ended;
  if (idat_.empty()) return kPngBadData;
  width_ = static_cast<int32_t>(w);
  height_ = static_cast<int32_t>(h);
  channels_ = colour == 6 ? 4 : 3;
  return kPngOk;
}

int PngDecoder::LoadOwn(uint8_t* dst, int32_t height, int64_t stride, size_t capacity, bool clear) {
  const int ch = channels_;
  const int32_t w = width_;
  const size_t row_bytes = size_t{1} + size_t(w) * ch;
  const size_t raw_size = row_bytes * size_t(height);
  // The filtered rows are inflated into the destination itself when it is
  // large enough: RGBA rows from its start (every pixel is read before its
  // spot, never ahead of it, is written), RGB rows against its end (the
  // 4-byte pixels then always land behind the 3-byte ones still to read).
  std::unique_ptr<uint8_t[]> own_raw;
  uint8_t* raw;
  if (stride == int64_t{w} * 4 && capacity >= raw_size) {
    raw = dst + (ch == 4 ? 0 : capacity - raw_size);
  } else {
    own_raw.reset(new (std::nothrow) uint8_t[raw_size]);
    if (!own_raw) return kPngBadData;
    raw = own_raw.get();
  }
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return kPngBadData;
  size_t got = 0;
  libdeflate_result r = libdeflate_zlib_decompress(d, idat_.data(), idat_.size(), raw, raw_size, &got);
  libdeflate_free_decompressor(d);
  ready_ = false;
  if (r != LIBDEFLATE_SUCCESS || got != raw_size) return kPngBadData;
  std::vector<uint8_t> zero_row(size_t(w) * 4 + 16, 0);
  const uint8_t* prev = zero_row.data();
  // A row is finished (made opaque, or its transparent pixels cleared) once
  // the next row has used it as "up".
  auto finish = [&](uint8_t* row) {
    if (ch == 3) {
      SetOpaque(row, w);
    } else if (clear) {
      ClearTransparentRow(row, w);
    }
  };
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = raw + row_bytes * size_t(y);
    uint8_t* out = dst + stride * y;
    const uint8_t filter = src[0];
    ++src;
    if (ch == 4) {
      int32_t x = 0;
#if defined(__SSE2__)
      const __m128i ag = _mm_set1_epi32(static_cast<int32_t>(0xFF00FF00u));
      const __m128i lo = _mm_set1_epi32(0xFF);
      for (; x + 4 <= w; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
        __m128i sw = _mm_or_si128(_mm_and_si128(v, ag),
                                  _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, lo), 16),
                                               _mm_and_si128(_mm_srli_epi32(v, 16), lo)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), sw);
      }
#endif
      for (; x < w; ++x) {
        uint32_t v;
        std::memcpy(&v, src + x * 4, 4);
        v = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
        std::memcpy(out + x * 4, &v, 4);
      }
    } else {
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t v = uint32_t{src[x * 3 + 2]} | (uint32_t{src[x * 3 + 1]} << 8) | (uint32_t{src[x * 3]} << 16);
        std::memcpy(out + x * 4, &v, 4);
      }
    }
    if (!UnfilterRow4(filter, out, prev, w)) return kPngBadData;
    if (y > 0) finish(dst + stride * (y - 1));
    prev = out;
  }
  finish(dst + stride * (height - 1));
  return kPngOk;
}

}  // namespace kavro::components
