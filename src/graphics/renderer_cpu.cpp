// The renderer's state, the choice between its paths, and the CPU path.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "graphics/pixel_workers.h"
#include "graphics/renderer.h"
#include "graphics/renderer_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavro::gfx {

namespace {

struct RendererState {
  RendererSettings settings;
  bool gl = false;          // the GL path draws the main window
  bool fallback_seen = false;
  std::string description = "cpu";
};
RendererState g_renderer;

}  // namespace

// ---- scaling rows ----

#if defined(__SSE2__)
namespace {

// The bilinear rows with SSE2: two pixels' horizontal blends at a time,
// then the vertical blend, with the scalar row's rounding.
void ScaleRowsSse2(const platform::ScaleJob& j, int32_t first, int32_t end) {
  if (!j.bilinear) {
    platform::ScaleRowsScalar(j, first, end);
    return;
  }
  const int32_t cols = j.col_end - j.col_first;
  if (cols <= 0 || first >= end) return;
  std::vector<int32_t> x0(static_cast<size_t>(cols)), x1(static_cast<size_t>(cols)), fx(static_cast<size_t>(cols));
  for (int32_t i = 0; i < cols; ++i) {
    int64_t d = j.col_first + i;
    int64_t v = ((2 * d + 1) * j.src_width * 256) / (2 * int64_t{j.drawn_width}) - 128;
    if (v < 0) v = 0;
    x0[i] = std::min<int32_t>(static_cast<int32_t>(v >> 8), j.src_width - 1);
    x1[i] = std::min<int32_t>(x0[i] + 1, j.src_width - 1);
    fx[i] = static_cast<int32_t>(v & 255);
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(32768);
  for (int32_t y = first; y < end; ++y) {
    int64_t v = ((2 * int64_t{y} + 1) * j.src_height * 256) / (2 * int64_t{j.drawn_height}) - 128;
    if (v < 0) v = 0;
    int32_t y0 = std::min<int32_t>(static_cast<int32_t>(v >> 8), j.src_height - 1);
    int32_t y1 = std::min<int32_t>(y0 + 1, j.src_height - 1);
    int32_t fy = static_cast<int32_t>(v & 255);
    const uint32_t* r0 = reinterpret_cast<const uint32_t*>(j.src + static_cast<int64_t>(y0) * j.src_stride);
    const uint32_t* r1 = reinterpret_cast<const uint32_t*>(j.src + static_cast<int64_t>(y1) * j.src_stride);
    uint32_t* dst = reinterpret_cast<uint32_t*>(j.dst + static_cast<int64_t>(y) * j.dst_stride) + j.col_first;
    const __m128i wy0 = _mm_set1_epi32(256 - fy), wy1 = _mm_set1_epi32(fy);
    for (int32_t i = 0; i < cols; ++i) {
      // Horizontal: top and bottom as 16-bit lanes, a*wx0 + b*wx1 (fits 16 bits: at most 255 * 256).
      __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(r0[x0[i]])), zero);
      __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(r0[x1[i]])), zero);
      __m128i c = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(r1[x0[i]])), zero);
      __m128i d = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(r1[x1[i]])), zero);
      __m128i ab = _mm_unpacklo_epi16(a, b);  // a0 b0 a1 b1 ... (32-bit pairs)
      __m128i cd = _mm_unpacklo_epi16(c, d);
      const __m128i wx = _mm_set1_epi32((fx[i] << 16) | (256 - fx[i]));
      __m128i top = _mm_madd_epi16(ab, wx);     // 4 x 32-bit: per channel, at most 65280
      __m128i bottom = _mm_madd_epi16(cd, wx);
      // Vertical: top * wy0 + bottom * wy1. SSE2 multiplies only the even
      // 32-bit lanes; the products stay below 2^24, so the odd lanes'
      // products shifted up by 32 bits combine with an add.
      __m128i tv = _mm_add_epi32(_mm_mul_epu32(top, wy0), _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(top, 32), wy0), 32));
      __m128i bv =
          _mm_add_epi32(_mm_mul_epu32(bottom, wy1), _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(bottom, 32), wy1), 32));
      __m128i sum = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(tv, bv), round), 16);
      sum = _mm_packs_epi32(sum, zero);
      sum = _mm_packus_epi16(sum, zero);
      dst[i] = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
    }
  }
}

}  // namespace
#endif

