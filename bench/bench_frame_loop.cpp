// The engine's frame loop: the cost of one frame of the spine itself (main
// loop, frame routine, pacer, presenting a 640 x 480 screen to the headless
// backend) on the virtual clock, and the accuracy of the pacer on the real
// clock (mean period and the largest deviation from 1000/60 ms).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/report.h"
#include "engine/engine.h"
#include "platform/headless/headless.h"

namespace {

namespace fs = std::filesystem;
using namespace kavro;

std::string MakeGame() {
  fs::path dir = fs::temp_directory_path() / "kavro-bench-frame-loop";
  fs::create_directories(dir / "kvbin");
  Bytes b(16, 0);
  AppendLE32(b, 640);
  AppendLE32(b, 480);
  AppendLE32(b, 1);
  b.resize(76, 0);
  AppendLE16(b, 5);
  for (char c : std::string("bench")) b.push_back(static_cast<uint8_t>(c));
  std::ofstream(dir / "kvbin" / "kvcfg.kbn", std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                                         static_cast<std::streamsize>(b.size()));
  return dir.string();
}

// Real time and real sleeps, no display.
class RealClock : public platform::HeadlessPlatform {
 public:
  uint32_t TicksMs() override {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::vector<double> g_frame_times;  // ms, real clock, at each frame start
void NoteFrame(uint64_t) {
  using namespace std::chrono;
  g_frame_times.push_back(duration<double, std::milli>(steady_clock::now().time_since_epoch()).count());
}

engine::EngineOptions Options(const std::string& game, uint64_t frames) {
  engine::EngineOptions o;
  o.game_folder = game;
  o.frames = frames;
  o.lock_namespace = engine::PrivateLockNamespace();
  return o;
}

}  // namespace

int main() {
  SetReportHandlers(ReportHandlers{[](int32_t, uint8_t, bool, va_list) {}, [](const char*, const char*) {}});
  std::string game = MakeGame();

  // Spine cost on the virtual clock.
  constexpr uint64_t kFrames = 20000;
  engine::ResetEngine();
  platform::UseHeadless();
  auto t0 = std::chrono::steady_clock::now();
  engine::RunEngine(Options(game, kFrames));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("frame loop, virtual clock: %llu frames of 640x480 in %.3f s: %.2f us per frame\n",
              static_cast<unsigned long long>(engine::State().frame_count), s, 1e6 * s / kFrames);

  // Pacing on the real clock.
  constexpr uint64_t kPaced = 300;
  engine::ResetEngine();
  RealClock clock;
  platform::Install(&clock);
  engine::Hooks().frame_counted = NoteFrame;
  engine::RunEngine(Options(game, kPaced));
  platform::Install(nullptr);
  // The first frames include the start: measure from the tenth on.
  double sum = 0, worst = 0;
  size_t n = 0;
  for (size_t i = 10; i < g_frame_times.size(); ++i) {
    double p = g_frame_times[i] - g_frame_times[i - 1];
    sum += p;
    worst = std::max(worst, std::fabs(p - 1000.0 / 60.0));
    ++n;
  }
  if (n)
    std::printf("pacer, real clock at 60/s: mean period %.3f ms over %zu frames (ideal 16.667), largest deviation %.3f ms\n",
                sum / static_cast<double>(n), n, worst);
  fs::remove_all(game);
  return 0;
}
