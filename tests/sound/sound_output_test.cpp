// What the engine plays, read back from the dumped output: PCM sources whose
// samples name their own position (48 kHz mono at full volume reaches the
// output unchanged), so positions, loops, silence, fades, pan, frequency,
// groups and pauses are checked sample-exactly where the arithmetic is
// exact, and within one tick (20 ms) where a tick decides.
#include <cmath>
#include <functional>

#include "sound_fixture.h"
#include "common/engine_state.h"
#include "vm/executor.h"

namespace kavro::snd::test {
namespace {

using Out = std::vector<int16_t>;

// A frame past the end reads as INT16_MIN, which none of the expected signals contains, so an
// output that is too short fails the comparison instead of reading out of bounds.
int16_t L(const Out& o, size_t frame) { return frame * 2 < o.size() ? o[frame * 2] : INT16_MIN; }
int16_t R(const Out& o, size_t frame) { return frame * 2 + 1 < o.size() ? o[frame * 2 + 1] : INT16_MIN; }

// Every frame of [from, from + count) on the left channel equals want(k).
::testing::AssertionResult LeftIs(const Out& o, size_t from, size_t count, const std::function<int32_t(size_t)>& want) {
  // Stops at the first mismatch, so the message names the frame where the output first goes wrong.
  // A count of 0 succeeds without looking at a sample.
  for (size_t k = 0; k < count; ++k)
    if (L(o, from + k) != want(k))
      return ::testing::AssertionFailure() << "frame " << from + k << " (k=" << k << "): " << L(o, from + k)
                                           << ", want " << want(k);
  return ::testing::AssertionSuccess();
}

size_t Frames(const Out& o) { return o.size() / 2; }
// What Ramp holds at a source frame: each value lasts two frames, and the count starts at 1 so
// that the first sample already differs from silence. Frame 47999 gives 24000, well inside 16
// bits.
int32_t RampAt(size_t pos) { return static_cast<int32_t>(pos / 2 + 1); }

// One scenario. The body is a plain function pointer, so the lambdas below cannot capture and
// reach the engine through the fixture they are given. The text in `what` also becomes the test's
// name.
struct Case {
  const char* what;
  void (*run)(SoundEngineTest& t);
};

const Case kCases[] = {
    {"count 1 plays once, then silence", [](SoundEngineTest& t) {
       t.AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "ramp.wav");
       t.Count(n, 1);
       // Run returns the clock at which the command ran, which FrameAt turns into the output frame
       // (48 per ms) where the sound must begin.
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(1500);
       EXPECT_EQ(t.Snapshot(n).play_state, kIdle);
       Out o = t.Finish();
       size_t f0 = SoundEngineTest::FrameAt(t0);
       EXPECT_TRUE(LeftIs(o, 0, f0, [](size_t) { return 0; }));
       EXPECT_TRUE(LeftIs(o, f0, 48000, RampAt));
       // Checking the whole remainder, about half a second, also catches a pass that starts again
       // after a gap.
       EXPECT_TRUE(LeftIs(o, f0 + 48000, Frames(o) - f0 - 48000, [](size_t) { return 0; }));
     }},
    {"loop start 500 and end 800 loop sample-exactly", [](SoundEngineTest& t) {
       t.AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "ramp.wav");
       t.Post(n, SoundOp::kSetLoopStart, 500);
       t.Post(n, SoundOp::kSetEndPosition, 800);
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(3000);
       Out o = t.Finish();
       // In frames the end is 800 * 48 = 38400 and the loop start 500 * 48 = 24000, so a repeat is
       // 14400 long. The first pass runs from 0 up to 38400; k = 38400 reads 24000, and k = 52800
       // reads 24000 again.
       EXPECT_TRUE(LeftIs(o, SoundEngineTest::FrameAt(t0), 48 * 2900, [](size_t k) {
         return RampAt(k < 38400 ? k : 24000 + (k - 38400) % 14400);
       }));
     }},
    {"start -500 plays half a second of silence first", [](SoundEngineTest& t) {
       t.AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "ramp.wav");
       // A negative start is a delay: 500 ms * 48 = 24000 silent frames, after which the source
       // plays whole from its first sample. The pass therefore ends at f0 + 72000.
       t.Post(n, SoundOp::kSetStartPosition, -500);
       t.Count(n, 1);
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(2000);
       Out o = t.Finish();
       size_t f0 = SoundEngineTest::FrameAt(t0);
       EXPECT_TRUE(LeftIs(o, f0, 24000, [](size_t) { return 0; }));
       EXPECT_TRUE(LeftIs(o, f0 + 24000, 48000, RampAt));
       EXPECT_EQ(L(o, f0 + 72000), 0);
     }},
    {"a start past the end plays from 0", [](SoundEngineTest& t) {
       t.AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "ramp.wav");
       t.Post(n, SoundOp::kSetStartPosition, 5000);
       // The file is 1000 ms long, so 5000 is turned into 0 when the command is handled, before
       // Play is posted.
       EXPECT_EQ(t.Snapshot(n).start_position, 0);
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(300);
       Out o = t.Finish();
       EXPECT_TRUE(LeftIs(o, SoundEngineTest::FrameAt(t0), 48 * 250, RampAt));
     }},
    {"a start not below the end position plays from 0", [](SoundEngineTest& t) {
       t.AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "ramp.wav");
       // 600 is a valid start when it is posted; it becomes invalid when the end drops to 500
       // afterwards. Playback has to handle the pair as it stands at Play, and the single pass is
       // 500 ms, or 24000 frames.
       t.Post(n, SoundOp::kSetStartPosition, 600);
       t.Post(n, SoundOp::kSetEndPosition, 500);
       t.Count(n, 1);
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(800);
       Out o = t.Finish();
       size_t f0 = SoundEngineTest::FrameAt(t0);
       EXPECT_TRUE(LeftIs(o, f0, 24000, RampAt));
       EXPECT_TRUE(LeftIs(o, f0 + 24000, 48 * 200, [](size_t) { return 0; }));
     }},
    {"a loop start not below the end loops to 0", [](SoundEngineTest& t) {
       t.AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "ramp.wav");
       // As with the start, the loop start fits the file when posted and is overtaken by the later
       // end, so each repeat is the full 24000 frames from 0.
       t.Post(n, SoundOp::kSetLoopStart, 900);
       t.Post(n, SoundOp::kSetEndPosition, 500);
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(1700);
       Out o = t.Finish();
       EXPECT_TRUE(LeftIs(o, SoundEngineTest::FrameAt(t0), 48 * 1600, [](size_t k) { return RampAt(k % 24000); }));
     }},
    {"a fade-in follows the volume law tick by tick", [](SoundEngineTest& t) {
       // A constant signal makes each output sample a direct reading of the gain in force.
       t.AddFile("dc.wav", PcmWav(Dc(48000, 16000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "dc.wav");
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 1000);
       t.Advance(1500);
       Out o = t.Finish();
       size_t f0 = SoundEngineTest::FrameAt(t0);
       auto at = [](int64_t ms) {  // the output for the volume of a tick at ms
         // Fixed-point fade: 256 * 1024 / 1000 is 262 steps per ms, so 500 ms gives 131000 / 1024
         // = 127 and 1001 ms is the first to reach 256. A negative ms gives a volume of 0 or less,
         // which the volume law maps to silence.
         int64_t v = std::min<int64_t>(256, ms * (256 * 1024 / 1000) / 1024);
         return static_cast<int32_t>((16000 * GainQ15(VolumeToCentibels(static_cast<int32_t>(v)))) >> 15);
       };
       int32_t prev = 0;
       for (int ms = 0; ms < 1040; ms += 5) {
         int32_t got = L(o, f0 + static_cast<size_t>(ms) * 48);
         // The volume moves once per 20 ms tick, so a sample may lag by up to one tick: it lies
         // between the law's value 20 ms ago and its value now, and it never falls.
         EXPECT_GE(got, prev) << ms;
         EXPECT_LE(got, at(ms)) << ms;
         EXPECT_GE(got, at(ms - 20)) << ms;
         prev = got;
       }
       EXPECT_EQ(L(o, f0 + 48 * 1100), 16000);
     }},
    {"Play during a fade-out restarts from the start at the old volume", [](SoundEngineTest& t) {
       t.AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "ramp.wav");
       t.Run(n, SoundOp::kPlay, 0);
       t.Advance(300);
       t.Run(n, SoundOp::kFadeOut, 1000);
       t.Advance(300);
       EXPECT_EQ(t.Snapshot(n).play_state, kFadingOut);
       uint32_t t1 = t.Run(n, SoundOp::kPlay, 0);
       // The fade-out's target is replaced by full volume at once. The exact ramp below then
       // proves both the restart at frame 0 and the full gain, since a leftover fade would scale
       // the samples.
       EXPECT_EQ(t.Snapshot(n).fade_target, 256);
       t.Advance(500);
       Out o = t.Finish();
       EXPECT_TRUE(LeftIs(o, SoundEngineTest::FrameAt(t1), 48 * 450, RampAt));
     }},
    {"pan 0, 256 and 512 on a tone", [](SoundEngineTest& t) {
       t.AddFile("dc.wav", PcmWav(Dc(48000, 16000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "dc.wav");
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(100);
       uint32_t t1 = t.Run(n, SoundOp::kSetPan, 0);
       t.Advance(100);
       uint32_t t2 = t.Run(n, SoundOp::kSetPan, 512);
       t.Advance(100);
       Out o = t.Finish();
       // Samples are taken 1 ms after each command. Before a pan is set both sides carry the full
       // 16000; afterwards pan silences the far side and leaves the near one unchanged.
       size_t f0 = SoundEngineTest::FrameAt(t0) + 48, f1 = SoundEngineTest::FrameAt(t1), f2 = SoundEngineTest::FrameAt(t2);
       EXPECT_EQ(L(o, f0), 16000);
       EXPECT_EQ(R(o, f0), 16000);
       EXPECT_EQ(L(o, f1 + 48), 16000);
       EXPECT_EQ(R(o, f1 + 48), 0);
       EXPECT_EQ(L(o, f2 + 48), 0);
       EXPECT_EQ(R(o, f2 + 48), 16000);
     }},
    {"frequency 0 plays at half and 512 at one and a half times the rate", [](SoundEngineTest& t) {
       t.AddFile("line.wav", PcmWav(Line(30000), 1, 48000, 16));
       ObjectNode* slow = t.Load("slow", "line.wav");
       ObjectNode* fast = t.Load("fast", "line.wav");
       // The two sounds overlap in one output, so they are panned hard apart: the left channel
       // holds only the slow one and the right only the fast one.
       t.Post(slow, SoundOp::kSetFrequency, 0);
       t.Post(slow, SoundOp::kSetPan, 0);
       t.Post(fast, SoundOp::kSetFrequency, 512);
       t.Post(fast, SoundOp::kSetPan, 512);
       uint32_t ts = t.Run(slow, SoundOp::kPlay, 0);
       uint32_t tf = t.Run(fast, SoundOp::kPlay, 0);
       t.Advance(400);
       Out o = t.Finish();
       size_t fs = SoundEngineTest::FrameAt(ts), ff = SoundEngineTest::FrameAt(tf);
       // Source positions are cut to whole frames with no interpolation: k = 7 reads frame 3
       // (value 4) at half rate and frame 10 (value 11) at one and a half. The fast sound reaches
       // frame 21600 at most, short of the 30000 in the file. The step of 7 visits both odd and
       // even k.
       for (size_t k = 0; k < 48 * 300; k += 7) {
         EXPECT_EQ(L(o, fs + k), static_cast<int32_t>(k / 2 + 1)) << k;
         EXPECT_EQ(R(o, ff + k), static_cast<int32_t>(k * 3 / 2 + 1)) << k;
       }
     }},
    {"a group's volume multiplies its sounds'", [](SoundEngineTest& t) {
       t.AddFile("dc.wav", PcmWav(Dc(48000, 16000), 1, 48000, 16));
       ObjectNode* g = t.Node("g/");
       t.Post(g, SoundOp::kSetVolume, 128);
       ObjectNode* n = t.Load("g/a", "dc.wav");
       t.Run(n, SoundOp::kSetVolume, 128);
       {
         std::lock_guard lock(EngineLock());
         // 128 * 128 / 256 = 64. The lock is held because the calculation reads the node tree,
         // which belongs to the engine.
         EXPECT_EQ(EffectiveVolume(n), 64);
       }
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(100);
       Out o = t.Finish();
       int32_t got = L(o, SoundEngineTest::FrameAt(t0) + 48 * 50);
       // The volume law squares the ratio: 64 / 256 is a quarter, so the amplitude is a sixteenth
       // and 16000 comes out near 1000.
       EXPECT_EQ(got, (16000 * GainQ15(VolumeToCentibels(64))) >> 15);
       EXPECT_NEAR(got, 1000, 2);  // a quarter is -12 dB
     }},
    {"a paused group under a disabled parent stays silent until both allow", [](SoundEngineTest& t) {
       t.AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
       ObjectNode* p = t.Node("p/");
       ObjectNode* g = t.Node("p/g/");
       ObjectNode* n = t.Load("p/g/a", "ramp.wav");
       uint32_t t0 = t.Run(n, SoundOp::kPlay, 0);
       t.Advance(200);
       uint32_t tp = t.Run(g, SoundOp::kPause, 1);
       // The position is in bytes of 16-bit mono, hence the division by 2 further down. It is read
       // before time advances, so it still belongs to tp.
       int64_t played = t.Snapshot(n).played_position;
       EXPECT_NE(t.Snapshot(n).pause_stamp, 0u);
       {
         std::lock_guard lock(EngineLock());
         StateOf(p)->enabled = 0;
       }
       t.Run(g, SoundOp::kPause, 0);  // the parent is disabled: nothing resumes
       // A nonzero pause stamp marks a sound as paused; it must survive the resume that the
       // disabled parent blocks.
       EXPECT_NE(t.Snapshot(n).pause_stamp, 0u);
       t.Advance(200);
       {
         std::lock_guard lock(EngineLock());
         StateOf(p)->enabled = 1;
       }
       // The same command is posted again now that the parent is enabled, and this time it clears
       // the stamp.
       uint32_t tr = t.Run(g, SoundOp::kPause, 0);
       EXPECT_EQ(t.Snapshot(n).pause_stamp, 0u);
       t.Advance(200);
       Out o = t.Finish();
       EXPECT_TRUE(LeftIs(o, SoundEngineTest::FrameAt(t0), SoundEngineTest::FrameAt(tp) - SoundEngineTest::FrameAt(t0), RampAt));
       EXPECT_TRUE(LeftIs(o, SoundEngineTest::FrameAt(tp), SoundEngineTest::FrameAt(tr) - SoundEngineTest::FrameAt(tp),
                          [](size_t) { return 0; }));
       // Resumed at the position reached (whole milliseconds).
       size_t from = static_cast<size_t>(played / 2 * 1000 / 48000) * 48;
       // The position reached equals the frames actually heard since the start; audio that is
       // buffered but not yet played must not be counted, or the resume would skip it.
       EXPECT_EQ(played / 2, static_cast<int64_t>(SoundEngineTest::FrameAt(tp) - SoundEngineTest::FrameAt(t0)));
       EXPECT_TRUE(LeftIs(o, SoundEngineTest::FrameAt(tr), 48 * 150, [from](size_t k) { return RampAt(from + k); }));
     }},
    {"focus loss freezes positions and fades", [](SoundEngineTest& t) {
       // The flag is static so that the hook's lambda can read it without a capture. It is set
       // again on the next line because a static keeps its value if the case runs more than once
       // in a process.
       static bool active = true;
       active = true;
       Hooks().main_window_active = [] { return active; };
       vm::Executor().run_while_inactive = 0;
       t.AddFile("dc.wav", PcmWav(Dc(48000, 16000), 1, 48000, 16));
       ObjectNode* n = t.Load("a", "dc.wav");
       t.Run(n, SoundOp::kPlay, 1000);
       t.Advance(300);
       int32_t before = t.Snapshot(n).volume;
       active = false;
       // 25 ms is longer than one 20 ms tick, so at least one tick has seen the lost focus when
       // the stamp is checked.
       t.Advance(25);
       uint32_t lost = t.Now();
       EXPECT_NE(t.Snapshot(n).pause_stamp, 0u);
       t.Advance(1000);
       int32_t frozen = t.Snapshot(n).volume;
       active = true;
       t.Advance(25);
       uint32_t back = t.Now();
       EXPECT_EQ(t.Snapshot(n).pause_stamp, 0u);
       EXPECT_EQ(t.Snapshot(n).play_state, kFadingIn);
       t.Advance(100);
       int32_t after = t.Snapshot(n).volume;
       t.Advance(1000);
       Out o = t.Finish();
       EXPECT_GE(frozen, before);
       // A tick adds about 5 to a 1000 ms fade (20 * 262 / 1024), so 12 covers the time before the
       // pause but not a fade that kept running through the second of lost focus.
       EXPECT_LE(frozen, before + 12);  // at most one tick more before the pause
       EXPECT_GT(after, frozen);
       // Well over 1000 ms of clock time have passed since Play, so a fade that counted the pause
       // would already be at 256.
       EXPECT_LT(after, 256);  // the fade goes on from where it stood
       // The window closes at back - 25, where focus was returned, because the resume can fall on
       // a tick anywhere in the 25 ms after that.
       EXPECT_TRUE(LeftIs(o, SoundEngineTest::FrameAt(lost), SoundEngineTest::FrameAt(back - 25) - SoundEngineTest::FrameAt(lost),
                          [](size_t) { return 0; }));
     }},
};

class SoundOutput : public SoundEngineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SoundOutput, Plays) { GetParam().run(*this); }