platform::ScaleRowsFn CpuScaleRows() {
#if defined(__SSE2__)
  return ScaleRowsSse2;
#else
  return platform::ScaleRowsScalar;
#endif
}

namespace {

struct ScaleWork {
  const platform::ScaleJob* job;
  platform::ScaleRowsFn rows;
  int32_t first;
};

void RunScaleBand(const PixelJob& pj, int32_t first, int32_t end) {
  const ScaleWork* w = static_cast<const ScaleWork*>(pj.user);
  w->rows(*w->job, w->first + first, w->first + end);
}

}  // namespace

void RunScaleOnWorkers(const platform::ScaleJob& job, int32_t first, int32_t end, platform::ScaleRowsFn rows) {
  if (end <= first) return;
  ScaleWork work{&job, rows, first};
  PixelJob pj;
  pj.code = 0;
  pj.rows = end - first;
  pj.run = RunScaleBand;
  pj.user = &work;
  RunPixelJob(pj);
}

// ---- path choice ----

RendererStart InitRenderer(const RendererSettings& settings) {
  g_renderer = RendererState{};
  g_renderer.settings = settings;
  platform::InvalidatePresent(0);
  if (!settings.gl_allowed) {
    g_renderer.description = settings.drawing_mode == 1 ? "cpu: bilinear" : "cpu: nearest";
    return RendererStart::kCpuChosen;
  }
  std::string detail, failure;
  if (glpath::Init(settings, &detail, &failure)) {
    g_renderer.gl = true;
    g_renderer.description = "gl: " + detail;
    return RendererStart::kGl;
  }
  g_renderer.description = "cpu: " + failure;
  return RendererStart::kCpuFallback;
}

void ShutdownRenderer() {
  if (g_renderer.gl) glpath::Shutdown();
  g_renderer.gl = false;
}

bool RendererUsesGl() { return g_renderer.gl; }
std::string RendererDescription() { return g_renderer.description; }
const RendererSettings& CurrentRendererSettings() { return g_renderer.settings; }

bool TakeRendererFallback() {
  bool seen = g_renderer.fallback_seen;
  g_renderer.fallback_seen = false;
  return seen;
}

void InvalidateRenderer() {
  for (int i = 0; i < platform::kWindowCount; ++i) platform::InvalidatePresent(i);
}

platform::DisplayGeometry RendererGeometry(int index) { return platform::LastPresentGeometry(index); }

int PresentFrame(int index, const uint8_t* bgra, int32_t width, int32_t height, platform::Rect32 dirty) {
  // Windows 1 to 3 are always drawn by the CPU.
  if (index == 0 && g_renderer.gl) {
    platform::DisplayGeometry shown;
    if (glpath::Present(index, bgra, width, height, dirty, g_renderer.settings, &shown) == 0) return 0;
    // The device failed: the CPU path for the rest of the run, from a full redraw.
    glpath::Shutdown();
    g_renderer.gl = false;
    g_renderer.fallback_seen = true;
    g_renderer.description = "cpu: after a GL failure";
    platform::InvalidatePresent(index);
    dirty = platform::Rect32{0, 0, width, height};
  }
  platform::PresentOptions o;
  o.placement = g_renderer.settings.placement;
  o.bilinear = g_renderer.settings.drawing_mode == 1;
  o.rows = CpuScaleRows();
  o.run = RunScaleOnWorkers;
  return platform::PresentScreen(index, bgra, width, height, width * 4, dirty, o);
}

int DumpWindowPng(const std::string& path) {
  if (g_renderer.gl) {
    std::vector<uint8_t> pixels;
    int32_t w = 0, h = 0;
    if (glpath::ReadBack(&pixels, &w, &h) != 0) return -1;
    return platform::WritePng(path, pixels.data(), w, h, w * 4);
  }
  return platform::WriteSurfacePng(0, path);
}

}  // namespace kavro::gfx
