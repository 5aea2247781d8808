// The sample game as a whole, headless at 1920 x 1080, playing itself (demo
// mode, "-- auto 1": the route with the movie): the start-up time from a
// pack to the first frame, the CPU time of frames while a message types over
// the background, two characters and the window, during the filter
// transition and during the movie, and the memory at the end. A memcpy of the
// screen per frame is measured in the same run, so the figures read as ratios.
//
// The phase of each frame comes from the game's `screen_phase` variable, the
// first variable lib.kvs defines (number 1000): 1 a message types, 2 a
// transition, 3 the movie.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/report.h"
#include "engine/engine.h"
#include "engine/wiring.h"
#include "platform/headless/headless.h"
#include "vm/variables.h"

namespace {

namespace fs = std::filesystem;
using namespace kavro;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPhaseVariable = 1000;
constexpr int kWidth = 1920, kHeight = 1080;

std::string BinDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return fs::path(buf).parent_path().string();
}

int Run(const std::string& command) { return std::system(command.c_str()); }

// games/demo copied, set to 1920 x 1080, compiled, and packed into one .kpf
// in a folder of its own. Returns that folder ("" on failure).
std::string MakePackedGame(const fs::path& work) {
  const fs::path src = fs::path(KAVRO_SOURCE_DIR) / "games" / "demo";
  fs::remove_all(work);
  fs::create_directories(work / "src");
  for (const auto& e : fs::directory_iterator(src)) {
    const std::string name = e.path().filename().string();
    if (name == "kvbin" || name == "save" || name == "tests" || name == "assets") continue;
    fs::copy(e.path(), work / "src" / name, fs::copy_options::recursive);
  }
  std::string cfg;
  {
    std::ifstream in(work / "src" / "game.cfg");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("width", 0) == 0) line = "width = " + std::to_string(kWidth);
      if (line.rfind("height", 0) == 0) line = "height = " + std::to_string(kHeight);
      cfg += line + "\n";
    }
  }
  std::ofstream(work / "src" / "game.cfg") << cfg;
  const std::string bin = BinDir();
  fs::create_directories(work / "game");
  if (Run(bin + "/kavroc '" + (work / "src").string() + "' >/dev/null") != 0) return "";
  // only the compiled files and the assets go into the pack
  for (const auto& e : fs::directory_iterator(work / "src"))
    if (e.path().extension() == ".kvs" || e.path().filename() == "game.cfg") fs::remove(e.path());
  if (Run(bin + "/kpf create '" + (work / "game" / "demo.kpf").string() + "' '" + (work / "src").string() +
          "' >/dev/null") != 0)
    return "";
  return (work / "game").string();
}

struct FrameNote {
  double us;
  int64_t phase;
};
std::vector<FrameNote> g_frames;
Clock::time_point g_last;
Clock::time_point g_start;
double g_startup_ms = -1;

void NoteFrame() {
  const Clock::time_point now = Clock::now();
  if (g_startup_ms < 0) g_startup_ms = std::chrono::duration<double, std::milli>(now - g_start).count();
  else g_frames.push_back({std::chrono::duration<double, std::micro>(now - g_last).count(),
                           vm::ReadIntElement(kPhaseVariable, 0)});
  g_last = now;
}

// The headless backend, noting the time at the start of every frame.
class TimedHeadless : public platform::HeadlessPlatform {
 public:
  void BeforeFrame(uint64_t frame) override {
    NoteFrame();
    HeadlessPlatform::BeforeFrame(frame);
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double RssMb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// One play-through; prints its lines. The first frame's start ends the
// start-up; each later frame start ends the frame before it.
void PlayThrough(const std::string& game, int workers) {
  g_frames.clear();
  g_startup_ms = -1;
  engine::ResetEngine();
  TimedHeadless headless;
  platform::Install(&headless);
  platform::SetAudioOptions(false, "");
  engine::WireSubsystems();
  engine::EngineOptions o;
  o.program = BinDir() + "/kavro";
  o.game_folder = game;
  o.headless = true;
  o.frames = 1100;
  o.workers = workers;
  o.no_compile = true;
  o.script_args = {"auto", "1"};
  o.lock_namespace = engine::PrivateLockNamespace();
  g_start = Clock::now();
  const int status = engine::RunEngine(o);
  platform::Install(nullptr);
  if (status != 0) std::printf("bench_demo: the engine ended with status %d\n", status);

  std::vector<double> by_phase[4];
  for (const FrameNote& f : g_frames)
    if (f.phase >= 0 && f.phase <= 3) by_phase[f.phase].push_back(f.us);
  std::printf("workers=%d frames=%zu\n", workers, g_frames.size());
  std::printf("phase=startup ms=%.1f\n", g_startup_ms);
  std::printf("phase=scene frame_p50_us=%.0f frame_p99_us=%.0f frames=%zu\n", Percentile(by_phase[1], 0.5),
              Percentile(by_phase[1], 0.99), by_phase[1].size());
  std::printf("phase=transition frame_p99_us=%.0f frames=%zu\n", Percentile(by_phase[2], 0.99), by_phase[2].size());
  std::printf("phase=movie frame_p99_us=%.0f frames=%zu\n", Percentile(by_phase[3], 0.99), by_phase[3].size());
}

// The baseline: one memcpy of a 1920 x 1080 screen.
double MemcpyUs() {
  std::vector<uint8_t> a(static_cast<size_t>(kWidth) * kHeight * 4, 1), b(a.size());
  constexpr int kRounds = 200;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    a[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    std::memcpy(b.data(), a.data(), a.size());
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRounds;
  std::printf("memcpy of the screen (%d x %d): %.0f us (check %u)\n", kWidth, kHeight, us, b[kRounds / 2]);
  return us;
}

}  // namespace

int main() {
  SetReportHandlers(ReportHandlers{[](int32_t, uint8_t, bool, va_list) {}, [](const char*, const char*) {}});
  const fs::path work = fs::temp_directory_path() / ("kavro-bench-demo-" + std::to_string(getpid()));
  const std::string game = MakePackedGame(work);
  if (game.empty()) {
    std::printf("bench_demo: the demo could not be compiled or packed\n");
    return 0;
  }
  MemcpyUs();
  PlayThrough(game, 4);
  PlayThrough(game, 1);
  std::printf("rss_mb=%.1f\n", RssMb());
  fs::remove_all(work);
  return 0;
}
