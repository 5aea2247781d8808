// Sound sources: the file in memory, the Ogg Vorbis decoder over it, the WAV
// chunk walk and the conversion of other encodings, the voice and the
// half-buffer fills.
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sound/sound_internal.h"

namespace kavro::snd {

// Turns a sound file held in memory into PCM and feeds it to a mixer voice half a buffer at a
// time. LoadSource gets the bytes, OpenOgg or OpenWav sets the format and lengths, and
// CreateDeviceBuffer then sizes the voice and scratch buffers from that format, so this order is
// fixed. FillHalf builds each half in the staging buffer and calls SeekSound whenever playback
// loops. All progress lives in SoundState, and the decoder reads straight from its source data,
// which must therefore outlive it.
bool g_ogg_reopen_per_fill = false;
void SetOggReopenPerFill(bool on) { g_ogg_reopen_per_fill = on; }

// ---- the memory reader ----

struct OggDecoder {
  OggVorbis_File vf;
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Stays within 0..size: MemSeek refuses anything outside and MemRead clamps, so size - pos
  // cannot wrap below zero.
  size_t pos = 0;
};

namespace {

// Reads clamp at the end of the image; seeks outside it are refused.
size_t MemRead(void* ptr, size_t size, size_t count, void* src) {
  auto* d = static_cast<OggDecoder*>(src);
  if (size == 0 || count == 0) return 0;
  size_t want = size * count;
  // If size * count overflowed, the division does not give count back. The request then becomes
  // the whole image, and the next line cuts it to the bytes left.
  if (want / size != count) want = d->size;
  size_t n = std::min(want, d->size - d->pos);
  std::memcpy(ptr, d->data + d->pos, n);
  d->pos += n;
  return n / size;
}

int MemSeek(void* src, ogg_int64_t offset, int whence) {
  auto* d = static_cast<OggDecoder*>(src);
  ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(d->pos)
                                                                 : static_cast<ogg_int64_t>(d->size);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  ogg_int64_t to = base + offset;
  // Landing exactly on the end is allowed, because vorbisfile seeks there to learn the length.
  if (to < 0 || to > static_cast<ogg_int64_t>(d->size)) return -1;
  d->pos = static_cast<size_t>(to);
  return 0;
}

// ov_clear calls this, but the image belongs to SoundState, so there is nothing to release here.
int MemClose(void*) { return 0; }

long MemTell(void* src) { return static_cast<long>(static_cast<OggDecoder*>(src)->pos); }

const ov_callbacks kMemCallbacks = {MemRead, MemSeek, MemClose, MemTell};

// Leaves source_data and source_position alone, so a decoder can be opened again later and moved
// back to the same place. Calling it twice is harmless because the pointer is cleared.
void CloseOgg(SoundState* s) {
  if (!s->ogg) return;
  ov_clear(&s->ogg->vf);
  delete s->ogg;
  s->ogg = nullptr;
}

// Opens the decoder over the source data; 0 or the open failure's code.
int OpenDecoder(SoundState* s, int open_failure) {
  // Drops a decoder that is still open, which would otherwise leak when s->ogg is overwritten.
  CloseOgg(s);
  auto* d = new OggDecoder;
  d->data = s->source_data;
  d->size = s->source_size;
  // The decoder's data source is the same heap object that contains vf, so an OggDecoder must
  // never be copied or moved while open. open_failure is positive and is returned negated; the
  // callers' 1030, 2010 and 3010 tell which step could not open it.
  if (ov_open_callbacks(d, &d->vf, nullptr, 0, kMemCallbacks) != 0) {
    delete d;
    return -open_failure;
  }
  s->ogg = d;
  return 0;
}

// 8-bit WAV samples are unsigned with their midpoint at 128; 16-bit samples are signed, so zero
// bytes are silence.
uint8_t SilenceByte(const SoundState* s) { return s->format.bits == 8 ? 128 : 0; }

// The top byte is widened to unsigned first, since shifting a value of 128 or more by 24 would not
// fit in an int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void SetPcmFormat(SoundState* s, uint16_t channels, uint32_t rate, uint16_t bits) {
  WaveFormat& f = s->format;
  f.tag = 1;
  f.channels = channels;
  f.rate = rate;
  f.bits = bits;
  // Bytes per frame: 2 channels at 16 bits give 4, and at 44100 Hz that makes 176400 bytes per
  // second.
  f.block_align = static_cast<uint16_t>(channels * bits / 8);
  f.bytes_per_second = rate * f.block_align;
  f.extra = 0;
}

// ---- libsndfile over memory ----

struct VirtualFile {
  // Borrowed from SoundState; the reader never frees it.
  const uint8_t* data;
  sf_count_t size, pos;
};

sf_count_t VfLength(void* u) { return static_cast<VirtualFile*>(u)->size; }
sf_count_t VfSeek(sf_count_t offset, int whence, void* u) {
  auto* f = static_cast<VirtualFile*>(u);
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
  sf_count_t to = base + offset;
  if (to < 0 || to > f->size) return -1;
  f->pos = to;
  return f->pos;
}
sf_count_t VfRead(void* ptr, sf_count_t count, void* u) {
  auto* f = static_cast<VirtualFile*>(u);
  sf_count_t n = std::min(count, f->size - f->pos);
  if (n <= 0) return 0;
  std::memcpy(ptr, f->data + f->pos, static_cast<size_t>(n));
  f->pos += n;
  return n;
}
sf_count_t VfWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t VfTell(void* u) { return static_cast<VirtualFile*>(u)->pos; }

// Decodes the whole image to 16-bit PCM (form 2): 0, -10200 when no decoder
// takes it, -10310 when decoding fails or it has more than two channels.
int ConvertWithSndfile(SoundState* s) {
  // Lives on the stack and is used by libsndfile until sf_close, so each path below closes the
  // handle before returning.
  VirtualFile vf{s->source_data, static_cast<sf_count_t>(s->source_size), 0};
  SF_VIRTUAL_IO io{VfLength, VfSeek, VfRead, VfWrite, VfTell};
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &vf);
  if (!sf) return -10200;
  if (info.channels < 1 || info.channels > 2 || info.samplerate <= 0) {
    sf_close(sf);
    return -10310;
  }
  // Read in pieces: the header's frame count is not trusted for the size.
  std::vector<int16_t> pcm;
  constexpr size_t kPiece = 16384;
  // At two bytes a sample this caps the output near 512 MiB, which keeps the byte count within the
  // 32-bit source_size.
  constexpr size_t kMaxSamples = size_t{1} << 28;
  std::vector<int16_t> piece(kPiece * static_cast<size_t>(info.channels));
  sf_count_t got;
  while ((got = sf_readf_short(sf, piece.data(), static_cast<sf_count_t>(kPiece))) > 0) {
    pcm.insert(pcm.end(), piece.begin(), piece.begin() + got * info.channels);
    if (pcm.size() > kMaxSamples) break;
  }
  // An error after some samples keeps what was decoded; it counts as a failure only if nothing
  // came out.
  bool failed = pcm.size() > kMaxSamples || (pcm.empty() && sf_error(sf) != SF_ERR_NO_ERROR);
  sf_close(sf);
  if (failed) return -10310;
  // The two spare bytes keep the request above zero, so a null result can only mean that memory
  // ran out, even for an empty sound.
  auto* out = static_cast<uint8_t*>(std::malloc(pcm.size() * 2 + 2));
  if (!out) return -10220;
  if (!pcm.empty()) std::memcpy(out, pcm.data(), pcm.size() * 2);
  // The old image is freed only now, with the decoder closed and the new buffer filled. Failures
  // above leave source_data as it was. From here pcm_data and source_data are the same block,
  // owned through source_data.
  std::free(s->source_data);
  s->source_data = out;
  s->source_size = static_cast<uint32_t>(pcm.size() * 2);
  s->pcm_data = out;
  s->pcm_size = s->source_size;
  SetPcmFormat(s, static_cast<uint16_t>(info.channels), static_cast<uint32_t>(info.samplerate), 16);
  s->source_form = kFormConverted;
  return 0;
}

