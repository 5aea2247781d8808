// The software mixer behind every sound: voices that behave like the
// engine's sound buffers (a byte ring played looping, a play cursor and a
// write cursor one device period ahead, locked in one or two regions,
// volume in hundredths of a decibel, pan, frequency), mixed into signed
// 16-bit stereo for the platform's audio output.
//
// Arithmetic is integer and fixed: linear interpolation on a 32.32 phase,
// Q15 gains from one table, 32-bit sums saturated to 16 bits; the same
// calls give the same samples on every machine.
//
// Threads: every method may be called from any thread; the mixer's own short
// lock guards the voices. Lock() holds it until Unlock(): copy, then unlock.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kavro::snd {

constexpr int32_t kVolumeMin = -10000;  // hundredths of a dB; silence
constexpr int32_t kPanLimit = 10000;

// Q15 gain of an attenuation in hundredths of a dB (-10000..0; -10000 is 0,
// 0 is 32768).
int32_t GainQ15(int32_t centibels);

struct VoiceFormat {
  int32_t channels = 2;  // 1 or 2
  int32_t bits = 16;     // 8 (unsigned) or 16 (signed little-endian)
  int32_t rate = 44100;  // Hz
  int32_t BlockAlign() const { return channels * bits / 8; }
};

class Mixer {
 public:
  explicit Mixer(int32_t device_rate = 48000, int32_t period_frames = 480);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // The device's rate and period (after the output opened).
  void SetDevice(int32_t device_rate, int32_t period_frames);
  int32_t DeviceRate() const { return device_rate_; }

  // A buffer voice of `bytes` bytes (rounded down to whole frames, at least
  // one), zero-filled, stopped, at full volume, centre, its own rate.
  // Returns its id (> 0), or 0 for a bad format or size.
  int CreateVoice(const VoiceFormat& format, uint32_t bytes);
  // A stream voice: 16-bit PCM pushed in, played once in order; silence
  // when it runs dry (the consumed count then stands still).
  int CreateStreamVoice(int32_t channels, int32_t rate);
  void DestroyVoice(int id);
  bool Exists(int id);

  // Starts playing from the play cursor (buffer voices loop when `looping`,
  // else stop at the end); Stop keeps the cursor.
  bool Play(int id, bool looping = true);
  bool Stop(int id);
  bool Playing(int id);
  // Play and write cursors in bytes. The write cursor is one device period
  // (at the voice's frequency) past the play cursor.
  bool GetCursors(int id, uint32_t* play, uint32_t* write);
  bool SetPlayCursor(int id, uint32_t byte_offset);
  // Regions of `bytes` bytes from `offset` (wrapping at the end). On true
  // the mixer lock is held until Unlock.
  bool Lock(int id, uint32_t offset, uint32_t bytes, uint8_t** p1, uint32_t* n1, uint8_t** p2, uint32_t* n2);
  void Unlock();

  bool SetVolume(int id, int32_t centibels);  // clamped to -10000..0
  bool SetPan(int id, int32_t pan);           // -10000 (left only) .. 10000 (right only)
  bool SetFrequency(int id, uint32_t hz);     // 0 restores the voice's own rate
  // Copies the frame at the play cursor (block-align bytes) into out.
  bool FrameAtPlayCursor(int id, uint8_t* out, uint32_t size);

  // Stream voices: copies up to `frames` frames; returns the frames taken
  // (the queue holds at most `capacity_frames`, default 2 s).
  uint32_t PushStream(int id, const int16_t* pcm, uint32_t frames);
  uint64_t StreamConsumed(int id);
  uint32_t StreamQueued(int id);

  // Mixes `frames` stereo frames into out (every playing voice).
  void Mix(int16_t* out, int32_t frames);
  // The platform's pull callback (user = the mixer).
  static void Pull(void* user, int16_t* out, int32_t frames);

 private:
  struct Voice;
  Voice* Find(int id);  // with mutex_ held
  void MixVoice(Voice& v, int32_t* acc, int32_t frames);
  std::mutex mutex_;
  int32_t device_rate_ = 48000;
  int32_t period_frames_ = 480;
  int next_id_ = 1;
  std::vector<std::unique_ptr<Voice>> voices_;
  std::vector<int32_t> acc_;
};

}  // namespace kavro::snd
