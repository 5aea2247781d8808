// Per-pixel arithmetic: the lookup tables, the 19 blend modes in their four
// variants (opaque source, source alpha, transition mask, alpha and mask),
// the alpha-accumulating over kernels, fills, copies and 2 x 2 box averages.
//
// Every kernel works on one row and takes one PixelRow. Each kernel job has a
// chain of implementations ordered from most specific instruction set to the
// scalar one, which is always last and always correct; SelectPixelKernels
// picks, once, the first row the processor (and KAVRO_DISABLE_ISA) allows.
// Every SIMD row gives exactly the scalar row's bytes.
//
// Rounding that differs between the SIMD part of a row (the first
// bytes & ~7 bytes) and its tail is part of the result, and the scalar rows
// reproduce it, so the chosen instruction set never changes a picture.
#pragma once
#include <cstdint>
#include <span>

namespace kavro::gfx {

struct PixelRow {
  uint8_t* dst = nullptr;          // destination (lower layer) row
  const uint8_t* src = nullptr;    // source (upper layer) row
  const uint8_t* mask = nullptr;   // mask row (variants 2 and 3)
  const uint8_t* src2 = nullptr;   // the row below src (box kernels)
  const int32_t* weights = nullptr;  // 256 mask weights (MaskWeights)
  int32_t bytes = 0;               // bytes of dst to write
  int32_t opacity = 256;           // a, 0..256
  int32_t opacity2 = 256;          // b of the two-factor over kernel
  int32_t mask_value = 256;        // c, 0..256
  int32_t softness = 0;            // b of the mask, 256 = hard threshold
  uint32_t color = 0;              // fills: 0xAARRGGBB
};
using RowKernel = void (*)(const PixelRow& row);

// ---- Lookup tables (filled by BuildBlendTables, read-only afterwards) ----
constexpr int kBlendModeCount = 19;
constexpr int kBlendModeSlots = 20;

struct BlendTables {
  uint8_t add[511];                 // min(k, 255), by d + s
  uint8_t sub[511];                 // max(0, k - 255), by s - d + 255
  uint8_t mode[kBlendModeSlots][256][256];  // F(d, s) at [mode][s][d] for modes 3..18
  uint16_t div[256][256];           // (k * 256) / c at [c][k]; row 0 is 0
  int16_t prod[257][512];           // (i * (j - 255)) / 255, truncated toward zero
  uint8_t byte_prod[256][256];      // a * b / 255
};
extern BlendTables g_blend;

// F(d, s) of one mode straight from the formulas (0..18); used to fill the
// tables and by tests. Soft light computes its square roots in double.
int BlendModeFormula(int mode, int d, int s);

// ---- The blend function table: [variant][mode][slot] ----
// variant 0 opaque source, 1 source alpha, 2 transition mask, 3 alpha and
// mask; slot 1 when the opacity is 256, else slot 0.
enum BlendVariant : int { kVariantOpaque = 0, kVariantAlpha = 1, kVariantMask = 2, kVariantMaskAlpha = 3 };
extern RowKernel BlendTable[4][kBlendModeSlots][2];
inline RowKernel BlendFor(int variant, int mode, int opacity) {
  return BlendTable[variant][mode][opacity == 256 ? 1 : 0];
}

// ---- The kernel pointer table ----
enum PixelKernel : int {
  kKernZeroFill = 0,        // bytes of dst set to 0 (the general memory fill)
  kKernColorFill,           // every pixel = color
  kKernColorFillKeepAlpha,  // colour bytes = color, alpha kept
  kKernCopy,                // dst = src (the general memory copy)
  kKernLerp,                // variant 0 mode 0 slot 0 (set-dependent at a = 128)
  kKernAlphaBlend,          // variant 1 mode 0 slot 1
  kKernAlphaBlendOpacity,   // variant 1 mode 0 slot 0
  kKernMaskBlend,           // variant 2 mode 0 slot 0 (table weights)
  kKernMaskBlendFull,       // variant 2 mode 0 slot 1 (weights per byte, no opacity step)
  kKernMaskAlphaBlend,      // variant 3 mode 0
  kKernAdd,                 // variant 0 mode 1 slot 1
  kKernAddOpacity,          // variant 0 mode 1 slot 0
  kKernAddAlpha,            // variant 1 mode 1 slot 1
  kKernAddAlphaOpacity,     // variant 1 mode 1 slot 0
  kKernSubtract,            // variant 0 mode 2 slot 1
  kKernSubtractOpacity,     // variant 0 mode 2 slot 0
  kKernSubtractAlpha,       // variant 1 mode 2 slot 1
  kKernSubtractAlphaOpacity,// variant 1 mode 2 slot 0
  kKernMultiply,            // variant 0 mode 3 slot 1
  kKernMultiplyOpacity,     // variant 0 mode 3 slot 0
  kKernOver,                // alpha-accumulating over, full opacity
  kKernOverOpacity,         // over with opacity a
  kKernOverFade,            // destination faded by a, then over
  kKernOverFadeOpacity,     // two-factor form (a = opacity, b = opacity2)
  kKernBoxAverage,          // dst[x] = rounded mean of src[x], src[x+1], src2[x], src2[x+1]
  kKernBoxHalve,            // dst[x] = rounded mean of src[2x], src[2x+1], src2[2x], src2[2x+1]
  kPixelKernelCount
};
static_assert(kPixelKernelCount == 26, "the kernel pointer table has 26 entries");
extern RowKernel PixelKernels[kPixelKernelCount];

// ---- Implementations and their choice ----
enum class Isa : uint8_t { kAvx2 = 0, kSse2 = 1, kScalar = 2 };
const char* IsaName(Isa isa);

struct KernelImpl {
  Isa isa;
  RowKernel fn;
  const char* name;
};
// One job's implementations, most specific first, scalar last.
struct KernelChain {
  const char* job;
  std::span<const KernelImpl> rows;
};

// The kernel sets: 1 is the MMX-era set, 2 and 3 install the SSE set. They
// differ in the opacity lerp at a = 128: (d >> 1) + (s >> 1) against
// (d + s + 1) >> 1.
struct CpuFeatures {
  bool cpuid = false, mmx = false, sse = false, sse2 = false, sse3 = false, ssse3 = false;
  bool sse41 = false, sse42 = false, now3d = false, now3d_ext = false, sse4a = false, xop = false;
  bool avx2 = false;
};
const CpuFeatures& ProbeCpuFeatures();

// Fills PixelKernels and BlendTable. use_sse / use_sse2 are the user
// settings (both on by default). Returns the kernel level 1, 2 or 3.
// Instruction sets named in KAVRO_DISABLE_ISA (comma-separated: avx2, sse2)
// are skipped. Calls BuildBlendTables first if it has not run.
int SelectPixelKernels(bool use_sse = true, bool use_sse2 = true);
int PixelKernelLevel();
// True when the chosen kernels may use isa (probe and KAVRO_DISABLE_ISA).
bool IsaEnabled(Isa isa);
// True when the processor can run isa at all (ignores KAVRO_DISABLE_ISA).
bool IsaSupported(Isa isa);

// Every chain behind PixelKernels and BlendTable, for tests and reports.
std::span<const KernelChain> AllKernelChains();

// Fills every table; idempotent.
void BuildBlendTables();

// Mask weights from opacity a, mask value c and softness b (256 entries).
void BuildMaskWeights(int32_t* weights, int32_t opacity, int32_t mask_value, int32_t softness);

// Colour operations of the derived buffer, over `pixels` pixels.
void ApplyToneTable(uint8_t* dst, const uint8_t* src, int64_t pixels, uint32_t tone);
void ApplySaturation(uint8_t* dst, const uint8_t* src, int64_t pixels, int32_t level);

}  // namespace kavro::gfx