// The 4044-byte silent WAV of the keep-alive sound.
uint8_t* KeepAliveWav(uint32_t* size) {
  // 44 header bytes and 4000 data bytes. At 8000 Hz, mono, 8-bit, that is 500 ms. It comes from
  // malloc because ReleaseBuffers gives source_data to free.
  auto* w = static_cast<uint8_t*>(std::malloc(4044));
  if (!w) return nullptr;
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) w[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
  std::memcpy(w, "RIFF", 4);
  put32(4, 4036);
  std::memcpy(w + 8, "WAVEfmt ", 8);
  put32(16, 16);
  w[20] = 1, w[21] = 0, w[22] = 1, w[23] = 0;
  put32(24, 8000);
  put32(28, 8000);
  w[32] = 1, w[33] = 0, w[34] = 8, w[35] = 0;
  std::memcpy(w + 36, "data", 4);
  put32(40, 4000);
  std::memset(w + 44, 128, 4000);
  *size = 4044;
  return w;
}

}  // namespace

// ---- opening ----

int OpenOgg(SoundState* s) {
  int r = OpenDecoder(s, 1030);
  if (r != 0) return r;
  OggVorbis_File* vf = &s->ogg->vf;
  // SeekSound and FillHalf both position the decoder with ov_pcm_seek, so a stream that cannot
  // seek is refused.
  if (!ov_seekable(vf)) {
    CloseOgg(s);
    return -1040;
  }
  // Chained streams may change rate or channels midway, while a voice has a single format.
  if (ov_streams(vf) > 1) {
    CloseOgg(s);
    return -1045;
  }
  vorbis_info* vi = ov_info(vf, -1);
  if (!vi || vi->channels <= 0 || vi->rate <= 0) {
    CloseOgg(s);
    return -1050;
  }
  double total = ov_time_total(vf, -1);
  // Seconds to milliseconds: 2.5 becomes 2500. ov_time_total reports errors as negative values,
  // which end up as length 0.
  s->total_length = total > 0 ? static_cast<int64_t>(total * 1000) : 0;
  s->end_position = static_cast<int32_t>(std::min<int64_t>(s->total_length, INT32_MAX));
  s->source_form = kFormOgg;
  SetPcmFormat(s, static_cast<uint16_t>(std::min(vi->channels, 0xFFFF)), static_cast<uint32_t>(vi->rate), 16);
  // Must come after the last use of vi, which belongs to the decoder. In this mode only
  // source_position carries the place from one call to the next.
  if (g_ogg_reopen_per_fill) CloseOgg(s);
  return 0;
}

