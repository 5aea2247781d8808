/*
 * Builds sound data in memory and runs the sound engine inside the test process on the headless
 * platform, whose clock moves only as the test advances it. The generators return samples, which
 * the encoders turn into complete WAV or Ogg files for a temporary game folder. Tests then find or
 * create nodes in the sound tree, post commands to the queue and advance the time. The tree is
 * shared with the engine, so its state is read and written under EngineLock. The output goes to a
 * WAV file that can be read only after the sound system has stopped, which is what Finish does.
 */
#include "sound_fixture.h"

#include <sndfile.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "common/engine_state.h"
#include "files/game_files.h"
#include "platform/headless/headless.h"
#include "platform/platform.h"
#include "vm/executor.h"

namespace kavro::snd::test {

namespace {
// Low byte first, as RIFF files require: 0x1234 is stored as 34 12. Put32 relies on this and
// writes its low half first.
void Put16(Bytes& b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8)); }
void Put32(Bytes& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }
}  // namespace

// Writes the plain 44-byte header and the samples. 8-bit WAV data is unsigned, so for bits = 8 the
// caller passes 0 to 255 with 128 as silence. Any other depth is stored as 16 bits, so bits must
// be 8 or 16 for header and data to agree.
Bytes PcmWav(const std::vector<int32_t>& samples, int channels, int rate, int bits) {
  Bytes data;
  for (int32_t s : samples) {
    if (bits == 8) data.push_back(static_cast<uint8_t>(s));
    else Put16(data, static_cast<uint16_t>(static_cast<int16_t>(s)));
  }
  Bytes b = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own 8 bytes, so 44 - 8 = 36 header bytes are counted with the
  // data.
  Put32(b, static_cast<uint32_t>(36 + data.size()));
  for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<uint8_t>(c));
  Put32(b, 16);
  Put16(b, 1);
  Put16(b, static_cast<uint32_t>(channels));
  Put32(b, static_cast<uint32_t>(rate));
  // Bytes per second, then bytes per frame: mono at 22050 Hz with 16 bits gives 44100 and 2.
  Put32(b, static_cast<uint32_t>(rate * channels * bits / 8));
  Put16(b, static_cast<uint32_t>(channels * bits / 8));
  Put16(b, static_cast<uint32_t>(bits));
  for (char c : std::string("data")) b.push_back(static_cast<uint8_t>(c));
  Put32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Holds each value for two frames, 1 1 2 2 3 3, so neighbouring pairs can be told apart. It starts
// at 1 because 0 would look like silence.
std::vector<int32_t> Ramp(int frames) {
  std::vector<int32_t> v(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) v[static_cast<size_t>(i)] = i / 2 + 1;
  return v;
}

// Each sample is its frame number plus one, so a value in the output tells which frame it came
// from. Above 32767 frames the values no longer fit 16 bits.
std::vector<int32_t> Line(int frames) {
  std::vector<int32_t> v(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) v[static_cast<size_t>(i)] = i + 1;
  return v;
}

std::vector<int32_t> Dc(int frames, int32_t value) { return std::vector<int32_t>(static_cast<size_t>(frames), value); }

// Interleaved stereo, two samples per frame. The right channel is the left one inverted at half
// height, so swapped or mixed channels are noticeable.
std::vector<int16_t> Tone(int frames, int rate, double hz, int amplitude) {
  std::vector<int16_t> v(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    double x = amplitude * std::sin(2 * M_PI * hz * i / rate);
    v[2 * static_cast<size_t>(i)] = static_cast<int16_t>(x);
    v[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(-x / 2);
  }
  return v;
}

// Encodes the samples links times, each time as a complete stream with its own headers, and
// appends the results. Two links give a chained file. Settings the encoder refuses give empty
// bytes.
Bytes EncodeOgg(const std::vector<int16_t>& pcm, int channels, int rate, int links) {
  Bytes out;
  for (int link = 0; link < links; ++link) {
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, channels, rate, 0.4f) != 0) return {};
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    // Each stream in a chain needs its own serial number, here 1000, 1001 and so on.
    ogg_stream_init(&os, 1000 + link);
    ogg_packet h0, h1, h2;
    // The three header packets must come before any sound and in this order. The flush after them
    // forces them out, so the sound data begins on a new page.
    vorbis_analysis_headerout(&vd, &vc, &h0, &h1, &h2);
    ogg_stream_packetin(&os, &h0);
    ogg_stream_packetin(&os, &h1);
    ogg_stream_packetin(&os, &h2);
    ogg_page og;
    auto page = [&] { out.insert(out.end(), og.header, og.header + og.header_len), out.insert(out.end(), og.body, og.body + og.body_len); };
    while (ogg_stream_flush(&os, &og)) page();
    size_t frames = pcm.size() / static_cast<size_t>(channels);
    size_t at = 0;
    bool eos = false;
    while (!eos) {
      // Feeds 1024 frames at a time; 2500 frames go in as 1024, 1024 and 452. The next round finds
      // none left, and writing 0 frames tells the encoder that the stream is complete. It then
      // marks its last page, which ends the outer loop.
      size_t n = std::min<size_t>(1024, frames - at);
      if (n == 0) {
        vorbis_analysis_wrote(&vd, 0);
      } else {
        float** buf = vorbis_analysis_buffer(&vd, static_cast<int>(n));
        for (size_t i = 0; i < n; ++i)
          for (int c = 0; c < channels; ++c) buf[c][i] = pcm[(at + i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] / 32768.f;
        vorbis_analysis_wrote(&vd, static_cast<int>(n));
        at += n;
      }
      while (vorbis_analysis_blockout(&vd, &vb) == 1) {
        vorbis_analysis(&vb, nullptr);
        vorbis_bitrate_addblock(&vb);
        ogg_packet op;
        while (vorbis_bitrate_flushpacket(&vd, &op)) {
          ogg_stream_packetin(&os, &op);
          while (ogg_stream_pageout(&os, &og)) {
            page();
            if (ogg_page_eos(&og)) eos = true;
          }
        }
      }
    }
    // The block and the encoder state refer to the stream info, so the info is cleared last.
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
  }
  return out;
}

