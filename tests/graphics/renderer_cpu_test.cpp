// The CPU renderer's scaling rows: the instruction-set rows and the worker
// bands give the bytes of the scalar rows.
#include <gtest/gtest.h>

#include <random>

#include "graphics/pixel_workers.h"
#include "graphics/renderer.h"

namespace kavro::gfx {
namespace {

// Checks that the selected row function, called directly and split over pixel workers, writes
// exactly the bytes of ScaleRowsScalar. Make builds a job over its own random source and
// destination, and one seed gives identical inputs, so each run gets a fresh copy and only the
// destinations need comparing. The job points into the two vectors, so a Scaled may be moved but a
// copy would still point at the first one's pixels.
struct Scaled {
  std::vector<uint8_t> src, dst;
  platform::ScaleJob job;
};

Scaled Make(int32_t gw, int32_t gh, int32_t dw, int32_t dh, int32_t col_first, int32_t col_end, bool bilinear,
            uint32_t seed) {
  Scaled s;
  std::mt19937 rng(seed);
  s.src.resize(static_cast<size_t>(gw) * gh * 4 + 12);  // a stride with padding
  for (auto& b : s.src) b = static_cast<uint8_t>(rng());
  s.dst.assign(static_cast<size_t>(dw) * dh * 4, 0xCD);
  s.job.src = s.src.data();
  s.job.src_width = gw;
  s.job.src_height = gh;
  s.job.src_stride = gw * 4 + (gh > 1 ? 4 : 0);
  // The padded stride fits the 12 spare bytes only up to four rows: 3x2 keeps 16 bytes a row,
  // while 7x5 falls back to 28.
  if (int64_t{s.job.src_stride} * (gh - 1) + gw * 4 > static_cast<int64_t>(s.src.size())) s.job.src_stride = gw * 4;
  s.job.dst = s.dst.data();
  s.job.dst_stride = dw * 4;
  s.job.drawn_width = dw;
  s.job.drawn_height = dh;
  s.job.col_first = col_first;
  s.job.col_end = col_end;
  s.job.bilinear = bilinear;
  return s;
}

TEST(CpuScaleRows, InstructionSetRowsAndWorkersEqualTheScalarRows) {
  struct Case {
    int32_t gw, gh, dw, dh, c0, c1;
  };
  const Case kCases[] = {{640, 480, 1440, 1080, 0, 1440}, {7, 5, 23, 11, 3, 19}, {33, 17, 16, 9, 0, 16},
                         {1, 1, 9, 9, 0, 9},              {3, 2, 1280, 3, 1000, 1280}};
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  for (bool bilinear : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.gw << "x" << c.gh << " -> " << c.dw << "x" << c.dh
                                      << (bilinear ? " bilinear" : " nearest") << " seed " << seed);
      Scaled want = Make(c.gw, c.gh, c.dw, c.dh, c.c0, c.c1, bilinear, seed);
      platform::ScaleRowsScalar(want.job, 0, c.dh);
      Scaled simd = Make(c.gw, c.gh, c.dw, c.dh, c.c0, c.c1, bilinear, seed);
      CpuScaleRows()(simd.job, 0, c.dh);
      // The whole destination is compared, so a write outside columns c0 to c1 shows up against
      // the 0xCD fill.
      EXPECT_EQ(simd.dst, want.dst);
      StartPixelWorkers(4, 4, 4);
      Scaled four = Make(c.gw, c.gh, c.dw, c.dh, c.c0, c.c1, bilinear, seed);
      RunScaleOnWorkers(four.job, 0, c.dh, CpuScaleRows());
      StopPixelWorkers();
      EXPECT_EQ(four.dst, want.dst);
    }
  }
}

}  // namespace
}  // namespace kavro::gfx
