// The software mixer: see mixer.h.
#include "sound/mixer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kavro::snd {

namespace {

// gain[i] = 32768 * 10^(-i / 2000) for i = 0..10000 hundredths of a dB,
// rounded; the last entry is silence.
const std::array<int32_t, 10001>& GainTable() {
  // The static is built once, on the first call, and C++ guarantees that concurrent first calls
  // wait for it. Example: entry 602 is 32768 * 10^-0.301, which rounds to 16385, about half
  // amplitude.
  static const std::array<int32_t, 10001> table = [] {
    std::array<int32_t, 10001> t{};
    for (int i = 0; i <= 10000; ++i) t[static_cast<size_t>(i)] = static_cast<int32_t>(std::lround(32768.0 * std::pow(10.0, -i / 2000.0)));
    t[10000] = 0;
    return t;
  }();
  return table;
}

constexpr uint32_t kMinFrequency = 100, kMaxFrequency = 200000;

}  // namespace

int32_t GainQ15(int32_t centibels) {
  // The clamp keeps the index from going negative, and it stays inside the table only while
  // kVolumeMin is not below -10000.
  centibels = std::clamp(centibels, kVolumeMin, 0);
  return GainTable()[static_cast<size_t>(-centibels)];
}

struct Mixer::Voice {
  int id = 0;
  bool stream = false;
  VoiceFormat format;
  uint32_t block = 4;
  std::vector<uint8_t> data;   // buffer voices: the ring of bytes
  uint32_t frames = 0;         // data.size() / block
  // The high 32 bits are the frame index and the low 32 the fraction between frames. Buffer voices
  // keep it below frames << 32. Stream voices keep only the fraction here, since their position is
  // head.
  uint64_t phase = 0;          // 32.32 frame position
  bool playing = false, looping = true;
  int32_t volume = 0, pan = 0;
  uint32_t frequency = 0;      // Hz
  // Q15 factors, 32768 being unity. They match volume 0 and pan 0, so a new voice is right before
  // UpdateGains has ever run.
  int32_t gain_l = 32768, gain_r = 32768;
  // Stream voices: a ring of int16 samples (frames x channels).
  std::vector<int16_t> ring;
  // head is the oldest unread frame and queued the number of frames waiting from there, so the
  // next write goes to (head + queued) % ring_frames.
  uint32_t ring_frames = 0, head = 0, queued = 0;
  uint64_t consumed = 0;

  void UpdateGains() {
    int32_t g = GainQ15(volume);
    // Pan only attenuates: a positive value lowers the left side, a negative one the right. With
    // volume -602 and pan 602, g and left are both 16385, giving gain_l 8193, while gain_r stays
    // 16385.
    int32_t left = GainQ15(-std::max(pan, 0)), right = GainQ15(std::min(pan, 0));
    gain_l = static_cast<int32_t>((static_cast<int64_t>(g) * left) >> 15);
    gain_r = static_cast<int32_t>((static_cast<int64_t>(g) * right) >> 15);
  }
};

Mixer::Mixer(int32_t device_rate, int32_t period_frames) { SetDevice(device_rate, period_frames); }
Mixer::~Mixer() = default;

void Mixer::SetDevice(int32_t device_rate, int32_t period_frames) {
  std::lock_guard lock(mutex_);
  // The rate is later used as a divisor in GetCursors and MixVoice, so it must never be zero.
  device_rate_ = device_rate > 0 ? device_rate : 48000;
  period_frames_ = period_frames > 0 ? period_frames : 480;
}

// Call with mutex_ held, and drop the pointer before releasing it, because DestroyVoice may free
// the voice afterwards.
Mixer::Voice* Mixer::Find(int id) {
  for (auto& v : voices_)
    if (v->id == id) return v.get();
  return nullptr;
}

int Mixer::CreateVoice(const VoiceFormat& f, uint32_t bytes) {
  if ((f.channels != 1 && f.channels != 2) || (f.bits != 8 && f.bits != 16) || f.rate <= 0) return 0;
  auto v = std::make_unique<Voice>();
  v->format = f;
  v->block = static_cast<uint32_t>(f.BlockAlign());
  // A trailing partial frame is dropped: 10 bytes with a 4-byte block give 2 frames and an 8-byte
  // ring. Less than one frame fails with 0, which also keeps later modulo operations by frames
  // valid.
  v->frames = bytes / v->block;
  if (v->frames == 0) return 0;
  // 8-bit samples are unsigned with their midpoint at 128, so a zero fill would be full negative
  // level, not silence.
  v->data.assign(static_cast<size_t>(v->frames) * v->block, f.bits == 8 ? 128 : 0);
  v->frequency = static_cast<uint32_t>(f.rate);
  std::lock_guard lock(mutex_);
  v->id = next_id_++;
  int id = v->id;
  voices_.push_back(std::move(v));
  return id;
}

