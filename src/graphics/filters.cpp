// The pixel side of the image filters: every PasteLayer code, the resize
// kinds and the rotation, on plain buffers. Row-parallel work runs as pixel
// jobs (11 nearest resize, 21 bilinear resize, 29 filter rows, 41 scaling);
// each band computes its rows from the source alone, so bands never depend
// on each other.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "graphics/blend.h"
#include "graphics/filters.h"
#include "graphics/pixel_workers.h"

namespace kavro::gfx {

namespace {

constexpr int32_t kJobNearest = 11, kJobBilinear = 21, kJobFilterRows = 29, kJobScaling = 41;

inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Runs fn(first, end) over `rows` rows on the pixel workers.
template <class Fn> void Banded(int32_t code, int32_t rows, Fn& fn) {
  PixelJob job;
  job.code = code;
  job.rows = rows;
  job.user = &fn;
  job.run = [](const PixelJob& j, int32_t first, int32_t end) { (*static_cast<Fn*>(j.user))(first, end); };
  RunPixelJob(job);
}

// A rectangle of pixels: origin pointer, width, height, stride in pixels.
struct View {
  const uint8_t* px;
  int32_t w, h;
  int64_t stride;
  const uint8_t* Row(int64_t y) const { return px + y * stride * 4; }
};

// Work buffers are written whole before they are read: left uninitialised.
using Buf = std::unique_ptr<uint8_t[]>;
Buf NewBuf(int64_t w, int64_t h) { return Buf(new uint8_t[size_t(w) * size_t(h) * 4 + 64]); }
View Whole(const uint8_t* px, int32_t w, int32_t h) { return View{px, w, h, w}; }

// dst (src.h wide, src.w tall) = transpose of src.
void Transpose(const View& src, uint8_t* dst) {
  const int32_t w = src.w, h = src.h;
  auto rows = [&](int32_t first, int32_t end) {  // rows of dst = columns of src
    constexpr int32_t kBlock = 16;
    for (int32_t x0 = first; x0 < end; x0 += kBlock)
      for (int32_t y0 = 0; y0 < h; y0 += kBlock) {
        const int32_t x1 = std::min(end, x0 + kBlock), y1 = std::min(h, y0 + kBlock);
        for (int32_t y = y0; y < y1; ++y) {
          const uint32_t* s = reinterpret_cast<const uint32_t*>(src.Row(y));
          for (int32_t x = x0; x < x1; ++x) std::memcpy(dst + (int64_t{x} * h + y) * 4, s + x, 4);
        }
      }
  };
  Banded(kJobFilterRows, w, rows);
}

// Resampling along columns: output row j is the weighted sum of the source
// rows listed for j. Weights are integers; the sum is divided by den[j] + 1
// (truncating) and limited to 0..255.
struct Taps {
  std::vector<int32_t> first, count, den;  // per output row
  std::vector<int32_t> index, weight;      // per tap
};

void WeightedRows(const uint8_t* const* src_rows, int32_t w, const Taps& taps, int32_t out_rows, uint8_t* dst) {
  auto rows = [&](int32_t first, int32_t end) {
    std::vector<const uint8_t*> ptrs;
    for (int32_t j = first; j < end; ++j) {
      const int32_t n = taps.count[j], f = taps.first[j];
      ptrs.resize(size_t(n));
      for (int32_t k = 0; k < n; ++k) ptrs[size_t(k)] = src_rows[taps.index[size_t(f + k)]];
      FilterRow r;
      r.dst = dst + int64_t{j} * w * 4;
      r.rows = ptrs.data();
      r.table = taps.weight.data() + f;
      r.count = w;
      r.a = taps.den[j];
      r.b = n;
      FilterRows[kRowWeightsV](r);
    }
  };
  Banded(kJobFilterRows, out_rows, rows);
}

// Separable resampling of a w x h image to tw x th: rows first (each output
// row from source rows), then columns (through a transpose, so that both
// passes run the same row kernel).
void Separable(const View& src, const Taps& tx, int32_t tw, const Taps& ty, int32_t th, uint8_t* dst) {
  const int32_t w = src.w;
  Buf v = NewBuf(w, th), t = NewBuf(w, th), u = NewBuf(tw, th);
  std::vector<const uint8_t*> rows(static_cast<size_t>(src.h));
  for (int32_t y = 0; y < src.h; ++y) rows[size_t(y)] = src.Row(y);
  WeightedRows(rows.data(), w, ty, th, v.get());  // w wide, th tall
  Transpose(Whole(v.get(), w, th), t.get());      // th wide, w tall
  std::vector<const uint8_t*> cols(static_cast<size_t>(w));
  for (int32_t x = 0; x < w; ++x) cols[size_t(x)] = t.get() + int64_t{x} * th * 4;
  WeightedRows(cols.data(), th, tx, tw, u.get());  // th wide, tw tall
  Transpose(Whole(u.get(), th, tw), dst);          // tw wide, th tall
}

// ---- blurs ----

void BoxRows(const View& in, int32_t r, uint8_t* dst) {
  const int32_t w = in.w, h = in.h;
  std::vector<uint8_t> zero(size_t(w) * 4 + 64, 0);
  auto rows = [&](int32_t first, int32_t end) {
    std::vector<int32_t> sums(size_t(w) * 4 + 16, 0);
    FilterRow s;
    s.sums = sums.data();
    s.count = w;
    s.src2 = zero.data();
    for (int32_t y = std::max(0, first - r); y <= std::min(h - 1, first + r); ++y) {
      s.src = in.Row(y);
      FilterRows[kRowBoxSlide](s);
    }
    for (int32_t y = first; y < end; ++y) {
      if (y > first) {
        const int32_t enter = y + r, leave = y - r - 1;
        s.src = enter < h ? in.Row(enter) : zero.data();
        s.src2 = leave >= 0 ? in.Row(leave) : zero.data();
        FilterRows[kRowBoxSlide](s);
      }
      FilterRow d;
      d.dst = dst + int64_t{y} * w * 4;
      d.sums = sums.data();
      d.count = w;
      d.a = std::min(h - 1, y + r) - std::max(0, y - r) + 1;
      FilterRows[kRowBoxDivide](d);
    }
  };
  Banded(kJobFilterRows, h, rows);
}

void BoxColumns(const View& src, int32_t r, uint8_t* dst) {
  Buf t = NewBuf(src.w, src.h), u = NewBuf(src.w, src.h);
  Transpose(src, t.get());
  BoxRows(Whole(t.get(), src.h, src.w), r, u.get());
  Transpose(Whole(u.get(), src.h, src.w), dst);
}

Taps ClampedKernelTaps(int32_t n, const std::vector<int32_t>& kernel, int32_t r) {
  Taps t;
  int32_t sum = 0;
  for (int32_t v : kernel) sum += v;
  for (int32_t j = 0; j < n; ++j) {
    t.first.push_back(static_cast<int32_t>(t.index.size()));
    t.count.push_back(2 * r + 1);
    t.den.push_back(sum - 1);
    for (int32_t k = -r; k <= r; ++k) {
      t.index.push_back(std::clamp(j + k, 0, n - 1));
      t.weight.push_back(kernel[size_t(k + r)]);
    }
  }
  return t;
}

void WeightedBlur(const View& src, int32_t r, uint8_t* dst) {
  std::vector<int32_t> kernel(size_t(2 * r + 1));
  SoftShadowKernel(r, kernel.data());
  Separable(src, ClampedKernelTaps(src.w, kernel, r), src.w, ClampedKernelTaps(src.h, kernel, r), src.h, dst);
}

void KeepSourceAlpha(uint8_t* dst, const View& src) {
  for (int32_t y = 0; y < src.h; ++y) {
    const uint8_t* s = src.Row(y);
    uint8_t* d = dst + int64_t{y} * src.w * 4;
    for (int32_t x = 0; x < src.w; ++x) d[x * 4 + 3] = s[x * 4 + 3];
  }
}

void ZeroColours(uint8_t* px, int64_t n) {
  for (int64_t i = 0; i < n; ++i) px[i * 4] = px[i * 4 + 1] = px[i * 4 + 2] = 0;
}

// ---- point operations through the row chains ----

void PointRows(FilterRowKind kind, const View& src, uint8_t* dst, int64_t dst_stride, int32_t a) {
  auto rows = [&](int32_t first, int32_t end) {
    for (int32_t y = first; y < end; ++y) {
      FilterRow r;
      r.dst = dst + y * dst_stride * 4;
      r.src = src.Row(y);
      r.count = src.w;
      r.a = a;
      FilterRows[kind](r);
    }
  };
  Banded(kJobFilterRows, src.h, rows);
}

uint32_t ScatterHash(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ seed;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// The in-place codes on an image of w x h over rect: 19, 24, 27. Returns
// the has-alpha flag of the result.
int ApplyInPlace(int code, uint8_t* px, int32_t w, int32_t h, IRect rect, bool has_alpha, const FilterParams& p) {
  const View v{px + (int64_t{rect.top} * w + rect.left) * 4, rect.width(), rect.height(), w};
  const bool whole = rect.left == 0 && rect.top == 0 && rect.right == w - 1 && rect.bottom == h - 1;
  switch (code) {
    case 19:
      PointRows(kRowThreshold, v, const_cast<uint8_t*>(v.px), w, static_cast<int32_t>(std::clamp<int64_t>(p.value, 0, 256)));
      return has_alpha;
    case 24: {
      const uint32_t value = static_cast<uint32_t>(p.value);
      for (int32_t y = 0; y < v.h; ++y) {
        uint8_t* d = const_cast<uint8_t*>(v.Row(y));
        for (int32_t x = 0; x < v.w; ++x, d += 4) {
          if (p.fill_type == 2) {
            d[3] = static_cast<uint8_t>(value);
          } else {
            const uint32_t word = p.fill_type == 1 ? (0xFF000000u | (value & 0xFFFFFF)) : value;
            std::memcpy(d, &word, 4);
          }
        }
      }
      if (p.fill_type == 2) return ((value & 0xFF) != 255 || !whole) ? 1 : 0;
      if (p.fill_type == 3) return ((value >> 24) < 255 || !whole) ? 1 : 0;
      return has_alpha;
    }
    case 27: {
      for (int32_t y = 0; y < v.h; ++y) {
        uint8_t* d = const_cast<uint8_t*>(v.Row(y));
        for (int32_t x = 0; x < v.w; ++x) {
          const int64_t ix = rect.left + x;
          const int64_t start = LayerPos(p.start), end = LayerPos(p.end);
          int64_t ramp;
          if (end == start) ramp = ix >= start ? 255 : 0;  // equal ends: a hard edge
          else ramp = std::clamp<int64_t>((ix - start) * 255 / (end - start), 0, 255);
          d[x * 4 + 3] = static_cast<uint8_t>(d[x * 4 + 3] * ramp / 255);
        }
      }
      return 1;
    }
  }
  return has_alpha;
}

}  // namespace

int ApplyInPlaceFilter(int code, uint8_t* px, int32_t w, int32_t h, IRect rect, bool has_alpha, const FilterParams& p) {
  return ApplyInPlace(code, px, w, h, rect, has_alpha, p);
}

bool FilterCodeKnown(int code) {
  switch (code) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12:
    case 19: case 20: case 21: case 22: case 23: case 24: case 27: case 28: case 30: case 38: case 39: case 40:
      return true;
  }
  return false;
}
bool FilterKeepsWholeImage(int code) { return code == 19 || (code >= 24 && code <= 26); }
bool FilterWorksInPlace(int code) { return code == 19 || (code >= 24 && code <= 27); }

void SoftShadowKernel(int32_t r, int32_t* weights) {
  const int32_t band = r / 4;
  for (int32_t k = -r; k <= r; ++k) {
    const int32_t d = k < 0 ? -k : k;
    weights[k + r] = d <= band + 1 ? 512 : (d - band - 1 >= 31 ? 0 : 512 >> (d - band - 1));
  }
}

int FilterPixels(int code, const uint8_t* src_px, int32_t src_w, int32_t src_h, IRect rect, bool has_alpha,
                 uint8_t* dst, const FilterParams& p) {
  if (!FilterCodeKnown(code)) return -1;
  if (FilterKeepsWholeImage(code)) return ApplyInPlace(code, dst, src_w, src_h, rect, has_alpha, p);
  const View src{src_px + (int64_t{rect.top} * src_w + rect.left) * 4, rect.width(), rect.height(), src_w};
  const int32_t W = src.w, H = src.h;
  const int64_t n = int64_t{W} * H;
  const int32_t r = static_cast<int32_t>(std::clamp<int64_t>(p.value, 1, 1 << 20));
  const int32_t rw = std::min(r, std::max(W, H));  // a window wider than the image sums it all
  auto copy_rows = [&] {
    for (int32_t y = 0; y < H; ++y) std::memcpy(dst + int64_t{y} * W * 4, src.Row(y), size_t(W) * 4);
  };
  switch (code) {
    case 1:
      PointRows(kRowBrightness, src, dst, W, static_cast<int32_t>(std::clamp<int64_t>(p.value, 0, 256)) - 128);
      break;
    case 28: PointRows(kRowNegative, src, dst, W, 0); break;
    case 39: PointRows(kRowSepia, src, dst, W, 0); break;
    case 12:
    case 30: {
      auto rows = [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
          if (code == 12) ApplyToneTable(dst + int64_t{y} * W * 4, src.Row(y), W, static_cast<uint32_t>(p.value));
          else ApplySaturation(dst + int64_t{y} * W * 4, src.Row(y), W, static_cast<int32_t>(std::clamp<int64_t>(p.value, 0, 256)));
        }
      };
      Banded(kJobFilterRows, H, rows);
      break;
    }
    case 8:
    case 9: copy_rows(); break;
    case 11:
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) std::memcpy(dst + (int64_t{y} * W + x) * 4, src.Row(y) + int64_t{W - 1 - x} * 4, 4);
      break;
    case 38:
      for (int32_t y = 0; y < H; ++y) std::memcpy(dst + int64_t{y} * W * 4, src.Row(H - 1 - y), size_t(W) * 4);
      break;
    case 2:
    case 6: {
      WeightedBlur(src, rw, dst);
      if (code == 6) ZeroColours(dst, n);
      else if (!has_alpha) KeepSourceAlpha(dst, src);
      break;
    }
    case 3:
    case 4:
    case 5:
    case 7: {
      if (code == 3) {
        BoxColumns(src, rw, dst);
      } else if (code == 4) {
        BoxRows(src, rw, dst);
      } else {
        Buf tmp = NewBuf(W, H);
        BoxColumns(src, rw, tmp.get());
        BoxRows(Whole(tmp.get(), W, H), rw, dst);
      }
      if (code == 7 && has_alpha) ZeroColours(dst, n);
      else if (!has_alpha) KeepSourceAlpha(dst, src);
      break;
    }
    case 10: {
      static const int8_t kNeighbours[24][2] = {
          {-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {2, -1}, {-2, 0}, {-1, 0},
          {1, 0},   {2, 0},   {-2, 1}, {-1, 1}, {0, 1},  {1, 1},   {2, 1},   {-2, 2}, {-1, 2}, {0, 2},  {1, 2},  {2, 2}};
      const int64_t step = std::max<int64_t>(1, p.value / 2);
      auto rows = [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y)
          for (int32_t x = 0; x < W; ++x) {
            const int8_t* o = kNeighbours[ScatterHash(uint32_t(x), uint32_t(y), p.seed) % 24];
            const int64_t sx = std::clamp<int64_t>(x + o[0] * step, 0, W - 1);
            const int64_t sy = std::clamp<int64_t>(y + o[1] * step, 0, H - 1);
            std::memcpy(dst + (int64_t{y} * W + x) * 4, src.Row(sy) + sx * 4, 4);
          }
      };
      Banded(kJobFilterRows, H, rows);
      break;
    }
    case 20: {
      const int64_t cx = W / 2, cy = H / 2;
      for (int64_t by = FloorDiv(-cy, r); cy + by * r <= H - 1; ++by) {
        const int64_t y0 = std::max<int64_t>(0, cy + by * r), y1 = std::min<int64_t>(H - 1, cy + by * r + r - 1);
        for (int64_t bx = FloorDiv(-cx, r); cx + bx * r <= W - 1; ++bx) {
          const int64_t x0 = std::max<int64_t>(0, cx + bx * r), x1 = std::min<int64_t>(W - 1, cx + bx * r + r - 1);
          int64_t sum[3] = {0, 0, 0};
          for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x)
              for (int c = 0; c < 3; ++c) sum[c] += src.Row(y)[x * 4 + c];
          const int64_t count = (y1 - y0 + 1) * (x1 - x0 + 1);
          for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x) {
              uint8_t* d = dst + (y * W + x) * 4;
              for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(sum[c] / count);
              d[3] = src.Row(y)[x * 4 + 3];
            }
        }
      }
      break;
    }
    case 21:
    case 22:
    case 23: {
      const double a = static_cast<double>(std::clamp<int64_t>(p.value, -(int64_t{1} << 30), int64_t{1} << 30));
      auto rows = [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
          const int64_t shift_x = (code != 22)
              ? static_cast<int64_t>(std::trunc(a * std::sin(double(rect.top + y + p.phase) * 0.017453292)))
              : 0;
          for (int32_t x = 0; x < W; ++x) {
            const int64_t shift_y = (code != 21)
                ? static_cast<int64_t>(std::trunc(a * std::cos(double(rect.left + x + p.phase) * 0.017453292)))
                : 0;
            const int64_t sx = std::clamp<int64_t>(x + shift_x, 0, W - 1);
            const int64_t sy = std::clamp<int64_t>(y + shift_y, 0, H - 1);
            std::memcpy(dst + (int64_t{y} * W + x) * 4, src.Row(sy) + sx * 4, 4);
          }
        }
      };
      Banded(kJobFilterRows, H, rows);
      break;
    }
    case 40: {
      const int64_t cx = W / 2, cy = H / 2;
      const int64_t maxr = static_cast<int64_t>(std::ceil(std::sqrt(double(cx * cx + cy * cy)))) + 1;
      std::vector<int32_t> cs(size_t(maxr + 1)), sn(size_t(maxr + 1));
      for (int64_t d = 0; d <= maxr; ++d) {
        const double tenths = double(p.value) * double(maxr - d) / double(maxr);
        const double rad = tenths / 10.0 * std::numbers::pi / 180.0;
        cs[size_t(d)] = static_cast<int32_t>(std::lround(std::cos(rad) * 256));
        sn[size_t(d)] = static_cast<int32_t>(std::lround(std::sin(rad) * 256));
      }
      auto rows = [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y)
          for (int32_t x = 0; x < W; ++x) {
            const int64_t dx = x - cx, dy = y - cy;
            const int64_t d = std::min<int64_t>(maxr, static_cast<int64_t>(std::sqrt(double(dx * dx + dy * dy))));
            const int64_t c = cs[size_t(d)], s = sn[size_t(d)];
            const int64_t sx = std::clamp<int64_t>(cx + ((dx * c - dy * s) >> 8), 0, W - 1);
            const int64_t sy = std::clamp<int64_t>(cy + ((dx * s + dy * c) >> 8), 0, H - 1);
            std::memcpy(dst + (int64_t{y} * W + x) * 4, src.Row(sy) + sx * 4, 4);
          }
      };
      Banded(kJobFilterRows, H, rows);
      break;
    }
    case 27: {
      copy_rows();
      FilterParams q = p;
      q.start -= rect.left;
      q.end -= rect.left;
      IRect all{0, 0, W - 1, H - 1};
      // The ramp is in the source's x; shift it to the work buffer's.
      return ApplyInPlace(27, dst, W, H, all, has_alpha, q);
    }
  }
  return has_alpha;
}