int OpenWav(SoundState* s) {
  const uint8_t* d = s->source_data;
  uint32_t size = s->source_size;
  if (size < 12) return -10032;
  if (std::memcmp(d, "RIFF", 4) != 0) return -10040;
  if (std::memcmp(d + 8, "WAVE", 4) != 0) return -10050;
  // Walk the chunks of the image (sizes rounded up to even), within the bytes present.
  const uint8_t* fmt = nullptr;
  uint32_t fmt_size = 0;
  const uint8_t* data = nullptr;
  uint32_t data_size = 0;
  uint32_t end = size;
  uint32_t riff = Le32(d + 4);
  // A RIFF size smaller than the image shortens the walk; one that is too large or below 4 is
  // ignored. For the keep-alive image, 4036 - 4 equals 4044 - 12, so end stays at 4044.
  if (riff >= 4 && riff - 4 < size - 12) end = 12 + (riff - 4);
  for (uint32_t at = 12; at + 8 <= end;) {
    uint32_t len = Le32(d + at + 4);
    uint32_t avail = end - (at + 8);
    // The first format chunk counts and later ones are skipped; the same holds for data chunks.
    if (std::memcmp(d + at, "fmt ", 4) == 0 && !fmt) {
      fmt = d + at + 8;
      fmt_size = std::min(len, avail);
      if (len > avail) return -10090;  // a broken format chunk
    } else if (std::memcmp(d + at, "data", 4) == 0 && !data) {
      data = d + at + 8;
      data_size = std::min(len, avail);  // a data chunk past the end is cut to the bytes present
    }
    if (len > avail) break;
    // Odd chunks carry a pad byte: a 5-byte chunk at 12 puts the next one at 26. The sum is 64-bit
    // so that it cannot wrap and send the walk backwards.
    uint64_t next = static_cast<uint64_t>(at) + 8 + len + (len & 1);
    if (next > end) break;
    at = static_cast<uint32_t>(next);
  }
  if (!fmt) return -10060;
  if (!data) return -10080;
  if (fmt_size < 14) return -10090;
  uint16_t tag = Le16(fmt);
  uint16_t channels = Le16(fmt + 2);
  uint32_t rate = Le32(fmt + 4);
  uint16_t align = Le16(fmt + 12);
  // A 14-byte format chunk ends before the bit depth, so 8 is assumed.
  uint16_t bits = fmt_size >= 16 ? Le16(fmt + 14) : 8;
  if (tag == 1 && (bits == 8 || bits == 16)) {
    if (channels == 0 || rate == 0 || align == 0) return -10090;
    if (channels > 2 || align != channels * bits / 8) return -10090;
    s->pcm_data = const_cast<uint8_t*>(data);
    // Drops an incomplete last frame: 4003 bytes with 4-byte frames become 4000.
    s->pcm_size = data_size - data_size % align;
    SetPcmFormat(s, channels, rate, bits);
    s->source_form = kFormPcmInPlace;
  } else {
    // Replaces source_data on success, so d, fmt and data point to freed memory afterwards; the
    // code below reads only from s.
    int r = ConvertWithSndfile(s);
    if (r != 0) return r;
  }
  const WaveFormat& f = s->format;
  // Multiplied in 64 bits, since pcm_size * 1000 soon exceeds 32. Both branches have made sure
  // that the divisor is not zero.
  s->total_length = static_cast<int64_t>(static_cast<uint64_t>(s->pcm_size) * 1000 /
                                         (static_cast<uint64_t>(f.block_align) * f.rate));
  s->end_position = static_cast<int32_t>(std::min<int64_t>(s->total_length, INT32_MAX));
  return 0;
}

