// The volume, pan and frequency laws and the mixer they drive.
#include <gtest/gtest.h>

#include "sound/mixer.h"
#include "sound/sound.h"

namespace kavro::snd {
namespace {

// The volume law is 40 * log10(v / 256) dB, cut toward zero in hundredths: 128 gives -1204 and 1
// gives -9632. Values outside 0..256 clamp to the ends.
TEST(SoundLaws, VolumePanFrequency) {
  struct V { int32_t in, want; };
  for (V c : {V{0, -10000}, V{1, -9632}, V{2, -8428}, V{128, -1204}, V{256, 0}, V{300, 0}, V{-5, -10000}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeToCentibels(c.in), c.want);
  }
  // Pan uses the same curve mirrored about 256, so 384 is as far off centre as 128 and gives
  // +1204. Out of range means centre here, not the nearest end.
  for (V c : {V{0, -10000}, V{128, -1204}, V{256, 0}, V{384, 1204}, V{512, 10000}, V{-1, 0}, V{513, 0}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PanToDevice(c.in), c.want);
  }
  // The law is rate / 2 + rate * f / 512: 128 at 48000 gives 24000 + 12000 = 36000. Halves round
  // up (44101 / 2 gives 22051), and a value outside 0..512 keeps the source rate.
  struct F { int32_t f; uint32_t rate, want; };
  for (F c : {F{256, 44100, 44100}, F{0, 44100, 22050}, F{512, 44100, 66150}, F{0, 44101, 22051},
              F{513, 44100, 44100}, F{-1, 22050, 22050}, F{128, 48000, 36000}}) {
    SCOPED_TRACE(c.f);
    EXPECT_EQ(FrequencyToHz(c.f, c.rate), c.want);
  }
}

// Q15 gain with 32768 as unity. -10000 and below are true zero, and positive centibels clamp to
// unity, so a gain never amplifies.
TEST(Mixer, GainsFromOneTable) {
  EXPECT_EQ(GainQ15(0), 32768);
  EXPECT_EQ(GainQ15(-10000), 0);
  EXPECT_EQ(GainQ15(-20000), 0);
  EXPECT_NEAR(GainQ15(-602), 16384, 8);  // -6.02 dB is half
  EXPECT_EQ(GainQ15(500), 32768);
}

// A voice of the device's rate at 0 dB reaches the output unchanged; the
// play cursor moves by the frames mixed and the write cursor leads it by
// one period; pan silences one side; sums saturate.
TEST(Mixer, BufferVoices) {
  Mixer m(48000, 480);
  int v = m.CreateVoice({1, 16, 48000}, 2 * 1000);
  ASSERT_NE(v, 0);
  uint8_t *p1, *p2;
  uint32_t n1, n2;
  ASSERT_TRUE(m.Lock(v, 1500, 1000, &p1, &n1, &p2, &n2));  // wraps: two regions
  EXPECT_EQ(n1, 500u);
  EXPECT_EQ(n2, 500u);
  EXPECT_EQ(p2, p1 - 1500);
  m.Unlock();
  ASSERT_TRUE(m.Lock(v, 0, 2000, &p1, &n1, &p2, &n2));
  for (int i = 0; i < 1000; ++i) {
    // Each frame gets its own value, from -15000 up to 14970, so a wrong position shows as a wrong
    // sample.
    int16_t s = static_cast<int16_t>(i * 30 - 15000);
    p1[2 * i] = static_cast<uint8_t>(s), p1[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
  }
  m.Unlock();
  std::vector<int16_t> out(2 * 600);
  m.Mix(out.data(), 600);
  EXPECT_EQ(out[0], 0) << "stopped voices are silent";
  ASSERT_TRUE(m.Play(v, true));
  m.Mix(out.data(), 600);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(out[2 * i], static_cast<int16_t>(i * 30 - 15000)) << i;
    ASSERT_EQ(out[2 * i + 1], out[2 * i]) << i;
  }
  uint32_t play = 0, write = 0;
  ASSERT_TRUE(m.GetCursors(v, &play, &write));
  EXPECT_EQ(play, 1200u);
  // The period of 480 frames is 960 bytes of 16-bit mono; 1200 + 960 = 2160 wraps to 160.
  EXPECT_EQ(write, (1200u + 960u) % 2000u);
  m.Mix(out.data(), 600);  // wraps round the 1000-frame ring
  // This mix starts at frame 600, so its output frame 400 is ring frame 0 again.
  EXPECT_EQ(out[2 * 400], static_cast<int16_t>(0 * 30 - 15000));
  ASSERT_TRUE(m.SetPan(v, 10000));
  m.Mix(out.data(), 10);
  EXPECT_EQ(out[0], 0);
  EXPECT_NE(out[1], 0);
  ASSERT_TRUE(m.SetPan(v, -10000));
  m.Mix(out.data(), 10);
  EXPECT_NE(out[0], 0);
  EXPECT_EQ(out[1], 0);

  // Two full-scale voices saturate instead of wrapping.
  Mixer s(48000, 480);
  std::vector<int> ids;
  for (int k = 0; k < 2; ++k) {
    int id = s.CreateVoice({2, 16, 48000}, 400);
    ASSERT_TRUE(s.Lock(id, 0, 400, &p1, &n1, &p2, &n2));
    for (uint32_t i = 0; i < 400; i += 2) p1[i] = 0x00, p1[i + 1] = 0x70;  // 28672
    s.Unlock();
    s.Play(id);
  }
  // 28672 + 28672 = 57344 does not fit 16 bits and must clamp to 32767.
  s.Mix(out.data(), 50);
  EXPECT_EQ(out[0], 32767);
}

TEST(Mixer, EightBitAndRates) {
  Mixer m(48000, 480);
  int v = m.CreateVoice({1, 8, 24000}, 100);  // zero-filled to 128: silence
  m.Play(v);
  std::vector<int16_t> out(2 * 200);
  m.Mix(out.data(), 200);
  for (int16_t s : out) ASSERT_EQ(s, 0);
  uint32_t play = 0;
  m.GetCursors(v, &play, nullptr);
  EXPECT_EQ(play, 0u) << "200 frames at half rate: 100 source frames, one lap of the ring";
  m.SetFrequency(v, 12000);
  m.Mix(out.data(), 200);
  m.GetCursors(v, &play, nullptr);
  // 200 output frames at a quarter of the device rate take 50 source frames, one byte each.
  EXPECT_EQ(play, 50u);
  // Voice 0 means refusal: three channels, 24 bits, or a buffer too small for one 16-bit frame.
  EXPECT_EQ(m.CreateVoice({3, 16, 48000}, 100), 0);
  EXPECT_EQ(m.CreateVoice({1, 24, 48000}, 100), 0);
  EXPECT_EQ(m.CreateVoice({1, 16, 48000}, 1), 0);
}

// Stream voices count the frames they consumed and stand still when dry.
TEST(Mixer, StreamVoices) {
  Mixer m(48000, 480);
  int v = m.CreateStreamVoice(2, 48000);
  ASSERT_NE(v, 0);
  std::vector<int16_t> pcm(2 * 300);
  for (int i = 0; i < 300; ++i) pcm[2 * i] = static_cast<int16_t>(i), pcm[2 * i + 1] = static_cast<int16_t>(-i);
  EXPECT_EQ(m.PushStream(v, pcm.data(), 300), 300u);
  m.Play(v);
  std::vector<int16_t> out(2 * 500);
  m.Mix(out.data(), 200);
  EXPECT_EQ(m.StreamConsumed(v), 200u);
  EXPECT_EQ(out[2 * 199], 199);
  EXPECT_EQ(out[2 * 199 + 1], -199);
  // Only 100 of the 500 frames asked for are still queued, so the count stops at 300 and frame 400
  // is silence.
  m.Mix(out.data(), 500);
  EXPECT_EQ(m.StreamConsumed(v), 300u);
  EXPECT_EQ(m.StreamQueued(v), 0u);
  EXPECT_EQ(out[2 * 400], 0);
  std::vector<int16_t> lots(2 * 200000);
  EXPECT_EQ(m.PushStream(v, lots.data(), 200000), 96000u) << "the queue holds two seconds";
}

}  // namespace
}  // namespace kavro::snd