// ---- resize ----

bool ResizeKindKnown(int kind) { return kind == 10 || kind == 21 || kind == 31 || kind == 41 || kind == 51; }

void ResizeTargetSize(const ResizeRequest& r, int64_t* w, int64_t* h) {
  const bool hundredths = r.kind == 21 || r.kind == 41;
  *w = hundredths ? r.tw / 100 : r.tw;
  *h = hundredths ? r.th / 100 : r.th;
}

namespace {

// Bilinear position tables: per output index the left source index and the
// fraction (0..256) toward the next, both kept inside 0..n-1.
void BilinearTable(int64_t n, int64_t count, int64_t origin256, int64_t step_num, int64_t step_den, int32_t* out) {
  for (int64_t i = 0; i < count; ++i) {
    int64_t pos = origin256 + (step_den ? step_num * i / step_den : 0);
    int64_t x = pos >> 8, f = pos & 255;
    if (x < 0) x = 0, f = 0;
    if (x >= n - 1) x = n - 1, f = 0;
    if (n >= 2 && x == n - 1) x = n - 2, f = 256;
    out[2 * i] = static_cast<int32_t>(x);
    out[2 * i + 1] = static_cast<int32_t>(f);
  }
}

void BilinearResize(int32_t job, const View& src, const int32_t* tx, const int32_t* ty, uint8_t* dst, int32_t dw,
                    int32_t dh, const uint8_t* sharp) {
  const int32_t sh = src.h;
  auto rows = [&](int32_t first, int32_t end) {
    for (int32_t j = first; j < end; ++j) {
      const int32_t y = ty[2 * j], fy = ty[2 * j + 1];
      FilterRow r;
      r.dst = dst + int64_t{j} * dw * 4;
      r.src = src.Row(y);
      r.src2 = src.Row(std::min(y + 1, sh - 1));
      r.table = tx;
      r.count = dw;
      r.a = fy;
      FilterRows[kRowBilinear](r);
      if (sharp)
        for (int32_t i = 0; i < dw * 4; ++i)
          if ((i & 3) != 3) r.dst[i] = sharp[r.dst[i]];
    }
  };
  Banded(job, dh, rows);
}

double Lanczos2(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 2.0) return 0.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px * std::sin(px / 2) / (px / 2);
}