int LoadSource(ObjectNode* node, SoundState* s) {
  // A sound is loaded once; ReleaseBuffers with source set must run before another load.
  if (s->source_data) return -1010;
  bool keep_alive = node->parent == SoundRoot() && node->priority == kKeepAliveValue && node->name == "ROOT";
  if (keep_alive) {
    s->source_data = KeepAliveWav(&s->source_size);
    if (!s->source_data) return -1020;
  } else {
    files::FileLookup file{};
    std::string name = files::NormaliseGameFileName(s->name);
    if (files::FindGameFile(name, file) <= 0 || files::LoadGameFile(file, name) != 0) return -1020;
    // The sound now owns the file's bytes. If a later step fails they stay here until FreeSound.
    s->source_data = file.data;
    s->source_size = static_cast<uint32_t>(file.size);
  }
  s->memory_read_position = 0;
  int r = s->kind == kKindOgg ? OpenOgg(s) : OpenWav(s);
  if (r != 0) return r;
  return CreateDeviceBuffer(s);
}

int CreateDeviceBuffer(SoundState* s) {
  const WaveFormat& f = s->format;
  s->bytes_per_second = static_cast<int64_t>(f.rate) * f.block_align;
  // A rate no device plays (above 384 kHz) gets no buffer.
  if (s->bytes_per_second <= 0 || f.rate > 384000) return -1120;
  // One second of audio, so each half that FillHalf writes lasts half a second.
  s->device_buffer_size = static_cast<uint32_t>(s->bytes_per_second);
  if (s->carry) return -1060;
  s->carry = static_cast<uint8_t*>(std::malloc(4096));
  if (!s->carry) return -1070;
  if (s->staging) return -1080;
  // FillHalf decodes up to 4096 bytes at a time while less than a half is filled, so it can run at
  // most 4095 bytes over. The extra room holds that overrun and the carry buffer takes it.
  s->staging = static_cast<uint8_t*>(std::calloc(s->device_buffer_size / 2 + 4096, 1));
  if (!s->staging) return -1090;
  // With sound off there is no voice, yet the buffers exist, so FillHalf still advances the
  // position and returns 0.
  if (!SoundOn()) return 0;
  s->device_buffer = SoundMixer().CreateVoice(VoiceFormat{f.channels, f.bits, static_cast<int32_t>(f.rate)},
                                              s->device_buffer_size);
  if (s->device_buffer == 0) return -1120;
  return 0;
}

