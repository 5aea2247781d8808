// Every SIMD row against the scalar row of its chain, on random rows of odd
// and even lengths and offsets; and the AVX2 rows' clean upper register halves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "graphics/blend.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

using namespace kavro::gfx;

namespace {

uint32_t TestSeed() {
  const char* env = std::getenv("KAVRO_TEST_SEED");
  uint32_t seed = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 20261218u;
  std::printf("kernel equivalence seed %u (set KAVRO_TEST_SEED to repeat another)\n", seed);
  return seed;
}

struct Buffers {
  std::vector<uint8_t> dst, src, src2, mask;
};

// Fills a row's inputs. Bytes are drawn so that the interesting values
// (0, 128, 255 and their neighbours) come up often.
uint8_t RandomByte(std::mt19937& rng) {
  static const uint8_t kEdges[] = {0, 1, 127, 128, 129, 254, 255};
  uint32_t r = rng();
  return (r & 3) == 0 ? kEdges[(r >> 2) % 7] : static_cast<uint8_t>(r >> 8);
}

int RandomOpacity(std::mt19937& rng) {
  static const int kEdges[] = {0, 1, 127, 128, 129, 255, 256};
  uint32_t r = rng();
  return (r & 1) ? kEdges[(r >> 1) % 7] : static_cast<int>((r >> 1) % 257);
}

}  // namespace

TEST(SimdKernels, EverySimdRowMatchesItsScalarRow) {
  SelectPixelKernels();
  std::mt19937 rng(TestSeed());
  int compared = 0;
  for (const KernelChain& chain : AllKernelChains()) {
    const KernelImpl& ref = chain.rows.back();
    ASSERT_EQ(ref.isa, Isa::kScalar) << chain.job << ": the scalar row must be last";
    for (const KernelImpl& impl : chain.rows) {
      if (impl.isa == Isa::kScalar || !IsaSupported(impl.isa)) continue;
      for (int iter = 0; iter < 300; ++iter) {
        // Odd and even lengths 1..180: with and without a last odd pixel,
        // and exact multiples of every SIMD width.
        const int pixels = 1 + static_cast<int>(rng() % 180);
        const int bytes = pixels * 4;
        const int offset = static_cast<int>(rng() % 16);         // misaligned starts
        Buffers b;
        const size_t size = static_cast<size_t>(bytes) * 2 + 64;
        for (auto* v : {&b.dst, &b.src, &b.src2, &b.mask}) {
          v->resize(size);
          for (auto& x : *v) x = RandomByte(rng);
        }
        int32_t weights[256];
        PixelRow row;
        row.opacity = RandomOpacity(rng);
        row.opacity2 = RandomOpacity(rng);
        row.mask_value = RandomOpacity(rng);
        static const int kOddSoftness[] = {-5, 300, 1000, 32767};
        const uint32_t pick = rng() % 16;
        row.softness = pick < 4 ? 256 : pick < 5 ? kOddSoftness[rng() % 4] : static_cast<int>(rng() % 257);
        BuildMaskWeights(weights, row.opacity, row.mask_value, row.softness);
        row.weights = weights;
        row.color = rng();
        row.bytes = bytes;
        std::vector<uint8_t> want = b.dst, got = b.dst;
        row.src = b.src.data() + offset;
        row.src2 = b.src2.data() + offset;
        row.mask = b.mask.data() + offset;
        row.dst = want.data() + offset;
        ref.fn(row);
        row.dst = got.data() + offset;
        impl.fn(row);
        ASSERT_EQ(got, want) << impl.name << " differs from " << ref.name << " at iteration " << iter << " ("
                             << pixels << " pixels, offset " << offset << ", opacity " << row.opacity << ")";
        ++compared;
      }
    }
  }
  std::printf("rows compared: %d\n", compared);
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// XGETBV with ECX = 1 reports which state components are in use; bit 2 is
// set while the upper halves of the YMM registers are not known to be zero.
bool CanReadInUseState() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;  // OSXSAVE
  if (!__get_cpuid_count(0xD, 1, &a, &b, &c, &d)) return false;
  return (a & (1u << 2)) != 0;
}

