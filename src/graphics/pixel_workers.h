// The pixel worker pool: 1 to 4 workers that run composition and filter jobs
// in horizontal bands. The calling thread hands every helper thread its band,
// works the last band itself and waits for all of them; bands are disjoint,
// so no lock guards the pixels. Results never depend on the worker count.
#pragma once
#include <cstdint>

#include "graphics/blend.h"

namespace kavro::gfx {

// Job codes: 101 opaque source, 102 opaque source with mask, 103 source with
// alpha, 104 alpha and mask. Filters bring their own codes and a run function.
constexpr int32_t kJobOpaque = 101;
constexpr int32_t kJobOpaqueMask = 102;
constexpr int32_t kJobAlpha = 103;
constexpr int32_t kJobAlphaMask = 104;

struct PixelJob;
// Runs rows [first, end) of a job.
using PixelJobFn = void (*)(const PixelJob& job, int32_t first, int32_t end);

struct PixelJob {
  int32_t code = 0;
  int32_t rows = 0;           // height of the area
  RowKernel kernel = nullptr; // called once per row by the composition jobs
  PixelRow proto;             // per-row arguments; pointers are row 0's
  int64_t dst_stride = 0;     // bytes between rows
  int64_t src_stride = 0;
  int64_t mask_stride = 0;
  PixelJobFn run = nullptr;   // null: the row loop over kernel
  void* user = nullptr;       // for run
};

// Starts the pool: the processor count limited to [min_workers, max_workers]
// (1 and 4 by default), or exactly `forced` when above 0 (--workers=N; also
// limited to 1..4). Returns the worker count. Calling it again restarts.
int StartPixelWorkers(int min_workers = 1, int max_workers = 4, int forced = 0);
// Stops and joins every worker. Jobs then run on the calling thread.
void StopPixelWorkers();
// Number of workers, the calling thread included (0 when stopped).
int WorkerCount();

// Splits the job into WorkerCount bands (rows i*H/n to (i+1)*H/n), runs them
// and returns when all are done. Without workers it runs on the caller.
void RunPixelJob(const PixelJob& job);

}  // namespace kavro::gfx