// Lanczos-2 taps from n source samples to count outputs; positions beyond
// the edges are mirrored.
Taps LanczosTaps(int64_t n, int64_t count) {
  double s = n > 1 && count > 1 ? double(count - 1) / double(n - 1) : double(count) / double(n);
  if (s <= 0) s = double(count) / double(n);
  const double scale = std::min(1.0, s);  // shrinking widens the kernel by 1 / s
  const double support = 2.0 / scale;
  Taps t;
  for (int64_t i = 0; i < count; ++i) {
    const double c = double(i) / s;
    const int64_t lo = static_cast<int64_t>(std::floor(c - support)), hi = std::llround(c + support);
    t.first.push_back(static_cast<int32_t>(t.index.size()));
    int32_t sum = 0, taps = 0;
    for (int64_t k = lo; k <= hi; ++k) {
      const int32_t w = static_cast<int32_t>(std::lround(Lanczos2((double(k) - c) * scale) * scale * 65536.0));
      if (w == 0) continue;
      int64_t m = k < 0 ? -k : k;
      if (m >= n) m = 2 * n - m - 1;
      m = std::clamp<int64_t>(m, 0, n - 1);
      t.index.push_back(static_cast<int32_t>(m));
      t.weight.push_back(w);
      sum += w;
      ++taps;
    }
    t.count.push_back(taps);
    t.den.push_back(sum);  // divided by sum + 1
  }
  return t;
}