// Has libsndfile write the WAV, for sample formats that PcmWav does not produce. It goes through a
// temporary file with a random name, so tests running at the same time do not meet, and gives
// empty bytes if the file cannot be opened.
Bytes SndfileWav(const std::vector<int16_t>& pcm, int channels, int rate, int subtype) {
  std::string path = (std::filesystem::temp_directory_path() / ("kavro-sf-" + std::to_string(std::random_device{}()) + ".wav")).string();
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return {};
  sf_writef_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size() / static_cast<size_t>(channels)));
  sf_close(f);
  Bytes b = ReadFile(path);
  std::filesystem::remove(path);
  return b;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives empty bytes and no error, so callers check the size before
// looking inside.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- the in-process engine ----

void SoundEngineTest::SetUp() {
  finished_ = false;
  folder_ = std::filesystem::temp_directory_path() / ("kavro-sound-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder_);
  dump_ = (folder_ / "out.wav").string();
  files::StartGameFiles(folder_.string());
  platform::UseHeadless();
  platform::Headless()->SetQuiet(true);
  platform::SetAudioOptions(false, dump_);
  StopRequested = 0;
  vm::Executor().run_while_inactive = 1;
  vm::Executor().inactive_pause = 0;
  Hooks() = SoundHooks{};
  CreateSoundTree();
  // The two calls report success differently: 1 here, 0 from SoundStart.
  ASSERT_EQ(SoundSystemInit(), 1);
  ASSERT_EQ(SoundStart(), 0);
  Advance(20);  // the keep-alive sound starts
}

// Stops the sound system unless the test already did so through Finish, and only then releases the
// tree it works on. The global settings are put back for the next test in the process.
void SoundEngineTest::TearDown() {
  if (!finished_) Finish();
  ReleaseSoundTree();
  files::StopGameFiles();
  platform::SetAudioOptions(false, "");
  StopRequested = 0;
  Hooks() = SoundHooks{};
  vm::Executor().run_while_inactive = 1;
  // With an error code, a folder that cannot be removed does not throw and fail the test.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

// Files may arrive after SetUp has started the game files, so the list of known files is dropped
// and the next search sees the new one.
void SoundEngineTest::AddFile(const std::string& name, const Bytes& bytes) {
  WriteFile((folder_ / name).string(), bytes);
  files::ForgetLooseFileIndex();
}

// Finds the node or creates it. A slash at the end asks for a group: "music/" becomes the
// container "S0/music", "se" the leaf "S0/se". Search and creation happen under one lock, so the
// tree cannot change in between.
ObjectNode* SoundEngineTest::Node(const std::string& path) {
  std::lock_guard lock(EngineLock());
  bool group = !path.empty() && path.back() == '/';
  std::string p = "S0/" + (group ? path.substr(0, path.size() - 1) : path);
  ObjectNode* n = FindByPath(SoundRoot(), p, group ? NodeKind::kContainer : NodeKind::kLeaf);
  if (n) return n;
  return CreateByPath(SoundRoot(), p, group, 1, new SoundState);
}

// The kind must be in the state before the load command is posted. It depends on the file name
// alone: a lower-case ".ogg" means Ogg, anything else WAV. The inner block gives the lock back
// before the wait, so it is not held while the entry is being handled.
ObjectNode* SoundEngineTest::Load(const std::string& path, const std::string& file) {
  ObjectNode* n = Node(path);
  {
    std::lock_guard lock(EngineLock());
    StateOf(n)->kind = file.size() > 4 && file.substr(file.size() - 4) == ".ogg" ? kKindOgg : kKindWav;
  }
  EXPECT_TRUE(WaitForEntry(PostSoundCommand(n, SoundOp::kLoad, 0, file.c_str()))) << file;
  return n;
}

// Returns once the entry has been handled, with the clock time at that point, from which a test
// can measure.
uint32_t SoundEngineTest::Run(ObjectNode* node, SoundOp op, int32_t value) {
  EXPECT_TRUE(WaitForEntry(PostSoundCommand(node, op, value)));
  return Now();
}

// Sets the count in the state as well as through the queue, and unlike Run does not wait for the
// entry.
void SoundEngineTest::Count(ObjectNode* node, int32_t passes) {
  {
    std::lock_guard lock(EngineLock());
    StateOf(node)->play_count = passes;
  }
  PostSoundCommand(node, SoundOp::kSetPlayCount, passes);
}

void SoundEngineTest::Advance(uint32_t ms) { platform::Get().SleepMs(ms); }
uint32_t SoundEngineTest::Now() { return platform::Get().TicksMs(); }

// Copies the whole state under the lock, so its fields belong to one moment and stay unchanged
// while the test compares them.
SoundState SoundEngineTest::Snapshot(ObjectNode* node) {
  std::lock_guard lock(EngineLock());
  SoundState copy = *StateOf(node);
  return copy;
}

// Ends the sound and returns the dump as interleaved 16-bit samples without the header. The flag
// is set first so that TearDown does not stop the system a second time. A missing or too short
// file gives an empty result.
std::vector<int16_t> SoundEngineTest::Finish() {
  finished_ = true;
  SoundStop();
  Bytes b = ReadFile(dump_);
  std::vector<int16_t> out;
  if (b.size() < 44) return out;
  out.resize((b.size() - 44) / 2);
  std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

}  // namespace kavro::snd::test