int Mixer::CreateStreamVoice(int32_t channels, int32_t rate) {
  if ((channels != 1 && channels != 2) || rate <= 0) return 0;
  auto v = std::make_unique<Voice>();
  v->stream = true;
  v->format = VoiceFormat{channels, 16, rate};
  v->block = static_cast<uint32_t>(channels * 2);
  v->frequency = static_cast<uint32_t>(rate);
  // Room for two seconds at the voice's own rate, so 44100 Hz gives 88200 frames.
  v->ring_frames = static_cast<uint32_t>(rate) * 2;
  v->ring.assign(static_cast<size_t>(v->ring_frames) * static_cast<size_t>(channels), 0);
  std::lock_guard lock(mutex_);
  v->id = next_id_++;
  int id = v->id;
  voices_.push_back(std::move(v));
  return id;
}

void Mixer::DestroyVoice(int id) {
  // Declared before the lock so that it is destroyed after it: the voice's memory is freed once
  // the mutex is released, and mixing does not wait for that.
  std::unique_ptr<Voice> gone;
  std::lock_guard lock(mutex_);
  for (auto it = voices_.begin(); it != voices_.end(); ++it)
    if ((*it)->id == id) {
      gone = std::move(*it);
      voices_.erase(it);
      break;
    }
}

bool Mixer::Exists(int id) {
  std::lock_guard lock(mutex_);
  return Find(id) != nullptr;
}

bool Mixer::Play(int id, bool looping) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v) return false;
  // The phase is left alone, so a stopped voice resumes where it was. A one-shot that ran out was
  // reset to 0 and starts over.
  v->playing = true;
  v->looping = looping;
  return true;
}

bool Mixer::Stop(int id) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v) return false;
  v->playing = false;
  return true;
}

bool Mixer::Playing(int id) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  return v && v->playing;
}

bool Mixer::GetCursors(int id, uint32_t* play, uint32_t* write) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v || v->stream) return false;
  uint32_t frame = static_cast<uint32_t>(v->phase >> 32);
  // Source frames used up during one device period: 480 periods frames at 48000 Hz with a 44100 Hz
  // voice put the write cursor 441 frames ahead.
  uint64_t ahead = static_cast<uint64_t>(period_frames_) * v->frequency / static_cast<uint64_t>(device_rate_);
  if (play) *play = frame * v->block;
  if (write) *write = static_cast<uint32_t>((frame + ahead) % v->frames) * v->block;
  return true;
}

bool Mixer::SetPlayCursor(int id, uint32_t byte_offset) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v || v->stream) return false;
  // Rounds down to a whole frame, wraps past the end and clears the fraction. With 4-byte blocks
  // and 100 frames, offset 410 becomes frame 2.
  v->phase = static_cast<uint64_t>((byte_offset / v->block) % v->frames) << 32;
  return true;
}

bool Mixer::Lock(int id, uint32_t offset, uint32_t bytes, uint8_t** p1, uint32_t* n1, uint8_t** p2, uint32_t* n2) {
  // On success the mutex stays held until Unlock, which the same thread must call. Meanwhile Mix
  // and the other locking methods block on other threads. On failure it is released here and the
  // outputs are not written.
  mutex_.lock();
  Voice* v = Find(id);
  uint32_t size = v ? static_cast<uint32_t>(v->data.size()) : 0;
  if (!v || v->stream || offset >= size || bytes > size) {
    mutex_.unlock();
    return false;
  }
  // A range crossing the end is split in two: size 1000, offset 900 and 300 bytes give 100 bytes
  // at the offset and 200 at the start.
  uint32_t first = std::min(bytes, size - offset);
  *p1 = v->data.data() + offset;
  *n1 = first;
  *p2 = first < bytes ? v->data.data() : nullptr;
  *n2 = bytes - first;
  return true;
}

void Mixer::Unlock() { mutex_.unlock(); }

bool Mixer::SetVolume(int id, int32_t centibels) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v) return false;
  v->volume = std::clamp(centibels, kVolumeMin, 0);
  v->UpdateGains();
  return true;
}

