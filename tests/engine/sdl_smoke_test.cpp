// The SDL backend on a real (virtual) display: the window opens at the
// configured size, frames run and present, and a close from outside goes
// through the engine's close path. The test re-runs itself under xvfb-run.
#include <csignal>
#include <cstdlib>

#include "engine_fixture.h"

namespace kavro::engine::test {
namespace {

constexpr const char* kChildVariable = "KAVRO_SDL_SMOKE_CHILD";
constexpr uint64_t kCloseAtFrame = 30;

struct Seen {
  int32_t width = 0, height = 0;
  bool sized = false;
  uint32_t second_frame = 0, last_frame = 0;  // ticks
} g_seen;

void AtFrame(uint64_t n) {
  if (n == 2) {
    g_seen.sized = platform::Get().GetWindowSize(0, &g_seen.width, &g_seen.height);
    g_seen.second_frame = platform::Get().TicksMs();
  }
  g_seen.last_frame = platform::Get().TicksMs();
  if (n == kCloseAtFrame) {
    // The session asks the program to end: SDL turns the signal into a quit,
    // the backend into the main window's close.
    State().windows[0].close_mode = 2;
    std::raise(SIGTERM);
  }
}

void RunUnderDisplay(bool game_thread) {
  SCOPED_TRACE(game_thread ? "frames on the game thread" : "frames on the main thread");
  ResetEngine();
  g_seen = Seen{};
  ASSERT_TRUE(platform::UseSdl()) << "SDL cannot open the display";
  EXPECT_STREQ(platform::Get().Name(), "sdl");
  TempDir dir;
  ConfigFields f;
  f.width = 320;
  f.height = 200;
  f.title = Utf8ToCp932("スモーク");
  f.game_thread = game_thread ? 1 : 0;
  MakeGame(dir.Path(), f);
  Hooks().frame_counted = AtFrame;
  EngineOptions o;
  o.lock_namespace = TestLockNamespace();
  o.game_folder = dir.Path();
  o.frames = 600;  // a safety net: the close must come long before
  o.dump_screen = dir.Path() + "shot";
  bool started = false;
  EXPECT_EQ(RunEngine(o, &started), 0);
  uint32_t took = g_seen.last_frame - g_seen.second_frame;
  EXPECT_TRUE(started);
  EXPECT_TRUE(g_seen.sized);
  EXPECT_EQ(g_seen.width, 320);
  EXPECT_EQ(g_seen.height, 200);
  if (game_thread) {
    // The game thread runs on until the main thread has handled the close.
    EXPECT_GE(State().frame_count, kCloseAtFrame);
    EXPECT_LT(State().frame_count, 600u) << "closed from outside, not by the frame limit";
    EXPECT_EQ(State().game_thread_state.load(), static_cast<int8_t>(GameThreadState::kFinished));
  } else {
    EXPECT_EQ(State().frame_count, kCloseAtFrame) << "closed from outside, not by the frame limit";
    EXPECT_EQ(State().close_posts.load(), 0u) << "the close came through the window, not RequestClose";
  }
  EXPECT_EQ(State().engine_running.load(), 0);
  EXPECT_TRUE(fs::exists(dir.Path() + "shot/screen.png")) << "frames were presented";
  uint64_t paced = kCloseAtFrame - 2;  // frames between the second and the last
  std::printf("sdl smoke (%s): %llu paced frames in %u ms (%.1f per second)\n", game_thread ? "game thread" : "main thread",
              static_cast<unsigned long long>(paced), took,
              took ? 1000.0 * static_cast<double>(paced) / took : 0.0);
}

TEST(SdlSmoke, WindowFramesAndClosePath) {
  if (std::getenv(kChildVariable)) {
    RunUnderDisplay(false);
    RunUnderDisplay(true);
    return;
  }
  fs::current_path(fs::temp_directory_path());  // an earlier test's game folder may be gone
  std::string out;
  if (platform::RunProcess({"sh", "-c", "command -v xvfb-run"}, &out) != 0 || out.empty())
    GTEST_SKIP() << "xvfb-run is not installed";
  setenv(kChildVariable, "1", 1);
  // Under the sanitizers the address checks stay on, the leak check goes off:
  // the system libraries SDL loads and unloads (D-Bus, X11) keep allocations
  // the leak checker cannot even name once they are unloaded.
  setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
  int status = platform::RunProcess({"xvfb-run", "-a", platform::ExecutablePath(),
                                     "--gtest_filter=SdlSmoke.WindowFramesAndClosePath"},
                                    &out);
  unsetenv(kChildVariable);
  unsetenv("LSAN_OPTIONS");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  for (size_t at = out.find("sdl smoke"); at != std::string::npos; at = out.find("sdl smoke", at + 1))
    std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
}

}  // namespace
}  // namespace kavro::engine::test
