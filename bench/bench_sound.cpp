// Sound figures: bare Vorbis decoding, the mixer with 1 and 32 voices, and
// the engine's half-buffer fills of 32 Ogg sounds, on audio encoded in the
// run by libvorbisenc. Prints one line per case; never fails.
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sound/mixer.h"
#include "sound/sound_internal.h"

using namespace kavro::snd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 10;

// Takes interleaved stereo samples and returns a complete Ogg Vorbis stream in memory. Samples go
// in by chunks, the analysis yields blocks, blocks become packets and packets fill pages, so one
// chunk may produce no page at all or several.
std::vector<uint8_t> Encode(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out;
  vorbis_info vi;
  vorbis_info_init(&vi);
  vorbis_encode_init_vbr(&vi, 2, kRate, 0.5f);
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  // The serial number only has to tell streams in one file apart; there is a single stream here.
  ogg_stream_init(&os, 7);
  ogg_packet h0, h1, h2;
  vorbis_analysis_headerout(&vd, &vc, &h0, &h1, &h2);
  ogg_stream_packetin(&os, &h0);
  ogg_stream_packetin(&os, &h1);
  ogg_stream_packetin(&os, &h2);
  ogg_page og;
  // The header pages are flushed with this before any audio goes in, since Ogg Vorbis wants the
  // first audio packet to start on a fresh page.
  auto page = [&] {
    out.insert(out.end(), og.header, og.header + og.header_len);
    out.insert(out.end(), og.body, og.body + og.body_len);
  };
  while (ogg_stream_flush(&os, &og)) page();
  size_t frames = pcm.size() / 2, at = 0;
  bool eos = false;
  while (!eos) {
    size_t n = std::min<size_t>(1024, frames - at);
    // Writing zero samples tells libvorbis that the input has ended. It then marks the last
    // packet, and the page carrying that mark sets eos and ends the outer loop.
    if (n == 0) {
      vorbis_analysis_wrote(&vd, 0);
    } else {
      float** b = vorbis_analysis_buffer(&vd, static_cast<int>(n));
      // Splits the interleaved samples into one float array per channel and scales them to the
      // range -1 to 1.
      for (size_t i = 0; i < n; ++i) b[0][i] = pcm[2 * (at + i)] / 32768.f, b[1][i] = pcm[2 * (at + i) + 1] / 32768.f;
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
  // Released in reverse order of dependence: the block belongs to the dsp state, which points to
  // vi, so vi goes last.
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

// A read position over bytes owned elsewhere, which must outlive it. pos never passes n, so the
// subtraction in Read cannot wrap.
struct Mem {
  const uint8_t* d;
  size_t n, pos;
};
// Follows fread: returns whole items, cut to what is left. With s = 1, c = 4096 and 100 bytes left
// it gives 100, and at the end 0, which vorbisfile takes as end of file.
size_t Read(void* p, size_t s, size_t c, void* u) {
  Mem* m = static_cast<Mem*>(u);
  size_t k = std::min(s * c, m->n - m->pos);
  std::memcpy(p, m->d + m->pos, k);
  m->pos += k;
  return s ? k / s : 0;
}
// Follows fseek. A target before the start or past the end returns -1 and leaves pos as it was.
int Seek(void* u, ogg_int64_t o, int w) {
  Mem* m = static_cast<Mem*>(u);
  ogg_int64_t b = w == SEEK_SET ? 0 : w == SEEK_CUR ? static_cast<ogg_int64_t>(m->pos) : static_cast<ogg_int64_t>(m->n);
  if (b + o < 0 || b + o > static_cast<ogg_int64_t>(m->n)) return -1;
  m->pos = static_cast<size_t>(b + o);
  return 0;
}
long Tell(void* u) { return static_cast<long>(static_cast<Mem*>(u)->pos); }

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

}  // namespace

int main() {
  // A signal that is not trivial for the encoder: two tones and a sweep.
  std::vector<int16_t> pcm(static_cast<size_t>(kRate) * kSeconds * 2);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    double t = static_cast<double>(i) / kRate;
    // The amplitudes add up to 0.6 at most, so the left channel stays within 18,000 and the right
    // within 12,000, clear of int16 overflow. The sweep climbs from 200 Hz to about 8,200 Hz over
    // the ten seconds.
    double x = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t) + 0.1 * std::sin(2 * M_PI * (200 + 400 * t) * t);
    pcm[2 * i] = static_cast<int16_t>(x * 30000);
    pcm[2 * i + 1] = static_cast<int16_t>(-x * 20000);
  }
  std::vector<uint8_t> ogg = Encode(pcm);

  // Bare ov_read of the whole stream.
  std::vector<uint8_t> decoded;
  // The best of three runs is kept, as other load on the machine can only add time.
  double decode_s = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    Mem m{ogg.data(), ogg.size(), 0};
    OggVorbis_File vf;
    // The close callback is null because m does not own the bytes. Opening the stream happens
    // before the clock starts.
    ov_callbacks cb{Read, Seek, nullptr, Tell};
    if (ov_open_callbacks(&m, &vf, nullptr, 0, cb) != 0) return 1;
    decoded.clear();
    char buf[4096];
    int bs = 0;
    auto t0 = Clock::now();
    long n;
    while ((n = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &bs)) > 0) decoded.insert(decoded.end(), buf, buf + n);
    decode_s = std::min(decode_s, Seconds(t0));
    ov_clear(&vf);
  }
  // Two channels of 16 bits make 4 bytes a frame, so one second is 176,400 bytes.
  double audio_s = static_cast<double>(decoded.size()) / (kRate * 4.0);
  double decode_us = decode_s * 1e6 / audio_s;
  std::printf("case=vorbis_decode us_per_audio_s=%.1f\n", decode_us);

  // The mixer: N one-second voices of the decoded audio into 48 kHz.
  for (int voices : {1, 32}) {
    Mixer mixer(48000, 480);
    for (int v = 0; v < voices; ++v) {
      int id = mixer.CreateVoice({2, 16, kRate}, kRate * 4);
      uint8_t *p1, *p2;
      uint32_t n1, n2;
      mixer.Lock(id, 0, kRate * 4, &p1, &n1, &p2, &n2);
      // Each voice starts 4,096 bytes further into the decoded audio, so the voices do not all
      // carry the same samples. Voice 31 reads from 126,976 to 303,376, well inside ten seconds.
      std::memcpy(p1, decoded.data() + static_cast<size_t>(v) * 4096, n1);
      mixer.Unlock();
      mixer.SetVolume(id, -600);
      // Pans run through -2000, -1000, 0, 1000 and 2000, so both centred and off-centre voices get
      // mixed.
      mixer.SetPan(id, (v % 5) * 1000 - 2000);
      mixer.Play(id);
    }
    std::vector<int16_t> out(480 * 2);
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = Clock::now();
      // 480 frames at 48 kHz are 10 ms, so 100 calls make one second of output.
      for (int p = 0; p < 100 * kSeconds; ++p) mixer.Mix(out.data(), 480);
      best = std::min(best, Seconds(t0));
    }
    double us = best * 1e6 / kSeconds;
    // A second of audio that costs 1e6 us fills one core; 32 voices at 16,000 us come to 0.05
    // percent each.
    std::printf("case=mix voices=%d us_per_audio_s=%.1f core_pct_per_voice=%.4f mix_over_decode=%.4f\n", voices, us,
                us / 1e6 * 100 / voices, us / voices / decode_us);
  }

  // The engine's fills (no device): 32 Ogg sounds, every half-buffer fill
  // of ten seconds each, the decoder kept open.
  {
    constexpr int kVoices = 32;
    std::vector<SoundState> states(kVoices);
    for (SoundState& s : states) {
      s.kind = kKindOgg;
      s.source_data = static_cast<uint8_t*>(std::malloc(ogg.size()));
      std::memcpy(s.source_data, ogg.data(), ogg.size());
      s.source_size = static_cast<uint32_t>(ogg.size());
      // The steps run in this order and stop at the first failure, which ends the program with
      // status 1 before anything is timed.
      if (OpenOgg(&s) != 0 || CreateDeviceBuffer(&s) != 0 || SeekSound(&s, 0) != 0) return 1;
    }
    // Counts two half-buffer fills per second of audio, so 20 rounds. Each round goes through all
    // voices, so their decoders take turns as they would in play.
    int halves = 2 * kSeconds;
    auto t0 = Clock::now();
    for (int h = 0; h < halves; ++h)
      for (SoundState& s : states) FillHalf(&s);
    double total = Seconds(t0);
    double us = total * 1e6 / kSeconds;
    std::printf("case=fill voices=%d us_per_audio_s=%.1f fill_over_decode=%.4f\n", kVoices, us, us / kVoices / decode_us);
    for (SoundState& s : states) FreeSound(&s);
  }
  return 0;
}