void ReleaseBuffers(SoundState* s, bool source) {
  if (s->device_buffer) SoundMixer().DestroyVoice(s->device_buffer);
  s->device_buffer = 0;
  std::free(s->staging);
  s->staging = nullptr;
  std::free(s->carry);
  s->carry = nullptr;
  s->carry_length = 0;
  if (source) {
    // The decoder reads from source_data, so it closes before the data is freed. pcm_data points
    // into the same block and is only cleared.
    CloseOgg(s);
    std::free(s->source_data);
    s->source_data = nullptr;
    s->source_size = 0;
    s->pcm_data = nullptr;
    s->pcm_size = 0;
  }
}

void FreeSound(SoundState* s) { ReleaseBuffers(s, true); }

// ---- seek and fill ----

int SeekSound(SoundState* s, int64_t p) {
  const int64_t bps = s->bytes_per_second;
  const int64_t block = s->format.block_align;
  if (bps <= 0 || block <= 0) return 0;
  // A target at or past the end moves to 10 ms before it.
  if (p >= s->total_length) p = s->total_length - 10;
  if (p < 0) {
    // Adds to silence still pending, in whole frames: -500 ms at 176400 bytes per second adds
    // 88200 bytes.
    s->lead_in_silence += -p * bps / 1000;
    s->lead_in_silence -= s->lead_in_silence % block;
  }
  s->decoder_position = static_cast<int32_t>(p * bps / 1000);
  int64_t from = std::max<int64_t>(p, 0);
  if (s->kind == kKindOgg) {
    if (!s->ogg) {
      int r = OpenDecoder(s, 2010);
      if (r != 0) return r;
    }
    // Vorbis positions count frames: 500 ms at 44100 Hz is frame 22050. source_position therefore
    // holds frames for Ogg but a byte offset into pcm_data for WAV.
    if (ov_pcm_seek(&s->ogg->vf, from * s->format.rate / 1000) != 0) return -2020;
    s->source_position = static_cast<int32_t>(ov_pcm_tell(&s->ogg->vf));
    if (g_ogg_reopen_per_fill) CloseOgg(s);
  } else {
    int64_t at = from * bps / 1000;
    // Starting inside a frame would swap channels or sample bytes: 3 ms at 176400 gives 529, cut
    // to 528 for 4-byte frames.
    at -= at % block;
    int64_t last = static_cast<int64_t>(s->pcm_size) - block;
    s->source_position = static_cast<int32_t>(std::max<int64_t>(0, std::min(at, last)));
  }
  return 0;
}

