// Frame pacing on the virtual clock: the period sequence of the 16.16
// accumulator, the wait, and the skip and overshoot rules.
#include "engine_fixture.h"

namespace kavro::engine::test {
namespace {

class PacerTest : public EngineTest {};

// Periods of consecutive frames that take no time: each wait is one period.
std::vector<uint32_t> Periods(platform::HeadlessPlatform* clock, int32_t rate, int n) {
  State().frame_rate = rate;
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) {
    uint64_t before = clock->SleptMs();
    EXPECT_EQ(PaceFrame(), 0);
    out.push_back(static_cast<uint32_t>(clock->SleptMs() - before));
  }
  return out;
}

TEST_F(PacerTest, PeriodSequences) {
  struct Case {
    int32_t rate;
    std::vector<uint32_t> first;
  };
  const Case kCases[] = {
      {60, {16, 17, 16, 17, 17, 16}},
      {30, {33, 33, 33, 34, 33, 33, 34}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rate);
    ResetEngine();
    platform::UseHeadless();
    EXPECT_EQ(Periods(platform::Headless(), c.rate, static_cast<int>(c.first.size())), c.first);
  }
}

TEST_F(PacerTest, SixtyPeriodsAtSixtyMakeNineHundredNinetyNine) {
  std::vector<uint32_t> p = Periods(headless_, 60, 60);
  uint32_t total = 0;
  for (uint32_t v : p) total += v;
  EXPECT_EQ(total, 999u);
  // The reference advances by the periods, and the frame clock follows the timer.
  EXPECT_EQ(State().frame_reference, 999u);
  EXPECT_EQ(State().frame_clock.load(), headless_->TicksMs());
}

TEST_F(PacerTest, WaitsOnlyTheRestOfThePeriod) {
  State().frame_rate = 60;
  headless_->AdvanceClock(5);  // the frame's work took 5 ms
  EXPECT_EQ(PaceFrame(), 0);
  EXPECT_EQ(headless_->SleptMs(), 11u);
  EXPECT_EQ(State().frame_reference, 16u);
  EXPECT_EQ(headless_->TicksMs(), 16u);
}

TEST_F(PacerTest, LateFrames) {
  struct Case {
    const char* what;
    int32_t rate;
    int32_t skip_enabled;
    uint32_t overshoot;     // ms beyond the period
    uint8_t want_skip;
    bool reference_is_now;  // else now + overshoot
  };
  const Case kCases[] = {
      {"40 ms is less than three periods", 60, 1, 40, 0, false},
      {"60 ms is three periods or more", 60, 1, 60, 1, false},
      {"exactly three periods (48 ms)", 60, 1, 48, 1, false},
      {"one below three periods", 60, 1, 47, 0, false},
      {"300 ms counts as 0", 60, 1, 300, 0, true},
      {"250 ms counts as 0", 60, 1, 250, 0, true},
      {"249 ms still counts", 60, 1, 249, 1, false},
      {"frame skip off", 60, 0, 60, 0, false},
      // The switch is ANDed with the decision bit: only its lowest bit counts.
      {"frame skip 2 has no lowest bit", 60, 2, 60, 0, false},
      {"frame skip 3", 60, 3, 60, 1, false},
      {"frame skip -1", 60, -1, 60, 1, false},
      {"frame skip 256 has no lowest bit", 60, 256, 60, 0, false},
      {"30 fps, 99 ms is three periods", 30, 1, 99, 1, false},
      {"30 fps, 98 ms is not", 30, 1, 98, 0, false},
      {"exactly on time", 60, 1, 0, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetEngine();
    platform::UseHeadless();
    platform::HeadlessPlatform* clock = platform::Headless();
    EngineState& s = State();
    s.frame_rate = c.rate;
    s.frame_skip_enabled = c.skip_enabled;
    s.frame_reference = 1000;
    uint32_t period = (65536000u / static_cast<uint32_t>(c.rate)) >> 16;  // the first period
    uint32_t now = 1000 + period + c.overshoot;
    clock->SetClock(now);
    EXPECT_EQ(PaceFrame(), c.want_skip);
    EXPECT_EQ(clock->SleepCount(), 0u) << "a late frame never sleeps";
    uint32_t want_reference = c.reference_is_now ? now : now + c.overshoot;
    EXPECT_EQ(s.frame_reference, want_reference);
    EXPECT_EQ(s.frame_clock.load(), want_reference);
  }
}

TEST_F(PacerTest, ClockWrapKeepsWaiting) {
  // The multimedia timer wraps at 2^32; elapsed time is unsigned arithmetic.
  EngineState& s = State();
  s.frame_reference = 0xFFFFFFF8u;
  headless_->SetClock(0xFFFFFFFEu);  // 6 ms after the reference
  EXPECT_EQ(PaceFrame(), 0);
  EXPECT_EQ(headless_->SleptMs(), 10u);
  EXPECT_EQ(s.frame_reference, 0xFFFFFFF8u + 16u);
}

TEST_F(PacerTest, ZeroRateDoesNotDivideByZero) {
  State().frame_rate = 0;
  EXPECT_EQ(PaceFrame(), 0);
  EXPECT_EQ(headless_->SleptMs(), 16u);  // paced as 60 frames per second
}

// The skip decision of one frame holds back the next frame's drawing only.
int g_composed = 0;
int CountCompose(int index) {
  if (index == 0) ++g_composed;
  return 0;
}

TEST_F(PacerTest, SkipDecisionStopsTheNextFramesDrawing) {
  TempDir dir;
  EngineState& s = State();
  s.windows[0].open = true;
  s.windows[0].width = 4;
  s.windows[0].height = 2;
  s.windows[0].screen.assign(4 * 2 * 4, 0);
  ASSERT_TRUE(headless_->CreateWindow(0, platform::WindowDesc{4, 2, "t"}));
  Hooks().compose_window = CountCompose;
  g_composed = 0;

  EXPECT_EQ(RunFrame(), 0);  // on time
  EXPECT_EQ(g_composed, 1);
  EXPECT_EQ(headless_->Frame(0).count, 1u);

  headless_->AdvanceClock(17 + 60);  // this frame ends 60 ms late
  EXPECT_EQ(RunFrame(), 0);
  EXPECT_EQ(g_composed, 2) << "the late frame itself still draws";
  EXPECT_EQ(s.skip_drawing, 1);

  EXPECT_EQ(RunFrame(), 0);
  EXPECT_EQ(g_composed, 2) << "the frame after it neither composes";
  EXPECT_EQ(headless_->Frame(0).count, 2u) << "nor presents";
  EXPECT_EQ(s.skip_drawing, 0);

  EXPECT_EQ(RunFrame(), 0);
  EXPECT_EQ(g_composed, 3);
}

}  // namespace
}  // namespace kavro::engine::test