// Test names may hold only letters, digits and underscores, so other characters become '_' ("pan
// 0, 256" gives "pan_0__256"). Two cases that differ only in punctuation would collide. The cast
// matters because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Cases, SoundOutput, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// Two runs of the same actions give the same samples.
class SoundDeterminism : public SoundEngineTest {};
TEST_F(SoundDeterminism, SameActionsSameOutput) {
  auto once = [this] {
    AddFile("ramp.wav", PcmWav(Ramp(48000), 1, 48000, 16));
    ObjectNode* n = Load("a", "ramp.wav");
    // 300 gives 24000 + 48000 * 300 / 512 = 52125 Hz, an uneven step against the 48000 Hz output,
    // so rounding in the position takes part in the comparison along with both fades.
    Post(n, SoundOp::kSetFrequency, 300);
    Run(n, SoundOp::kPlay, 250);
    Advance(700);
    Run(n, SoundOp::kFadeOut, 200);
    Advance(400);
    return Finish();
  };
  Out a = once();
  // Finish has stopped the engine, but the nodes of the first run must go too, or the second would
  // start from their state. SetUp then starts a new engine before the file is added again.
  ReleaseSoundTree();
  SetUp();
  Out b = once();
  // Two empty outputs would also compare equal.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kavro::snd::test