bool Mixer::SetPan(int id, int32_t pan) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v) return false;
  v->pan = std::clamp(pan, -kPanLimit, kPanLimit);
  v->UpdateGains();
  return true;
}

bool Mixer::SetFrequency(int id, uint32_t hz) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v) return false;
  // Zero restores the voice's creation rate, which is not clamped.
  v->frequency = hz == 0 ? static_cast<uint32_t>(v->format.rate) : std::clamp(hz, kMinFrequency, kMaxFrequency);
  return true;
}

bool Mixer::FrameAtPlayCursor(int id, uint8_t* out, uint32_t size) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v || v->stream || size < v->block) return false;
  uint32_t frame = static_cast<uint32_t>(v->phase >> 32);
  std::memcpy(out, v->data.data() + static_cast<size_t>(frame) * v->block, v->block);
  return true;
}

uint32_t Mixer::PushStream(int id, const int16_t* pcm, uint32_t frames) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  if (!v || !v->stream) return 0;
  uint32_t ch = static_cast<uint32_t>(v->format.channels);
  // Only the free space is filled and queued frames are never overwritten. The caller must offer
  // the remainder again, starting at the returned frame count.
  uint32_t take = std::min(frames, v->ring_frames - v->queued);
  for (uint32_t i = 0; i < take; ++i) {
    uint32_t at = (v->head + v->queued + i) % v->ring_frames;
    for (uint32_t c = 0; c < ch; ++c) v->ring[static_cast<size_t>(at) * ch + c] = pcm[static_cast<size_t>(i) * ch + c];
  }
  v->queued += take;
  return take;
}

uint64_t Mixer::StreamConsumed(int id) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  return v && v->stream ? v->consumed : 0;
}

uint32_t Mixer::StreamQueued(int id) {
  std::lock_guard lock(mutex_);
  Voice* v = Find(id);
  return v && v->stream ? v->queued : 0;
}

namespace {

template <int kChannels, int kBits>
inline void Sample(const uint8_t* frame, int32_t* l, int32_t* r) {
  // Both depths come out in 16-bit range: an 8-bit 0 becomes -32768 and 255 becomes 32512. 16-bit
  // samples are assembled from little-endian bytes, and mono is copied to both sides.
  if constexpr (kBits == 16) {
    *l = static_cast<int16_t>(static_cast<uint16_t>(frame[0] | (frame[1] << 8)));
    *r = kChannels == 2 ? static_cast<int16_t>(static_cast<uint16_t>(frame[2] | (frame[3] << 8))) : *l;
  } else {
    *l = (static_cast<int32_t>(frame[0]) - 128) << 8;
    *r = kChannels == 2 ? (static_cast<int32_t>(frame[1]) - 128) << 8 : *l;
  }
}

// One buffer voice into the 32-bit accumulator. Returns false when a
// non-looping voice reached its end.
template <int kChannels, int kBits>
bool MixBuffer(const uint8_t* data, uint32_t frames, uint64_t* phase_io, uint64_t step, bool looping, int32_t gl,
               int32_t gr, int32_t* acc, int32_t count) {
  constexpr uint32_t kBlock = kChannels * kBits / 8;
  uint64_t phase = *phase_io;
  const uint64_t end = static_cast<uint64_t>(frames) << 32;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t idx = static_cast<uint32_t>(phase >> 32);
    // The last frame blends into frame 0 when looping, or into itself otherwise, so no read passes
    // the end of the data.
    uint32_t nxt = idx + 1 < frames ? idx + 1 : (looping ? 0 : idx);
    // The top 15 bits of the fraction, so halfway is 16384. More bits would overflow the product
    // below: a difference of 65535 times 32767 just fits in 32 bits.
    int32_t frac = static_cast<int32_t>((phase >> 17) & 0x7FFF);
    int32_t l0, r0, l1, r1;
    Sample<kChannels, kBits>(data + static_cast<size_t>(idx) * kBlock, &l0, &r0);
    Sample<kChannels, kBits>(data + static_cast<size_t>(nxt) * kBlock, &l1, &r1);
    int32_t l = l0 + (((l1 - l0) * frac) >> 15);
    int32_t r = r0 + (((r1 - r0) * frac) >> 15);
    acc[2 * i] += (l * gl) >> 15;
    acc[2 * i + 1] += (r * gr) >> 15;
    phase += step;
    if (phase >= end) {
      if (!looping) {
        *phase_io = 0;
        return false;
      }
      // A modulo, not one subtraction, because a step can be longer than a very short ring. The
      // fraction survives the wrap, which keeps the pitch steady.
      phase %= end;
    }
  }
  *phase_io = phase;
  return true;
}

}  // namespace