int FillHalf(SoundState* s) {
  const uint32_t half = s->device_buffer_size / 2;
  const int64_t bps = s->bytes_per_second;
  const int64_t block = s->format.block_align;
  if (!s->staging || !s->carry || half == 0) return -3030;
  if (s->kind == kKindOgg) {
    if (!s->ogg) {
      int r = OpenDecoder(s, 3010);
      if (r != 0) return r;
      if (ov_pcm_seek(&s->ogg->vf, s->source_position) != 0) return -3020;
    } else if (ov_pcm_tell(&s->ogg->vf) != s->source_position) {
      if (ov_pcm_seek(&s->ogg->vf, s->source_position) != 0) return -3020;
    }
  }
  uint8_t* st = s->staging;
  // Starts with what the previous fill decoded beyond its half; dropping it would leave a gap in
  // the sound.
  std::memcpy(st, s->carry, static_cast<size_t>(s->carry_length));
  int64_t filled = s->carry_length;
  int64_t produced = 0;
  bool pass_had_bytes = true;  // a pass that produced nothing ends the sound
  while (filled < half) {
    if (s->lead_in_silence > 0) {
      int64_t n = std::min<int64_t>(s->lead_in_silence, half - filled);
      std::memset(st + filled, SilenceByte(s), static_cast<size_t>(n));
      filled += n;
      s->lead_in_silence -= n;
      continue;
    }
    int64_t end = bps * s->end_position / 1000;
    int64_t pos = s->decoder_position + produced;
    // The last piece is trimmed to whole frames. Past the end n is zero or negative, which ends
    // the pass.
    int64_t n = pos + 4096 < end ? 4096 : (end - pos) - (end - pos) % block;
    int64_t got = 0;
    if (n > 0) {
      if (s->kind == kKindOgg) {
        if (n >= 32) {
          int bitstream = 0;
          // Asks for little-endian signed 16-bit samples. ov_read may return less than requested,
          // so the loop simply comes round again.
          long r = ov_read(&s->ogg->vf, reinterpret_cast<char*>(st + filled), static_cast<int>(n), 0, 2, 1, &bitstream);
          if (r < 0) {
            // With staging gone, later fills stop at the check on top with -3030.
            std::free(s->staging);
            s->staging = nullptr;
            return r == OV_HOLE ? -90001 : r == OV_EBADLINK ? -90002 : static_cast<int>(r);
          }
          got = r;
        }
      } else {
        int64_t left = static_cast<int64_t>(s->pcm_size) - s->source_position;
        got = std::max<int64_t>(0, std::min(n, left));
        if (got > 0) std::memcpy(st + filled, s->pcm_data + s->source_position, static_cast<size_t>(got));
        s->source_position += static_cast<int32_t>(got);
      }
    }
    if (got > 0) {
      filled += got;
      produced += got;
      pass_had_bytes = true;
      continue;
    }
    // The end of a pass.
    if (s->decoder_passes_left == 1 || !pass_had_bytes) {
      if (!pass_had_bytes) {
        s->decoder_passes_left = 1;
        s->empty_pass = 1;
      }
      std::memset(st + filled, SilenceByte(s), static_cast<size_t>(half - filled));
      filled = half;
      break;
    }
    // Counts 3, 2, 1 and then stops at the check above. A count of 0 stays 0 and so loops without
    // end.
    s->decoder_passes_left = std::max(s->decoder_passes_left - 1, 0);
    // Saved before the next lines can reset loop_start.
    s->end_at_wrap = s->end_position;
    s->loop_start_at_wrap = s->loop_start;
    if (s->loop_start >= s->end_position) s->loop_start = 0;
    int r = SeekSound(s, s->loop_start);
    if (r != 0) return r;
    if (s->kind == kKindOgg && !s->ogg) {
      r = OpenDecoder(s, 3010);
      if (r != 0) return r;
      if (ov_pcm_seek(&s->ogg->vf, s->source_position) != 0) return -3020;
    }
    // SeekSound has just set decoder_position to the loop start, so bytes from before the wrap
    // must not be added to it again.
    produced = 0;
    pass_had_bytes = false;
  }
  s->decoder_position += static_cast<int32_t>(produced);
  if (s->kind == kKindOgg && s->ogg) s->source_position = static_cast<int32_t>(ov_pcm_tell(&s->ogg->vf));
  s->carry_length = static_cast<int32_t>(filled - half);
  if (s->carry_length > 0) std::memcpy(s->carry, st + half, static_cast<size_t>(s->carry_length));
  if (s->kind == kKindOgg && g_ogg_reopen_per_fill) CloseOgg(s);
  if (!s->device_buffer) return SoundOn() ? -3030 : 0;
  uint8_t *p1, *p2;
  uint32_t n1, n2;
  // The mixer is locked only for the copy, after all decoding is done. The half may come back as
  // two pieces, p2 being null when there is one. write_offset is read here but not advanced.
  if (!SoundMixer().Lock(s->device_buffer, s->write_offset, half, &p1, &n1, &p2, &n2)) return -3030;
  std::memcpy(p1, st, n1);
  if (p2) std::memcpy(p2, st + n1, n2);
  SoundMixer().Unlock();
  return 0;
}

}  // namespace kavro::snd
