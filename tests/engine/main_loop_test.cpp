// The main loop, the close path, FramesSuspended and the game thread, run
// in-process on the headless backend with fake subsystems.
#include <atomic>

#include "engine_fixture.h"

namespace kavro::engine::test {
namespace {

using platform::Event;
using platform::EventType;

// Counters of the fake subsystems.
struct Fakes {
  std::atomic<int> passes{0}, composed{0}, snapshots{0}, user_events{0};
  int stop_at_pass = 0;   // the pass that sets StopRequested (0 never)
  int post_user_at = 0;   // the input snapshot that posts a user message
  int resume_at = 0;      // the input snapshot that clears FramesSuspended
  int close_at = 0;       // the input snapshot that posts a close in mode 2
  std::atomic<bool> stop_after_user{false};  // the first pass after the user message stops
};
Fakes* g_fakes = nullptr;

int FakePasses() {
  int n = ++g_fakes->passes;
  if (n == g_fakes->stop_at_pass) StopRequested = 1;
  // With a game thread the main thread posts the user message; a loaded
  // machine may let the frames run ahead of it, so the stop waits for it.
  if (g_fakes->stop_after_user && g_fakes->user_events.load() > 0) {
    g_fakes->stop_after_user = false;
    StopRequested = 1;
  }
  return 0;
}
int FakeCompose(int index) {
  if (index == 0) ++g_fakes->composed;
  return 0;
}
void FakeSnapshot() {
  int n = ++g_fakes->snapshots;
  if (n == g_fakes->post_user_at) {
    Event e;
    e.type = EventType::kUser;
    e.code = 77;
    platform::Get().PostEvent(e);
  }
  if (n == g_fakes->resume_at) State().frames_suspended = 0;
  if (n == g_fakes->close_at) {
    State().windows[0].close_mode = 2;
    Event e;
    e.type = EventType::kClose;
    e.window = 0;
    platform::Get().PostEvent(e);
  }
}
bool FakeOnEvent(const Event& e) {
  if (e.type == EventType::kUser && e.code == 77) {
    ++g_fakes->user_events;
    return true;
  }
  return false;
}

class MainLoopTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_fakes = &fakes_;
    EngineHooks& h = Hooks();
    h.run_script_passes = FakePasses;
    h.compose_window = FakeCompose;
    h.input_snapshot = FakeSnapshot;
    h.on_event = FakeOnEvent;
    MakeGame(dir_.Path());
  }
  void TearDown() override {
    EngineTest::TearDown();
    g_fakes = nullptr;
  }
  TempDir dir_;
  Fakes fakes_;
};

TEST_F(MainLoopTest, StopFromAScriptPostsTheCloseOnceAndPumpsUntilQuit) {
  fakes_.stop_at_pass = 3;
  bool started = false;
  EXPECT_EQ(Run(dir_.Path(), 0, &started), 0);
  EXPECT_TRUE(started);
  EXPECT_EQ(State().close_posts.load(), 1u);
  EXPECT_EQ(fakes_.passes.load(), 3) << "no pass runs after the stop";
  EXPECT_EQ(State().frame_count, 3u);
  EXPECT_EQ(State().engine_running.load(), 0) << "the loop ended with the quit message";
  EXPECT_FALSE(headless_->WindowExists(0)) << "the main window was closed";
  EXPECT_EQ(fakes_.composed.load(), 2) << "the stopping frame draws nothing";
}

TEST_F(MainLoopTest, FrameLimitEndsThroughTheClosePath) {
  bool started = false;
  EXPECT_EQ(Run(dir_.Path(), 120, &started), 0);
  EXPECT_TRUE(started);
  EXPECT_EQ(State().frame_count, 120u);
  EXPECT_EQ(fakes_.passes.load(), 120);
  EXPECT_EQ(State().close_posts.load(), 1u);
  EXPECT_EQ(headless_->Frame(0).count, 120u);
  // 120 frames at 60 per second on the virtual clock: two seconds, less the truncated step.
  EXPECT_EQ(State().frame_reference, 1999u);
}

TEST_F(MainLoopTest, SuspendedFramesRunNoCommandsAndDrawNothingButMessagesFlow) {
  State().frames_suspended = 1;
  fakes_.post_user_at = 3;
  fakes_.resume_at = 10;
  fakes_.close_at = 14;
  EXPECT_EQ(Run(dir_.Path()), 0);
  EXPECT_EQ(fakes_.user_events.load(), 1) << "messages are handled while suspended";
  // Snapshots 1..9 ran suspended frames; 10..13 ran real ones, 14 posted the close.
  EXPECT_EQ(fakes_.passes.load(), 5);
  EXPECT_EQ(fakes_.composed.load(), 5);
  EXPECT_EQ(headless_->Frame(0).count, 5u);
  EXPECT_GE(State().frame_count, 14u) << "suspended frames are still counted";
}

TEST_F(MainLoopTest, StopOutsideAFrameStillEndsTheEngine) {
  // A stop raised during start-up (after the window exists) must not leave
  // the loop waiting for a quit message that nobody posts.
  Hooks().create_object_trees = [] { StopRequested = 1; };
  bool started = false;
  EXPECT_EQ(Run(dir_.Path(), 0, &started), 0);
  EXPECT_TRUE(started);
  EXPECT_EQ(fakes_.passes.load(), 0);
  EXPECT_EQ(State().close_posts.load(), 1u);
  EXPECT_EQ(State().engine_running.load(), 0);
}