const int32_t* BicubicTable() {
  static const auto table = [] {
    std::vector<int32_t> k(513);
    for (int i = 0; i <= 512; ++i) {
      const double x = i / 256.0;
      const double v = x <= 1 ? 1 - 2 * x * x + x * x * x : 4 - 8 * x + 5 * x * x - x * x * x;
      k[size_t(i)] = static_cast<int32_t>(std::lround(v * 256));
    }
    return k;
  }();
  return table.data();
}

Taps BicubicTaps(int64_t n, int64_t count) {
  const int32_t* K = BicubicTable();
  Taps t;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t pos = (i * 65536 / count) * n >> 8;  // 1/256 pixel
    const int64_t p = pos >> 8, f = pos & 255;
    const int32_t w[4] = {K[256 + f], K[f], K[256 - f], K[512 - f]};
    t.first.push_back(static_cast<int32_t>(t.index.size()));
    int32_t sum = 0;
    for (int k = 0; k < 4; ++k) {
      t.index.push_back(static_cast<int32_t>(std::clamp<int64_t>(p - 1 + k, 0, n - 1)));
      t.weight.push_back(w[k]);
      sum += w[k];
    }
    t.count.push_back(4);
    t.den.push_back(sum - 1);
  }
  return t;
}

}  // namespace