uint64_t InUseState() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (uint64_t{hi} << 32) | lo;
}

void DirtyUpperHalves() { __asm__ volatile("vpcmpeqd %%ymm1, %%ymm1, %%ymm1" ::: "xmm1"); }
void CleanUpperHalves() { __asm__ volatile("vzeroupper" ::: "xmm0", "xmm1"); }

}  // namespace

TEST(SimdKernels, Avx2RowsReturnWithCleanUpperHalves) {
  if (!IsaSupported(Isa::kAvx2) || !CanReadInUseState()) GTEST_SKIP() << "no AVX2 or no XGETBV in-use query";
  SelectPixelKernels();
  // The probe itself must see a dirty state, or the test below proves nothing.
  DirtyUpperHalves();
  const uint64_t dirty = InUseState();
  CleanUpperHalves();
  ASSERT_NE(dirty & 4, 0u) << "the in-use query does not report a dirty upper state here";

  std::vector<uint8_t> dst(4 * 67 + 64, 100), src(4 * 67 + 64, 200), mask(4 * 67 + 64, 150);
  int32_t weights[256];
  BuildMaskWeights(weights, 200, 120, 30);
  int checked = 0;
  for (const KernelChain& chain : AllKernelChains())
    for (const KernelImpl& impl : chain.rows) {
      if (impl.isa != Isa::kAvx2) continue;
      PixelRow row;
      row.dst = dst.data();
      row.src = src.data();
      row.src2 = src.data();
      row.mask = mask.data();
      row.weights = weights;
      row.bytes = 4 * 67;
      row.opacity = 200;
      CleanUpperHalves();
      impl.fn(row);
      const uint64_t state = InUseState();
      EXPECT_EQ(state & 4, 0u) << impl.name << " returned with dirty upper register halves";
      ++checked;
    }
  EXPECT_GT(checked, 0);
}
#endif

namespace {
// The row SelectPixelKernels should pick for a chain under the current switches.
RowKernel Expected(const KernelChain& chain) {
  for (const KernelImpl& row : chain.rows)
    if (IsaEnabled(row.isa)) return row.fn;
  return chain.rows.back().fn;
}
}  // namespace

TEST(SimdKernels, DisableSwitchSkipsInstructionSets) {
  struct Case { const char* env; bool avx2, sse2; };
  const Case kCases[] = {{"avx2", false, true}, {"avx2,sse2", false, false}, {"sse2", true, false}, {"", true, true}};
  const char* old = std::getenv("KAVRO_DISABLE_ISA");
  const std::string saved = old ? old : "";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.env);
    setenv("KAVRO_DISABLE_ISA", c.env, 1);
    SelectPixelKernels();
    EXPECT_EQ(IsaEnabled(Isa::kAvx2), c.avx2 && IsaSupported(Isa::kAvx2));
    EXPECT_EQ(IsaEnabled(Isa::kSse2), c.sse2 && IsaSupported(Isa::kSse2));
    const KernelChain& alpha = AllKernelChains()[kKernAlphaBlend];
    EXPECT_EQ(PixelKernels[kKernAlphaBlend], Expected(alpha));
    EXPECT_EQ(BlendFor(kVariantAlpha, 0, 256), PixelKernels[kKernAlphaBlend]);
    if (!c.avx2 && !c.sse2) {
      EXPECT_EQ(PixelKernels[kKernAlphaBlend], alpha.rows.back().fn);
    }
  }
  if (old) {
    setenv("KAVRO_DISABLE_ISA", saved.c_str(), 1);
  } else {
    unsetenv("KAVRO_DISABLE_ISA");
  }
  SelectPixelKernels();
}