// A backend that records whether frames were suspended while it asked.
class AskingPlatform : public platform::HeadlessPlatform {
 public:
  bool AskYesNo(const std::string& caption, const std::string& text) override {
    ++asked;
    suspended_while_asking = State().frames_suspended.load();
    this->caption = caption;
    this->text = text;
    return answer;
  }
  int asked = 0;
  uint8_t suspended_while_asking = 0;
  bool answer = false;
  std::string caption, text;
};

TEST_F(MainLoopTest, CloseModesOfTheMainWindow) {
  struct Case {
    const char* what;
    uint8_t mode;
    bool answer;
    bool closes;
    uint8_t stop;
    int asked;
  };
  const Case kCases[] = {
      {"0 tells the script", 0, false, false, 0, 0},
      {"1 and No keeps running", 1, false, false, 0, 1},
      {"1 and Yes ends", 1, true, true, 1, 1},
      {"2 ends without asking", 2, false, true, 1, 0},
      {"3 closes the window only", 3, false, true, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetEngine();
    AskingPlatform p;
    p.answer = c.answer;
    p.SetQuiet(true);
    platform::Install(&p);
    EngineState& s = State();
    s.windows[0].close_mode = c.mode;
    s.windows[0].title = "game";
    ASSERT_TRUE(p.CreateWindow(0, platform::WindowDesc{8, 8, "game"}));
    Event close;
    close.type = EventType::kClose;
    close.window = 0;
    p.PostEvent(close);
    DrainMessages();
    EXPECT_EQ(p.asked, c.asked);
    if (c.asked) {
      EXPECT_EQ(p.suspended_while_asking, 1);
      EXPECT_EQ(p.caption, "game");
      EXPECT_EQ(p.text, Utf8ToCp932("終了します。よろしいですか？"));
    }
    EXPECT_EQ(s.frames_suspended.load(), 0);
    EXPECT_EQ(p.WindowExists(0), !c.closes);
    EXPECT_EQ(StopRequested.load(), c.stop);
    EXPECT_EQ(s.windows[0].close_notice, c.mode == 0 ? 1 : 0);
    // Destroying the main window posts the quit message, except in mode 3.
    EXPECT_EQ(s.engine_running.load(), (c.closes && c.mode != 3) ? 0 : 1);
    platform::Install(nullptr);
    StopRequested = 0;
  }
}

TEST_F(MainLoopTest, StopAfterTheMainWindowClosedAloneStillEnds) {
  // Mode 3 closes only the window; a later stop from a script must still end the loop.
  Hooks().create_object_trees = [] { State().windows[0].close_mode = 3; };
  std::string error;
  ASSERT_EQ(headless_->ParseInputScript("3 close\n", &error), 0) << error;
  fakes_.stop_at_pass = 6;
  bool started = false;
  EXPECT_EQ(Run(dir_.Path(), 0, &started), 0);
  EXPECT_TRUE(started);
  EXPECT_EQ(fakes_.passes.load(), 6);
  EXPECT_EQ(State().close_posts.load(), 1u);
  EXPECT_EQ(State().engine_running.load(), 0);
}

TEST_F(MainLoopTest, ScriptedCloseAskedTwice) {
  // The user closes at frame 5 and says No, closes again at frame 8 and says Yes.
  std::string error;
  ASSERT_EQ(headless_->ParseInputScript("5 close\n8 close\n0 answer no\n0 answer yes\n", &error), 0) << error;
  bool started = false;
  EXPECT_EQ(Run(dir_.Path(), 100, &started), 0);
  EXPECT_TRUE(started);
  EXPECT_EQ(State().frame_count, 7u) << "the close of frame 8 is handled before frame 8 runs";
  EXPECT_EQ(State().close_posts.load(), 0u) << "ended by the window's close, not by RequestClose";
  std::vector<platform::HeadlessDialog> asked = headless_->Dialogs();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, platform::HeadlessDialog::kYesNo);
  EXPECT_EQ(asked[0].caption, "demo") << "the game title";
}

TEST_F(MainLoopTest, GameThreadRunsTheFramesAndEndsThroughTheClosePath) {
  ConfigFields f;
  f.game_thread = 1;
  MakeGame(dir_.Path(), f);
  fakes_.stop_after_user = true;
  fakes_.post_user_at = 2;
  bool started = false;
  EXPECT_EQ(Run(dir_.Path(), 0, &started), 0);
  EXPECT_TRUE(started);
  EXPECT_GE(fakes_.passes.load(), 2) << "the game thread ran the frames";
  EXPECT_EQ(fakes_.user_events.load(), 1);
  EXPECT_EQ(State().close_posts.load(), 1u);
  EXPECT_EQ(State().game_thread_state.load(), static_cast<int8_t>(GameThreadState::kFinished));
  EXPECT_FALSE(State().game_thread.joinable());
}

}  // namespace
}  // namespace kavro::engine::test
