// Bytes as a WAV and as an Ogg Vorbis file through the sound engine's load,
// seeks and fills (no device: the fills stop at the staging buffer).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sound/sound_internal.h"

using namespace kavro::snd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  for (uint8_t kind : {kKindWav, kKindOgg}) {
    SoundState s;
    s.kind = kind;
    s.source_data = static_cast<uint8_t*>(std::malloc(size + 1));
    if (size) std::memcpy(s.source_data, data, size);
    s.source_size = static_cast<uint32_t>(size);
    int r = kind == kKindOgg ? OpenOgg(&s) : OpenWav(&s);
    if (r == 0) r = CreateDeviceBuffer(&s);
    if (r == 0) r = SeekSound(&s, 0);
    for (int i = 0; r == 0 && i < 3; ++i) r = FillHalf(&s);
    if (r == 0 && size >= 4) {
      // Positions taken from the input: loop points, an end, a lead-in.
      s.loop_start = static_cast<int32_t>(data[0] * 13);
      s.end_position = static_cast<int32_t>(data[1] * 7) % (s.total_length + 1);
      r = SeekSound(&s, -static_cast<int64_t>(data[2]));
      for (int i = 0; r == 0 && i < 3; ++i) r = FillHalf(&s);
      if (r == 0) r = SeekSound(&s, static_cast<int64_t>(data[3]) * 50);
      if (r == 0) FillHalf(&s);
    }
    FreeSound(&s);
  }
  return 0;
}
