// The processor probe, the kernel chains and the one-time choice that fills
// PixelKernels and BlendTable.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "graphics/blend.h"
#include "graphics/blend_impl.h"
#include "graphics/blend_scalar.h"
#include "graphics/filters.h"

#if defined(KAVRO_X86_KERNELS)
#include <cpuid.h>
#endif

namespace kavro::gfx {

// Indexed by PixelKernel. Nothing here can be called until SelectPixelKernels has filled it, and
// each later call of that function rewrites every entry.
RowKernel PixelKernels[kPixelKernelCount];
// Indexed by variant, mode and slot. Slot 1 holds the row for full strength and slot 0 the one
// that also applies an opacity, as with Add and AddOpacity for mode 1. The mask-alpha variant of
// mode 0 has the same row in both slots.
RowKernel BlendTable[4][kBlendModeSlots][2];

namespace {

// 0 until SelectPixelKernels has run, then 1 to 3.
int g_level = 0;
// Only the AVX2 and SSE2 elements are ever set, so the scalar set can't be switched off and Choose
// has a row to fall back on.
bool g_disabled[3] = {false, false, false};  // by Isa

#if defined(KAVRO_X86_KERNELS)
// The expansion ends in a comma, so a SCALAR_ROW must follow it directly with no comma between.
// Without the x86 kernels it is empty and the chain shrinks to its scalar row.
#define SIMD_ROWS(name) {Isa::kAvx2, impl::name##_avx2, #name "_avx2"}, {Isa::kSse2, impl::name##_sse2, #name "_sse2"},
#else
#define SIMD_ROWS(name)
#endif
// Has no trailing comma because it closes a chain. A row placed after it would never be chosen,
// since the scalar set is always enabled.
#define SCALAR_ROW(name) {Isa::kScalar, scalar::name, #name "_scalar"}
#if defined(KAVRO_X86_KERNELS)
// Pastes the mode number and form into the function name: m = 1 with form Alpha gives
// impl::Mode1Alpha_avx2 and then impl::Mode1Alpha_sse2.
#define MODE_SIMD_ROWS(m, form)                                                   \
  {Isa::kAvx2, impl::Mode##m##form##_avx2, "Mode" #m #form "_avx2"},              \
      {Isa::kSse2, impl::Mode##m##form##_sse2, "Mode" #m #form "_sse2"},
#else
#define MODE_SIMD_ROWS(m, form)
#endif
#define MODE_ROWS(m, form) MODE_SIMD_ROWS(m, form){Isa::kScalar, scalar::Mode##m##form, "Mode" #m #form "_scalar"}
// The other modes' opacity and alpha rows.
#define MODE_CHAINS(m)                                              \
  const KernelImpl kMode##m##Opacity[] = {MODE_ROWS(m, Opacity)};   \
  const KernelImpl kMode##m##Alpha[] = {MODE_ROWS(m, Alpha)};       \
  const KernelImpl kMode##m##AlphaOpacity[] = {MODE_ROWS(m, AlphaOpacity)};

// Chains, most specific first, the scalar row last.
const KernelImpl kZeroFill[] = {SCALAR_ROW(ZeroFill)};
const KernelImpl kColorFill[] = {SCALAR_ROW(ColorFill)};
const KernelImpl kColorFillKeepAlpha[] = {SCALAR_ROW(ColorFillKeepAlpha)};
const KernelImpl kCopy[] = {SIMD_ROWS(Copy) SCALAR_ROW(Copy)};
// The two lerp sets are picked by the level in SelectPixelKernels, not by instruction set: each
// has its own AVX2, SSE2 and scalar rows.
const KernelImpl kLerpMmxSet[] = {SIMD_ROWS(LerpMmxSet) SCALAR_ROW(LerpMmxSet)};
const KernelImpl kLerpSseSet[] = {SIMD_ROWS(LerpSseSet) SCALAR_ROW(LerpSseSet)};
const KernelImpl kAlphaBlend[] = {SIMD_ROWS(AlphaBlend) SCALAR_ROW(AlphaBlend)};
const KernelImpl kAlphaBlendOpacity[] = {SIMD_ROWS(AlphaBlendOpacity) SCALAR_ROW(AlphaBlendOpacity)};
const KernelImpl kMaskBlend[] = {SIMD_ROWS(MaskBlend) SCALAR_ROW(MaskBlend)};
const KernelImpl kMaskBlendFull[] = {SIMD_ROWS(MaskBlendFull) SCALAR_ROW(MaskBlendFull)};
#if defined(KAVRO_X86_KERNELS)
// There is no SSE2 row, so a processor without AVX2, or a run with AVX2 disabled, gets the scalar
// one.
const KernelImpl kMaskAlphaBlend[] = {{Isa::kAvx2, impl::MaskAlphaBlend_avx2, "MaskAlphaBlend_avx2"},
                                      SCALAR_ROW(MaskAlphaBlend)};
#else
const KernelImpl kMaskAlphaBlend[] = {SCALAR_ROW(MaskAlphaBlend)};
#endif
const KernelImpl kAdd[] = {SIMD_ROWS(Add) SCALAR_ROW(Add)};
const KernelImpl kAddOpacity[] = {SIMD_ROWS(AddOpacity) SCALAR_ROW(AddOpacity)};
// The SIMD rows go by mode number and the scalar row by operation name; Mode1Alpha_avx2 and
// scalar::AddAlpha are rows of one chain. The same holds for modes 2 (subtract) and 3 (multiply)
// below.
const KernelImpl kAddAlpha[] = {MODE_SIMD_ROWS(1, Alpha) SCALAR_ROW(AddAlpha)};
const KernelImpl kAddAlphaOpacity[] = {MODE_SIMD_ROWS(1, AlphaOpacity) SCALAR_ROW(AddAlphaOpacity)};
const KernelImpl kSubtract[] = {SIMD_ROWS(Subtract) SCALAR_ROW(Subtract)};
const KernelImpl kSubtractOpacity[] = {MODE_SIMD_ROWS(2, Opacity) SCALAR_ROW(SubtractOpacity)};
const KernelImpl kSubtractAlpha[] = {MODE_SIMD_ROWS(2, Alpha) SCALAR_ROW(SubtractAlpha)};
const KernelImpl kSubtractAlphaOpacity[] = {MODE_SIMD_ROWS(2, AlphaOpacity) SCALAR_ROW(SubtractAlphaOpacity)};
const KernelImpl kMultiply[] = {SIMD_ROWS(Multiply) SCALAR_ROW(Multiply)};
const KernelImpl kMultiplyOpacity[] = {MODE_SIMD_ROWS(3, Opacity) SCALAR_ROW(MultiplyOpacity)};
const KernelImpl kOver[] = {SCALAR_ROW(Over)};
const KernelImpl kOverOpacity[] = {SCALAR_ROW(OverOpacity)};
const KernelImpl kOverFade[] = {SCALAR_ROW(OverFade)};
const KernelImpl kOverFadeOpacity[] = {SCALAR_ROW(OverFadeOpacity)};
const KernelImpl kBoxAverage[] = {SIMD_ROWS(BoxAverage) SCALAR_ROW(BoxAverage)};
#if defined(KAVRO_X86_KERNELS)
// Has no AVX2 row, so an AVX2 machine runs the SSE2 one as long as SSE2 isn't disabled.
const KernelImpl kBoxHalve[] = {{Isa::kSse2, impl::BoxHalve_sse2, "BoxHalve_sse2"}, SCALAR_ROW(BoxHalve)};
#else
const KernelImpl kBoxHalve[] = {SCALAR_ROW(BoxHalve)};
#endif
const KernelImpl kScreen[] = {SIMD_ROWS(Screen) SCALAR_ROW(Screen)};
const KernelImpl kLighten[] = {SIMD_ROWS(Lighten) SCALAR_ROW(Lighten)};
const KernelImpl kDarken[] = {SIMD_ROWS(Darken) SCALAR_ROW(Darken)};
const KernelImpl kDifference[] = {SIMD_ROWS(Difference) SCALAR_ROW(Difference)};
const KernelImpl kExclusion[] = {SIMD_ROWS(Exclusion) SCALAR_ROW(Exclusion)};
const KernelImpl kLinearBurn[] = {SIMD_ROWS(LinearBurn) SCALAR_ROW(LinearBurn)};
const KernelImpl kLinearLight[] = {SIMD_ROWS(LinearLight) SCALAR_ROW(LinearLight)};
const KernelImpl kPinLight[] = {SIMD_ROWS(PinLight) SCALAR_ROW(PinLight)};
// Each use defines three chains; MODE_CHAINS(5) gives kMode5Opacity, kMode5Alpha and
// kMode5AlphaOpacity. Mode 3 stays out because its opacity chain is already kMultiplyOpacity, so
// only its two alpha chains are written out below.
MODE_CHAINS(5) MODE_CHAINS(6) MODE_CHAINS(7) MODE_CHAINS(8) MODE_CHAINS(9) MODE_CHAINS(13) MODE_CHAINS(17) MODE_CHAINS(18)
const KernelImpl kMode3Alpha[] = {MODE_ROWS(3, Alpha)};
const KernelImpl kMode3AlphaOpacity[] = {MODE_ROWS(3, AlphaOpacity)};
#undef MODE_CHAINS
#undef MODE_ROWS
#undef MODE_SIMD_ROWS
#undef SIMD_ROWS
#undef SCALAR_ROW

// Indexed by PixelKernel; the lerp entry is the SSE set's (the MMX set's
// chain follows the table, see kLerpMmxChain).
const KernelChain kChains[] = {
    {"zero-fill", kZeroFill},
    {"color-fill", kColorFill},
    {"color-fill-keep-alpha", kColorFillKeepAlpha},
    {"copy", kCopy},
    {"lerp-sse-set", kLerpSseSet},
    {"alpha-blend", kAlphaBlend},
    {"alpha-blend-opacity", kAlphaBlendOpacity},
    {"mask-blend", kMaskBlend},
    {"mask-blend-full", kMaskBlendFull},
    {"mask-alpha-blend", kMaskAlphaBlend},
    {"add", kAdd},
    {"add-opacity", kAddOpacity},
    {"add-alpha", kAddAlpha},
    {"add-alpha-opacity", kAddAlphaOpacity},
    {"subtract", kSubtract},
    {"subtract-opacity", kSubtractOpacity},
    {"subtract-alpha", kSubtractAlpha},
    {"subtract-alpha-opacity", kSubtractAlphaOpacity},
    {"multiply", kMultiply},
    {"multiply-opacity", kMultiplyOpacity},
    {"over", kOver},
    {"over-opacity", kOverOpacity},
    {"over-fade", kOverFade},
    {"over-fade-opacity", kOverFadeOpacity},
    {"box-average", kBoxAverage},
    {"box-halve", kBoxHalve},
    {"lerp-mmx-set", kLerpMmxSet},
    // Rows of the blend function table without a kernel-table entry; their
    // places are listed in kTableChains below, in the same order.
    {"mode-5-opaque", kScreen},
    {"mode-6-opaque", kLighten},
    {"mode-7-opaque", kDarken},
    {"mode-8-opaque", kDifference},
    {"mode-9-opaque", kExclusion},
    {"mode-13-opaque", kLinearBurn},
    {"mode-17-opaque", kLinearLight},
    {"mode-18-opaque", kPinLight},
    {"mode-3-alpha", kMode3Alpha},
    {"mode-3-alpha-opacity", kMode3AlphaOpacity},
#define MODE_CHAIN_NAMES(m) \
    {"mode-" #m "-opacity", kMode##m##Opacity}, {"mode-" #m "-alpha", kMode##m##Alpha}, {"mode-" #m "-alpha-opacity", kMode##m##AlphaOpacity},
    MODE_CHAIN_NAMES(5) MODE_CHAIN_NAMES(6) MODE_CHAIN_NAMES(7) MODE_CHAIN_NAMES(8) MODE_CHAIN_NAMES(9)
    MODE_CHAIN_NAMES(13) MODE_CHAIN_NAMES(17) MODE_CHAIN_NAMES(18)
#undef MODE_CHAIN_NAMES
};
// The position right after the kernel entries. With 26 kernels in the table this is index 26, the
// "lerp-mmx-set" row, and the table-only chains start at 27.
constexpr int kLerpMmxChain = kPixelKernelCount;
constexpr int kFirstTableChain = kPixelKernelCount + 1;
// Where in BlendTable the row chosen from a chain goes.
struct TablePlace {
  int8_t variant, mode, slot;
};
// Yields the places for opacity, alpha and alpha-opacity, in that order. It has to match the order
// in MODE_CHAIN_NAMES, as the two lists are paired by position alone.
#define MODE_PLACES(m) {0, m, 0}, {1, m, 1}, {1, m, 0},
// Entry k belongs to kChains[kFirstTableChain + k]: entry 0 puts "mode-5-opaque" at variant 0,
// mode 5, slot 1, and entry 8 puts "mode-3-alpha" at variant 1, mode 3, slot 1.
constexpr TablePlace kTableChains[] = {
    {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 13, 1}, {0, 17, 1}, {0, 18, 1},
    {1, 3, 1}, {1, 3, 0},
    MODE_PLACES(5) MODE_PLACES(6) MODE_PLACES(7) MODE_PLACES(8) MODE_PLACES(9) MODE_PLACES(13) MODE_PLACES(17)
    MODE_PLACES(18)
};
#undef MODE_PLACES
// Checks the count only: 26 + 1 + 34 chains, the 34 being 10 single places and three for each of 8
// modes. Two swapped entries would still compile and put a kernel in the wrong place.
static_assert(sizeof kChains / sizeof kChains[0] == kFirstTableChain + std::size(kTableChains),
              "one chain per kernel entry, the MMX-set lerp and each listed table place");

// Takes the first row whose set is enabled, so the order of rows in a chain is the order of
// preference.
RowKernel Choose(const KernelChain& chain) {
  for (const KernelImpl& row : chain.rows)
    if (IsaEnabled(row.isa)) return row.fn;
  return chain.rows.back().fn;
}

// Reads a comma-separated list such as "avx2,sse2". Names must match exactly: in "avx2, sse2" the
// second has a leading space and is ignored, as are unknown names.
void ReadDisabledIsas() {
  // Clears the result of an earlier call, so a repeated selection follows the environment as it is
  // now.
  g_disabled[0] = g_disabled[1] = false;
  const char* env = std::getenv("KAVRO_DISABLE_ISA");
  if (!env) return;
  std::string_view list(env);
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Without a comma, find returns npos and substr takes the rest of the list as the last name.
    std::string_view name = list.substr(0, comma);
    if (name == "avx2") g_disabled[static_cast<int>(Isa::kAvx2)] = true;
    if (name == "sse2") g_disabled[static_cast<int>(Isa::kSse2)] = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kAvx2: return "avx2";
    case Isa::kSse2: return "sse2";
    case Isa::kScalar: return "scalar";
  }
  return "?";
}

// The probe runs once, on the first call, and every caller gets the same object.
const CpuFeatures& ProbeCpuFeatures() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#if defined(KAVRO_X86_KERNELS)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The call returns 0 when the processor lacks the leaf; the fields then keep their defaults.
    if (__get_cpuid(1, &a, &b, &c, &d)) {
      f.cpuid = true;
      f.mmx = (d >> 23) & 1;
      f.sse = (d >> 25) & 1;
      f.sse2 = (d >> 26) & 1;
      f.sse3 = c & 1;
      f.ssse3 = (c >> 9) & 1;
      f.sse41 = (c >> 19) & 1;
      f.sse42 = (c >> 20) & 1;
    }
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) {
      f.now3d = (d >> 31) & 1;
      f.now3d_ext = (d >> 30) & 1;
      f.sse4a = (c >> 6) & 1;
      f.xop = (c >> 11) & 1;
    }
    // Needed before __builtin_cpu_supports when the probe may run during static initialisation.
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2");  // also checks that the system saves the YMM state
#endif
    return f;
  }();
  return features;
}

bool IsaSupported(Isa isa) {
  const CpuFeatures& f = ProbeCpuFeatures();
  switch (isa) {
    case Isa::kAvx2: return f.avx2;
    case Isa::kSse2: return f.sse2;
    case Isa::kScalar: return true;
  }
  return false;
}

// Reflects the environment list only once SelectPixelKernels has read it; before that it equals
// IsaSupported.
bool IsaEnabled(Isa isa) { return IsaSupported(isa) && !g_disabled[static_cast<int>(isa)]; }

std::span<const KernelChain> AllKernelChains() { return kChains; }

int PixelKernelLevel() { return g_level; }

// Blend tables and the disabled list come first, because the choices below depend on the list.
// PixelKernels is then filled, and BlendTable last, since many of its entries are copied from
// PixelKernels.
int SelectPixelKernels(bool use_sse, bool use_sse2) {
  BuildBlendTables();
  ReadDisabledIsas();
  const CpuFeatures& f = ProbeCpuFeatures();
  // The level depends on the processor and the two switches, not on KAVRO_DISABLE_ISA. The SSE2
  // test comes last and wins, so use_sse2 alone is enough for level 3. Builds without the x86
  // kernels stay at 1.
  int level = 1;
  if (f.sse && use_sse) level = 2;
  if (f.sse2 && use_sse2) level = 3;
  g_level = level;

  for (int k = 0; k < kPixelKernelCount; ++k) PixelKernels[k] = Choose(kChains[k]);
  // Level 1 differs only in the lerp, which comes from the MMX set; levels 2 and 3 keep the SSE
  // set chosen in the loop above.
  if (level == 1) PixelKernels[kKernLerp] = Choose(kChains[kLerpMmxChain]);

  // Gives every place its scalar row first, so the places that neither set nor kTableChains
  // touches still have a kernel. The source is indexed by mode first, the table by variant first.
  for (int mode = 0; mode < kBlendModeSlots; ++mode)
    for (int v = 0; v < 4; ++v)
      for (int slot = 0; slot < 2; ++slot) BlendTable[v][mode][slot] = scalar::kModeRows[mode][v][slot];
  auto set = [](int v, int mode, RowKernel slot0, RowKernel slot1) {
    BlendTable[v][mode][0] = slot0;
    BlendTable[v][mode][1] = slot1;
  };
  set(kVariantOpaque, 0, PixelKernels[kKernLerp], PixelKernels[kKernCopy]);
  set(kVariantOpaque, 1, PixelKernels[kKernAddOpacity], PixelKernels[kKernAdd]);
  set(kVariantOpaque, 2, PixelKernels[kKernSubtractOpacity], PixelKernels[kKernSubtract]);
  set(kVariantOpaque, 3, PixelKernels[kKernMultiplyOpacity], PixelKernels[kKernMultiply]);
  set(kVariantAlpha, 0, PixelKernels[kKernAlphaBlendOpacity], PixelKernels[kKernAlphaBlend]);
  set(kVariantAlpha, 1, PixelKernels[kKernAddAlphaOpacity], PixelKernels[kKernAddAlpha]);
  set(kVariantAlpha, 2, PixelKernels[kKernSubtractAlphaOpacity], PixelKernels[kKernSubtractAlpha]);
  set(kVariantMask, 0, PixelKernels[kKernMaskBlend], PixelKernels[kKernMaskBlendFull]);
  set(kVariantMaskAlpha, 0, PixelKernels[kKernMaskAlphaBlend], PixelKernels[kKernMaskAlphaBlend]);
  for (size_t k = 0; k < std::size(kTableChains); ++k) {
    const TablePlace& at = kTableChains[k];
    BlendTable[at.variant][at.mode][at.slot] = Choose(kChains[kFirstTableChain + k]);
  }
  SelectFilterRows();
  return level;
}

}  // namespace kavro::gfx
