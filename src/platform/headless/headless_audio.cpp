// Sound output of the headless backend: the mixer pulled by the virtual
// clock, optionally streamed to a WAV file.
#include <cstring>

#include "platform/headless/headless.h"

namespace kavro::platform {

namespace {

// Renders sound without a device: RenderAudio turns milliseconds into calls to the mixer callback
// and, while a dump is open, appends the samples to a WAV file. OpenAudio installs the callback
// and writes a provisional header for zero frames, RenderAudio counts the frames it adds, and
// FinishDump rewrites the header from that count. The sizes in the file are therefore right only
// after CloseAudio or the destructor has run.
constexpr int32_t kRate = 48000;
constexpr int32_t kFramesPerMs = kRate / 1000;
constexpr int32_t kPeriodFrames = 480;  // 10 ms

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A canonical 44-byte header for 16-bit stereo PCM of `frames` frames.
void WavHeader(uint8_t* h, uint64_t frames) {
  uint64_t data = frames * 4;
  // The size fields have 32 bits and 36 + data must fit as well, so a longer dump states the
  // largest possible size. At 192000 bytes a second that takes about 6.2 hours.
  if (data > 0xFFFFFFFFull - 36) data = 0xFFFFFFFFull - 36;
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, static_cast<uint32_t>(36 + data));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  h[20] = 1, h[21] = 0, h[22] = 2, h[23] = 0;
  Put32(h + 24, kRate);
  Put32(h + 28, kRate * 4);
  h[32] = 4, h[33] = 0, h[34] = 16, h[35] = 0;
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, static_cast<uint32_t>(data));
}

}  // namespace

bool HeadlessPlatform::OpenAudio(const AudioFormat& want, AudioPullFn pull, void* user, AudioFormat* have,
                                 std::string* error) {
  (void)want;
  if (AudioDisabled()) {
    if (error) *error = "audio switched off (--audio none)";
    return false;
  }
  if (!pull) {
    if (error) *error = "no mixer";
    return false;
  }
  std::lock_guard lock(audio_mutex_);
  if (pull_) {
    if (error) *error = "audio already open";
    return false;
  }
  const std::string& path = AudioDumpPath();
  if (!path.empty() && !dump_) {
    dump_ = std::fopen(path.c_str(), "wb");
    if (!dump_) {
      if (error) *error = "cannot write " + path;
      // pull_ is still null here, so a failed open leaves the audio closed and can be tried again.
      return false;
    }
    uint8_t h[44];
    WavHeader(h, 0);
    std::fwrite(h, 1, sizeof h, dump_);
    dump_frames_ = 0;
  }
  pull_ = pull;
  pull_user_ = user;
  // The format is fixed whatever was wanted, so the caller has to mix to this one.
  if (have) *have = AudioFormat{kRate, 2, kPeriodFrames};
  return true;
}

void HeadlessPlatform::RenderAudio(uint32_t ms) {
  if (!pull_) return;
  // Whole periods, then the rest: the samples do not depend on how the
  // sleeps were cut.
  uint64_t frames = static_cast<uint64_t>(ms) * kFramesPerMs;
  mix_buffer_.resize(static_cast<size_t>(kPeriodFrames) * 2);
  while (frames > 0) {
    // 25 ms make 1200 frames, pulled as 480, 480 and 240; n never exceeds the period that
    // mix_buffer_ and bytes are sized for.
    int32_t n = frames > static_cast<uint64_t>(kPeriodFrames) ? kPeriodFrames : static_cast<int32_t>(frames);
    pull_(pull_user_, mix_buffer_.data(), n);
    if (dump_) {
      // Little-endian on every machine this runs on; written as bytes anyway.
      uint8_t bytes[kPeriodFrames * 4];
      for (int32_t i = 0; i < n * 2; ++i) {
        uint16_t v = static_cast<uint16_t>(mix_buffer_[static_cast<size_t>(i)]);
        bytes[2 * i] = static_cast<uint8_t>(v);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      std::fwrite(bytes, 1, static_cast<size_t>(n) * 4, dump_);
      dump_frames_ += static_cast<uint64_t>(n);
    }
    frames -= static_cast<uint64_t>(n);
  }
}

void HeadlessPlatform::FinishDump() {
  if (!dump_) return;
  uint8_t h[44];
  WavHeader(h, dump_frames_);
  // The header has a fixed length, so it is overwritten in place without moving the samples after
  // it.
  std::fseek(dump_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, dump_);
  std::fclose(dump_);
  dump_ = nullptr;
}

void HeadlessPlatform::CloseAudio() {
  std::lock_guard lock(audio_mutex_);
  pull_ = nullptr;
  pull_user_ = nullptr;
  FinishDump();
}

bool HeadlessPlatform::DriveSoundTicks(SoundTickFn tick, void* user) {
  std::lock_guard lock(audio_mutex_);
  tick_ = tick;
  tick_user_ = user;
  next_tick_ = clock_.load();
  return true;
}

HeadlessPlatform::~HeadlessPlatform() {
  std::lock_guard lock(audio_mutex_);
  FinishDump();
}

}  // namespace kavro::platform