int ResizePixels(const uint8_t* src, int32_t src_w, int32_t src_h, const ResizeRequest& request, uint8_t* dst,
                 int32_t dw, int32_t dh) {
  if (!ResizeKindKnown(request.kind)) return -1;
  if (dw <= 0 || dh <= 0 || src_w <= 0 || src_h <= 0) return 0;
  // The source rectangle in whole pixels, inside the image.
  ResizeRequest q = request;  // positions and spans limited to the image (products below stay in range)
  q.sx100 = std::clamp<int64_t>(q.sx100, 0, int64_t{src_w} * 100 - 1);
  q.sy100 = std::clamp<int64_t>(q.sy100, 0, int64_t{src_h} * 100 - 1);
  q.sw100 = std::clamp<int64_t>(q.sw100, 0, int64_t{src_w} * 100 + 100);
  q.sh100 = std::clamp<int64_t>(q.sh100, 0, int64_t{src_h} * 100 + 100);
  q.tw = std::clamp<int64_t>(q.tw, -(int64_t{1} << 40), int64_t{1} << 40);
  q.th = std::clamp<int64_t>(q.th, -(int64_t{1} << 40), int64_t{1} << 40);
  const int64_t ox = std::clamp<int64_t>(q.sx100 / 100, 0, src_w - 1), oy = std::clamp<int64_t>(q.sy100 / 100, 0, src_h - 1);
  const int64_t ew = std::clamp<int64_t>(q.sw100 / 100, 1, src_w - ox), eh = std::clamp<int64_t>(q.sh100 / 100, 1, src_h - oy);
  const View region{src + (oy * src_w + ox) * 4, static_cast<int32_t>(ew), static_cast<int32_t>(eh), src_w};

  if (q.kind == 10) {
    std::vector<int32_t> tx(static_cast<size_t>(dw));
    const int64_t stepx = (ew << 16) / dw, stepy = (eh << 16) / dh;
    for (int32_t i = 0; i < dw; ++i) tx[size_t(i)] = static_cast<int32_t>(std::min<int64_t>((i * stepx) >> 16, ew - 1));
    auto rows = [&](int32_t first, int32_t end) {
      for (int32_t j = first; j < end; ++j) {
        uint8_t* d = dst + int64_t{j} * dw * 4;
        const int64_t y = (j * stepy) >> 16;
        if (y >= eh) {
          std::memset(d, 0, size_t(dw) * 4);
          continue;
        }
        const uint8_t* s = region.Row(y);
        for (int32_t i = 0; i < dw; ++i) std::memcpy(d + i * 4, s + int64_t{tx[size_t(i)]} * 4, 4);
      }
    };
    Banded(kJobNearest, dh, rows);
    return 0;
  }
  if (q.kind == 21 || q.kind == 41) {
    // Positions in 1/256 pixel from the hundredth rectangle, relative to the
    // region's first pixel.
    const int64_t fx0 = (q.sx100 - ox * 100) * 256 / 100, fy0 = (q.sy100 - oy * 100) * 256 / 100;
    std::vector<int32_t> tx(size_t(dw) * 2), ty(size_t(dh) * 2);
    const int64_t spanx = std::max<int64_t>(0, q.sw100 - 100), spany = std::max<int64_t>(0, q.sh100 - 100);
    if (q.kind == 21) {
      BilinearTable(ew, dw, fx0, spanx * 256, int64_t{dw > 1 ? dw - 1 : dw} * 100, tx.data());
      BilinearTable(eh, dh, fy0, spany * 256, int64_t{dh > 1 ? dh - 1 : dh} * 100, ty.data());
    } else {
      const int64_t tdx = q.tw - 100 > 0 ? q.tw - 100 : 100, tdy = q.th - 100 > 0 ? q.th - 100 : 100;
      BilinearTable(ew, dw, fx0, spanx * 256, tdx, tx.data());
      BilinearTable(eh, dh, fy0, spany * 256, tdy, ty.data());
    }
    uint8_t sharp[256];
    if (q.sharp)
      for (int k = 0; k < 256; ++k) sharp[k] = static_cast<uint8_t>(std::clamp((k - 128) * 1.25 + 128, 0.0, 255.0));
    BilinearResize(q.kind == 21 ? kJobBilinear : kJobScaling, region, tx.data(), ty.data(), dst, dw, dh,
                   q.sharp ? sharp : nullptr);
    return 0;
  }
  const Taps tx = q.kind == 31 ? BicubicTaps(ew, dw) : LanczosTaps(ew, dw);
  const Taps ty = q.kind == 31 ? BicubicTaps(eh, dh) : LanczosTaps(eh, dh);
  Separable(region, tx, dw, ty, dh, dst);
  if (q.kind == 51)
    for (int64_t i = 0; i < int64_t{dw} * dh; ++i)
      if (dst[i * 4 + 3] > 252) dst[i * 4 + 3] = 255;
  return 0;
}

