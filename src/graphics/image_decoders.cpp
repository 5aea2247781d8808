/*
 * Turns the bytes of BMP and .kcg files into a BGRA buffer held by a DecodedImage, and packs
 * pixels back into .kcg; PSD input is refused. The decoders check sizes against the data first,
 * then allocate, then fill, and set the output fields at the end, so a failure leaves the caller's
 * image as it was. A .kcg image is stored as two separately packed halves, which are unpacked as a
 * two-row job for the pixel workers. EncodeKcg writes the layout that DecodeKcg reads.
 */
#include "graphics/image_decoders.h"

#include <cstring>
#include <vector>

#include <zlib.h>

#include "common/bytes.h"
#include "common/report.h"
#include "components/png_codec.h"
#include "components/snappy_codec.h"
#include "components/webp_codec.h"
#include "files/game_files.h"
#include "graphics/image.h"
#include "graphics/pixel_workers.h"

namespace kavro::gfx {

namespace {

void ReportUnusable(const char* command, const char* name) {
  ReportScriptError(kErrImageNotFound, 1, command ? command : "", name ? name : "");
}

int32_t ReadLES32(const uint8_t* p) { return static_cast<int32_t>(ReadLE32(p)); }

}  // namespace

// ---- BMP ----
// Headers: 14-byte file header, then an info header of 12 (OS/2 core: 16-bit
// sizes, 3-byte palette entries) or at least 40 bytes. Rows bottom-up unless
// the height is negative, each padded to 4 bytes.
int DecodeBmp(const uint8_t* d, size_t size, const char* name, const char* command, DecodedImage* out) {
  // The smallest accepted file is 14 + 12 bytes, which covers the reads of the 12-byte header
  // variant; the longer variant needs 54 and checks for it below.
  if (size < 26 || d[0] != 'B' || d[1] != 'M') {
    ReportUnusable(command, name);
    return -1;
  }
  const uint32_t pixel_offset = ReadLE32(d + 10);
  const uint32_t header = ReadLE32(d + 14);
  int64_t width, height;
  uint32_t bits, compression = 0, colours_used = 0, entry_bytes;
  if (header == 12) {
    width = ReadLE16(d + 18);
    height = static_cast<int16_t>(ReadLE16(d + 20));
    bits = ReadLE16(d + 24);
    entry_bytes = 3;
  } else if (header >= 40 && size >= 54) {
    width = ReadLES32(d + 18);
    height = ReadLES32(d + 22);
    bits = ReadLE16(d + 28);
    compression = ReadLE32(d + 30);
    colours_used = ReadLE32(d + 46);
    entry_bytes = 4;
  } else {
    ReportUnusable(command, name);
    return -1;
  }
  const bool top_down = height < 0;
  // Height is held in 64 bits, so even the lowest 32-bit value can be negated.
  if (top_down) height = -height;
  if (width <= 0 || height <= 0) {
    ReportUnusable(command, name);
    return -1;
  }
  if (width > kMaxImageSide || height > kMaxImageSide) {
    ReportScriptError(kErrImageSizeLimit, 1, name ? name : "");
    return -1;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    ReportUnusable(command, name);
    return -1;
  }
  // 32-bit files may name their (standard) channel masks.
  if (compression != 0 && !(bits == 32 && compression == 3)) {
    ReportScriptError(kErrBmpCompressed, 1);
    return -1;
  }
  // Rounds a row up to whole 32-bit units: 3 pixels of 24 bits are 72 bits, giving 3 units or 12
  // bytes.
  const int64_t stride = (width * bits + 31) / 32 * 4;
  // This one test covers the row reads of the copy loop below, whichever way the rows run.
  if (int64_t{pixel_offset} + stride * height > static_cast<int64_t>(size)) {
    ReportUnusable(command, name);  // truncated
    return -1;
  }
  uint32_t palette[256];
  // Entries the file does not supply stay opaque black, so a pixel index past the stored colours
  // still has a defined value.
  for (uint32_t& c : palette) c = 0xFF000000u;
  if (bits <= 8) {
    uint32_t count = 1u << bits;
    if (colours_used != 0 && colours_used < count) count = colours_used;
    // Computed in 64 bits, because a huge header size would wrap in 32 and slip past the bounds
    // test.
    const uint64_t at = 14 + uint64_t{header};
    if (at + uint64_t{count} * entry_bytes > size) {
      ReportUnusable(command, name);
      return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = d + at + i * entry_bytes;
      palette[i] = uint32_t{e[0]} | (uint32_t{e[1]} << 8) | (uint32_t{e[2]} << 16) | 0xFF000000u;  // opaque
    }
  }
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  uint8_t* pixels = AllocImageForDecode(w, h);
  if (!pixels) return -1;
  for (int32_t y = 0; y < h; ++y) {
    // Output rows run top to bottom; for a bottom-up file of 10 rows, output row 0 comes from
    // stored row 9.
    const uint8_t* src = d + pixel_offset + stride * (top_down ? y : h - 1 - y);
    uint8_t* dst = pixels + int64_t{y} * w * 4;
    switch (bits) {
      case 32:
        std::memcpy(dst, src, size_t(w) * 4);
        break;
      case 24:
        for (int32_t x = 0; x < w; ++x) {
          dst[x * 4 + 0] = src[x * 3 + 0];
          dst[x * 4 + 1] = src[x * 3 + 1];
          dst[x * 4 + 2] = src[x * 3 + 2];
          dst[x * 4 + 3] = 0xFF;
        }
        break;
      default: {
        const uint32_t mask = (1u << bits) - 1;
        for (int32_t x = 0; x < w; ++x) {
          const int64_t bit = int64_t{x} * bits;
          // The leftmost pixel sits in the high bits. With 4 bits and x = 3, bit 12 falls in byte
          // 1 and the shift is 8 - 4 - 4 = 0, so the low half of that byte is taken.
          const uint32_t index = (src[bit >> 3] >> (8 - bits - (bit & 7))) & mask;
          WriteLE32(dst + x * 4, palette[index]);
        }
      }
    }
  }
  out->pixels = pixels;
  out->width = w;
  out->height = h;
  out->has_alpha = bits == 32;
  return 0;
}

// ---- PSD ----
int DecodePsd(const uint8_t* d, size_t size, const char* name) {
  if (size >= 26) {
    // Big-endian height at 14 and width at 18, taken for the record only.
    [[maybe_unused]] uint32_t height = (uint32_t{d[14]} << 24) | (uint32_t{d[15]} << 16) | (uint32_t{d[16]} << 8) | d[17];
    [[maybe_unused]] uint32_t width = (uint32_t{d[18]} << 24) | (uint32_t{d[19]} << 16) | (uint32_t{d[20]} << 8) | d[21];
  }
  ReportScriptError(kErrPsdRefused, 1, name ? name : "");
  return -1;
}

// ---- .kcg ----
namespace {

constexpr size_t kKcgHeader = 56;

// One independently packed part. The two parts write to separate ranges of the same pixel buffer
// and each has its own status, so they can run at once without a lock.
struct KcgHalf {
  const uint8_t* src = nullptr;
  size_t packed = 0;
  uint8_t* dst = nullptr;
  size_t unpacked = 0;
  int status = 0;  // 0 ok
};
struct KcgJob {
  uint32_t method = 0;
  int32_t width = 0;
  KcgHalf half[2];
};

void UnpackHalf(const KcgJob& job, KcgHalf& h) {
  if (h.unpacked == 0) return;  // an empty part (a one-row image's first half) has nothing to unpack
  // Starts as the declared size and must come back equal; a stream that unpacks to less counts as
  // failed, since the buffer's pixels were not cleared beforehand.
  size_t got = h.unpacked;
  switch (job.method) {
    case 0:
      std::memcpy(h.dst, h.src, h.unpacked);
      break;
    case 1:
      h.status = files::InflateZlib(h.src, h.packed, h.dst, &got) == files::kInflateOk && got == h.unpacked ? 0 : -1;
      break;
    case 2:
      h.status = components::SnappyUncompress(h.src, h.packed, h.dst, &got) == components::kSnappyOk &&
                         got == h.unpacked
                     ? 0
                     : -1;
      break;
    case 3: {
      const size_t row = size_t(job.width) * 4;
      // WebP decodes to a picture, not a byte stream, so this half has to be a whole number of
      // rows. The width is above 0 by the time a job is run.
      const int32_t rows = static_cast<int32_t>(h.unpacked / row);
      h.status = h.unpacked % row == 0 &&
                         (rows == 0 || components::WebpDecodeBGRA(h.src, h.packed, h.dst, job.width, rows,
                                                                  static_cast<int64_t>(row)) == 0)
                     ? 0
                     : -1;
      break;
    }
  }
}

// Each half also clears its transparent pixels while they are in the cache
// (whole pixels only; one straddling the halves is left to the caller).
void RunKcgHalves(const PixelJob& job, int32_t first, int32_t end) {
  auto* k = static_cast<KcgJob*>(job.user);
  for (int32_t i = first; i < end; ++i) {
    KcgHalf& h = k->half[i];
    UnpackHalf(*k, h);
    if (h.status != 0) continue;
    // Skips the tail of a pixel begun in the first half. If that half has 10 bytes, 10 % 4 = 2 and
    // the second starts with the last 2 bytes of that pixel, so lead is 2. Division by 4 drops the
    // partial pixel at the end of the first half.
    const size_t lead = i == 0 ? 0 : (4 - k->half[0].unpacked % 4) % 4;
    if (h.unpacked > lead) components::ClearTransparentRow(h.dst + lead, int64_t((h.unpacked - lead) / 4));
  }
}

}  // namespace

int DecodeKcg(const uint8_t* d, size_t size, const char* name, DecodedImage* out) {
  // The size test comes first, so the header reads below stay inside the data.
  if (size < kKcgHeader || std::memcmp(d, "KCG\0", 4) != 0) {
    ShowMessageBox("", kFileCheckError);
    return -1;
  }
  const int32_t w = ReadLES32(d + 4), h = ReadLES32(d + 8);
  const uint32_t method = ReadLE32(d + 16);
  if (w > kMaxImageSide || h > kMaxImageSide) {
    ReportScriptError(kErrImageSizeLimit, 1, name ? name : "");
    return -1;
  }
  // The sizes in the file are checked against the image and the file, so a
  // lying header can neither leave pixels unset nor read past the data.
  const uint64_t image_bytes = uint64_t(w < 0 ? 0 : w) * uint64_t(h < 0 ? 0 : h) * 4;
  KcgJob job;
  job.method = method;
  job.width = w;
  bool ok = w > 0 && h > 0 && method <= 3;
  if (ok && method == 0) {
    ok = size - kKcgHeader >= image_bytes;
    // Two halves of a plain copy: rows split at the middle.
    const size_t first = size_t(h / 2) * size_t(w) * 4;
    // With 5 rows the halves get 2 and 3; a single row leaves the first half empty.
    job.half[0] = {d + kKcgHeader, first, nullptr, first, 0};
    job.half[1] = {d + kKcgHeader + first, image_bytes - first, nullptr, image_bytes - first, 0};
  } else if (ok) {
    // Held in 64 bits so that sums of these 32-bit fields cannot wrap and pass the checks.
    const uint64_t u1 = ReadLE32(d + 32), p1 = ReadLE32(d + 36), u2 = ReadLE32(d + 48), p2 = ReadLE32(d + 52);
    // The unpacked sizes must add up to the image exactly: less would leave pixels unset, more
    // would write past them.
    ok = u1 + u2 == image_bytes && kKcgHeader + p1 + p2 <= size;
    job.half[0] = {d + kKcgHeader, size_t(p1), nullptr, size_t(u1), 0};
    job.half[1] = {d + kKcgHeader + p1, size_t(p2), nullptr, size_t(u2), 0};
  }
  if (!ok) {
    ShowMessageBox("", kFileCheckError);
    return -1;
  }
  uint8_t* pixels = AllocImageForDecode(w, h);
  if (!pixels) return -1;
  job.half[0].dst = pixels;
  job.half[1].dst = pixels + job.half[0].unpacked;
  // Two or more workers unpack the halves at once; one worker runs both.
  PixelJob pj;
  pj.code = kJobKcgCopy + static_cast<int32_t>(method);
  // A row here means a half, so the range given to RunKcgHalves indexes half[].
  pj.rows = 2;
  pj.run = RunKcgHalves;
  pj.user = &job;
  // The job lives on this stack and its statuses are read next, so both halves must be finished
  // when this returns.
  RunPixelJob(pj);
  for (int i = 0; i < 2; ++i)
    if (job.half[i].status != 0) {
      FreeImage(pixels);
      ShowMessageBox("", i == 0 ? "Uncompress Status Error 1." : "Uncompress Status Error 2.");
      return -1;
    }
  if (const size_t cut = job.half[0].unpacked % 4; cut != 0) {
    // This pixel has its alpha in the second half, so it can be tested only once both are
    // unpacked. With 10 bytes in the first half it starts at byte 8 and its alpha is byte 11.
    uint8_t* p = pixels + job.half[0].unpacked - cut;  // the pixel the halves share
    if (p[3] == 0) p[0] = p[1] = p[2] = 0x80;
  }
  out->pixels = pixels;
  out->width = w;
  out->height = h;
  out->has_alpha = true;
  return 0;
}

int EncodeKcg(const uint8_t* bgra, int32_t width, int32_t height, int method, std::vector<uint8_t>* out) {
  if (!bgra || !out || width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide || method < 0 ||
      method > 3)
    return -1;
  const size_t row = size_t(width) * 4, total = row * size_t(height);
  const int32_t top_rows = height / 2;
  // Split between rows, so no pixel straddles the halves and the WebP method gets whole rows.
  const uint8_t* src[2] = {bgra, bgra + row * size_t(top_rows)};
  const size_t len[2] = {row * size_t(top_rows), total - row * size_t(top_rows)};
  std::vector<uint8_t> parts[2];
  for (int i = 0; method != 0 && i < 2; ++i) {
    // A one-row image has an empty first half; its sizes are written as 0 and UnpackHalf skips it.
    if (len[i] == 0) continue;
    if (method == 1) {
      uLongf n = compressBound(uLong(len[i]));
      // Room for the worst case first; the vector is cut to the real length after packing.
      parts[i].resize(n);
      if (compress2(parts[i].data(), &n, src[i], uLong(len[i]), 9) != Z_OK) return -1;
      parts[i].resize(n);
    } else if (method == 2) {
      size_t n = components::SnappyMaxCompressedLength(len[i]);
      parts[i].resize(n);
      if (components::SnappyCompress(src[i], len[i], parts[i].data(), &n) != components::kSnappyOk) return -1;
      parts[i].resize(n);
    } else if (components::EncodeWebp(src[i], width, int32_t(len[i] / row), int64_t(row), 6, -1, &parts[i]) != 0) {
      return -1;
    }
  }
  Bytes k = {'K', 'C', 'G', 0};
  AppendLE32(k, uint32_t(width));
  AppendLE32(k, uint32_t(height));
  AppendLE32(k, 0);
  AppendLE32(k, uint32_t(method));
  // Zero padding up to offset 32, where the decoder reads the first pair of sizes; the second pair
  // starts at 48.
  k.resize(32, 0);
  // A plain copy stores zero sizes, since the decoder works out its split from the width and
  // height.
  AppendLE32(k, method == 0 ? 0 : uint32_t(len[0]));
  AppendLE32(k, uint32_t(parts[0].size()));
  k.resize(48, 0);
  AppendLE32(k, method == 0 ? 0 : uint32_t(len[1]));
  AppendLE32(k, uint32_t(parts[1].size()));
  if (method == 0) {
    k.insert(k.end(), bgra, bgra + total);
  } else {
    // The parts follow each other without a gap, because the decoder finds the second one by
    // adding the first packed size.
    for (const auto& part : parts) k.insert(k.end(), part.begin(), part.end());
  }
  *out = std::move(k);
  return 0;
}

}  // namespace kavro::gfx