void Mixer::MixVoice(Voice& v, int32_t* acc, int32_t frames) {
  // Source frames per output frame in 32.32: 22050 Hz on a 44100 Hz device gives 0x80000000, half
  // a frame. Computed on each call, so rate changes apply from the next Mix.
  uint64_t step = (static_cast<uint64_t>(v.frequency) << 32) / static_cast<uint64_t>(device_rate_);
  // Streams are excluded because even a silent one must drain its queue and advance consumed.
  if (v.gain_l == 0 && v.gain_r == 0 && !v.stream) {
    // Silent: only the cursor moves.
    uint64_t end = static_cast<uint64_t>(v.frames) << 32;
    uint64_t moved = v.phase + step * static_cast<uint64_t>(frames);
    if (moved >= end && !v.looping) {
      v.phase = 0;
      v.playing = false;
    } else {
      v.phase = moved % end;
    }
    return;
  }
  if (!v.stream) {
    bool go = true;
    const uint8_t* d = v.data.data();
    // The format is chosen once per call, keeping these tests out of the per-sample loop.
    if (v.format.channels == 2 && v.format.bits == 16)
      go = MixBuffer<2, 16>(d, v.frames, &v.phase, step, v.looping, v.gain_l, v.gain_r, acc, frames);
    else if (v.format.channels == 1 && v.format.bits == 16)
      go = MixBuffer<1, 16>(d, v.frames, &v.phase, step, v.looping, v.gain_l, v.gain_r, acc, frames);
    else if (v.format.channels == 2)
      go = MixBuffer<2, 8>(d, v.frames, &v.phase, step, v.looping, v.gain_l, v.gain_r, acc, frames);
    else
      go = MixBuffer<1, 8>(d, v.frames, &v.phase, step, v.looping, v.gain_l, v.gain_r, acc, frames);
    if (!go) v.playing = false;
    return;
  }
  // Stream voice: consume whole frames from the queue; dry means silence.
  uint32_t ch = static_cast<uint32_t>(v.format.channels);
  // When the queue runs dry the voice stays playing and adds nothing, so it picks up again after
  // the next PushStream.
  for (int32_t i = 0; i < frames && v.queued > 0; ++i) {
    uint32_t a = v.head, b = v.queued > 1 ? (v.head + 1) % v.ring_frames : v.head;
    int32_t frac = static_cast<int32_t>((v.phase >> 17) & 0x7FFF);
    int32_t l0 = v.ring[static_cast<size_t>(a) * ch], l1 = v.ring[static_cast<size_t>(b) * ch];
    int32_t r0 = ch == 2 ? v.ring[static_cast<size_t>(a) * ch + 1] : l0;
    int32_t r1 = ch == 2 ? v.ring[static_cast<size_t>(b) * ch + 1] : l1;
    int32_t l = l0 + (((l1 - l0) * frac) >> 15), r = r0 + (((r1 - r0) * frac) >> 15);
    acc[2 * i] += (l * v.gain_l) >> 15;
    acc[2 * i + 1] += (r * v.gain_r) >> 15;
    v.phase += step;
    uint32_t whole = static_cast<uint32_t>(v.phase >> 32);
    v.phase &= 0xFFFFFFFFull;
    // A step above one frame can ask for more than is left. Without this limit the unsigned queued
    // would wrap to a huge count.
    whole = std::min(whole, v.queued);
    v.head = (v.head + whole) % v.ring_frames;
    v.queued -= whole;
    v.consumed += whole;
  }
}

void Mixer::Mix(int16_t* out, int32_t frames) {
  if (frames <= 0) return;
  std::lock_guard lock(mutex_);
  // Zeroes the accumulator, since voices add to it, and reuses its storage when the size allows.
  acc_.assign(static_cast<size_t>(frames) * 2, 0);
  for (auto& v : voices_)
    if (v->playing) MixVoice(*v, acc_.data(), frames);
  // Clipping happens once, after all voices are summed: two at 30000 make 60000, which is written
  // as 32767.
  for (size_t i = 0; i < acc_.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(acc_[i], -32768, 32767));
}

// Callback adapter: user must be the Mixer pointer itself, as the cast is unchecked.
void Mixer::Pull(void* user, int16_t* out, int32_t frames) { static_cast<Mixer*>(user)->Mix(out, frames); }

}  // namespace kavro::snd