// ---- rotation ----

void RotatePixels(const uint8_t* src, int32_t w, int32_t h, int64_t angle, uint8_t fill_byte, uint8_t* dst) {
  const int64_t a = angle - (angle / 360) * 360;
  if (a == 0) {
    std::memcpy(dst, src, size_t(w) * h * 4);
    return;
  }
  const double rad = double(a) * std::numbers::pi / 180.0;
  const int64_t C = std::llround(std::cos(rad) * 65536.0), S = std::llround(std::sin(rad) * 65536.0);
  const int64_t cx = w / 2, cy = h / 2;
  auto rows = [&](int32_t first, int32_t end) {
    for (int32_t y = first; y < end; ++y) {
      const int64_t dy = y - cy;
      FilterRow r;
      r.dst = dst + int64_t{y} * w * 4;
      r.src = src;
      r.count = w;
      r.b = fill_byte;
      r.src_w = w;
      r.src_h = h;
      r.x16 = (cx << 16) + 0x8000 - cx * C + dy * S;
      r.y16 = (cy << 16) + 0x8000 + cx * S + dy * C;
      r.dx16 = C;
      r.dy16 = -S;
      FilterRows[kRowRotate](r);
    }
  };
  Banded(kJobFilterRows, h, rows);
}

IRect TrimRect(const uint8_t* px, int32_t w, int32_t h, int64_t threshold, int64_t edges) {
  IRect box{w, h, -1, -1};
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      if (px[(int64_t{y} * w + x) * 4 + 3] > threshold) {
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x);
        box.bottom = std::max(box.bottom, y);
      }
  if (box.empty()) return IRect{};
  IRect out{0, 0, w - 1, h - 1};
  if (edges & 1) out.left = box.left;
  if (edges & 2) out.top = box.top;
  if (edges & 4) out.right = box.right;
  if (edges & 8) out.bottom = box.bottom;
  return out;
}

}  // namespace kavro::gfx
