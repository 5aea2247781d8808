// The pixel worker pool. With a worker count of n the calling thread works
// the last band itself and n - 1 threads the others: the caller would only
// wait otherwise, and a count of 1 then costs no hand-over at all.
// Each thread owns one job record and two counters:
// `start` (bumped by the caller when a new band is ready) and `done` (set by
// the worker to the band's number when it has finished). Waiting uses
// std::atomic wait/notify, which sleeps in the kernel instead of spinning.
#include "graphics/pixel_workers.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kavro::gfx {

namespace {

struct Worker {
  PixelJob job;
  int32_t first = 0, end = 0;
  std::atomic<uint32_t> start{0};
  std::atomic<uint32_t> done{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::vector<std::unique_ptr<Worker>> g_workers;
int g_count = 0;  // bands per job: the helper threads plus the caller

void RunRows(const PixelJob& job, int32_t first, int32_t end) {
  if (job.run) {
    job.run(job, first, end);
    return;
  }
  PixelRow row = job.proto;
  row.dst = job.proto.dst + job.dst_stride * first;
  if (job.proto.src) row.src = job.proto.src + job.src_stride * first;
  if (job.proto.mask) row.mask = job.proto.mask + job.mask_stride * first;
  for (int32_t y = first; y < end; ++y) {
    job.kernel(row);
    row.dst += job.dst_stride;
    if (row.src) row.src += job.src_stride;
    if (row.mask) row.mask += job.mask_stride;
  }
}

void WorkerLoop(Worker* w) {
  uint32_t seen = 0;
  for (;;) {
    w->start.wait(seen, std::memory_order_acquire);
    seen = w->start.load(std::memory_order_acquire);
    if (w->stop.load(std::memory_order_acquire)) {
      w->done.store(seen, std::memory_order_release);
      w->done.notify_all();
      return;
    }
    if (w->first < w->end) RunRows(w->job, w->first, w->end);
    w->done.store(seen, std::memory_order_release);
    w->done.notify_all();
  }
}

}  // namespace

int StartPixelWorkers(int min_workers, int max_workers, int forced) {
  StopPixelWorkers();
  int n;
  if (forced > 0) {
    n = forced;
  } else {
    n = static_cast<int>(std::thread::hardware_concurrency());
    n = std::clamp(n, std::max(1, min_workers), std::max(std::max(1, min_workers), max_workers));
  }
  n = std::clamp(n, 1, 4);
  g_count = n;
  for (int i = 0; i + 1 < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->thread = std::thread(WorkerLoop, w.get());
    g_workers.push_back(std::move(w));
  }
  return n;
}

void StopPixelWorkers() {
  for (auto& w : g_workers) {
    w->stop.store(true, std::memory_order_release);
    w->start.fetch_add(1, std::memory_order_acq_rel);
    w->start.notify_all();
  }
  for (auto& w : g_workers)
    if (w->thread.joinable()) w->thread.join();
  g_workers.clear();
  g_count = 0;
}

int WorkerCount() { return g_count; }

void RunPixelJob(const PixelJob& job) {
  const int32_t h = job.rows;
  if (h <= 0) return;
  const int n = std::max(1, g_count);
  const int helpers = static_cast<int>(g_workers.size());
  uint32_t seq[4] = {};
  for (int i = 0; i < helpers; ++i) {
    Worker& w = *g_workers[i];
    w.job = job;
    w.first = static_cast<int32_t>(int64_t{h} * i / n);
    w.end = static_cast<int32_t>(int64_t{h} * (i + 1) / n);
    seq[i] = w.start.fetch_add(1, std::memory_order_acq_rel) + 1;
    w.start.notify_one();
  }
  RunRows(job, static_cast<int32_t>(int64_t{h} * helpers / n), h);
  for (int i = 0; i < helpers; ++i) {
    Worker& w = *g_workers[i];
    for (uint32_t d = w.done.load(std::memory_order_acquire); d != seq[i]; d = w.done.load(std::memory_order_acquire))
      w.done.wait(d, std::memory_order_acquire);
  }
}

}  // namespace kavro::gfx
