// Sound fixtures made in the run: PCM WAV images, Ogg Vorbis files encoded
// with libvorbisenc, other WAV encodings written by libsndfile, and an
// in-process engine on the headless backend whose output is read back from
// the dumped WAV.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sound/sound.h"

namespace kavro::snd::test {

using Bytes = std::vector<uint8_t>;

// A canonical PCM WAV image of interleaved samples (8-bit: 0..255 values).
Bytes PcmWav(const std::vector<int32_t>& samples, int channels, int rate, int bits);
// Mono 16-bit 48 kHz test signals.
std::vector<int32_t> Ramp(int frames);      // i / 2 + 1
std::vector<int32_t> Line(int frames);      // i + 1
std::vector<int32_t> Dc(int frames, int32_t value);
// A stereo 16-bit tone (frames x 2 interleaved).
std::vector<int16_t> Tone(int frames, int rate, double hz, int amplitude);
// Ogg Vorbis of interleaved 16-bit samples (quality 0.4); `links` > 1
// chains that many logical streams of the same audio.
Bytes EncodeOgg(const std::vector<int16_t>& pcm, int channels, int rate, int links = 1);
// A WAV in another encoding through libsndfile (SF_FORMAT_WAV | subtype)
// from 16-bit samples.
Bytes SndfileWav(const std::vector<int16_t>& pcm, int channels, int rate, int subtype);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);

// The engine in-process: game files from a temporary folder, the headless
// clock, the sound engine started, its output dumped to a WAV file.
class SoundEngineTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  // Writes a file into the game folder.
  void AddFile(const std::string& name, const Bytes& bytes);
  // Creates a sound (leaf) or group ("name/") below "S0".
  ObjectNode* Node(const std::string& path);
  // Loads a file into a sound and waits for it.
  ObjectNode* Load(const std::string& path, const std::string& file);
  // Posts and waits until done; returns the clock after it ran.
  uint32_t Run(ObjectNode* node, SoundOp op, int32_t value = 0);
  // The play count as SOUND sets it: stored, then posted.
  void Count(ObjectNode* node, int32_t passes);
  void Post(ObjectNode* node, SoundOp op, int32_t value = 0) { PostSoundCommand(node, op, value); }
  // Advances the virtual clock (ticks and mixing run on the way).
  void Advance(uint32_t ms);
  uint32_t Now();
  SoundState Snapshot(ObjectNode* node);
  // Stops the engine and returns the dumped output: interleaved L, R.
  std::vector<int16_t> Finish();
  // Frame index of a clock time in the output.
  static size_t FrameAt(uint32_t ms) { return static_cast<size_t>(ms) * 48; }

  std::filesystem::path folder_;
  std::string dump_;
  bool finished_ = false;
};

}  // namespace kavro::snd::test
