// Shared by the sound engine's files only.
#pragma once
#include "sound/sound.h"

namespace kavro::snd {

// The keep-alive node's value.
constexpr int64_t kKeepAliveValue = 999999999;

// Loads and opens the source of a sound (the whole file in memory, then the
// decoder or the WAV chunks) and creates its voice. 0 or a negative code.
int LoadSource(ObjectNode* node, SoundState* s);
// Creates the voice, staging and carry buffers from the stored format.
int CreateDeviceBuffer(SoundState* s);
// Moves the decoder to p ms (negative: lead-in silence). 0 or a negative code.
int SeekSound(SoundState* s, int64_t p);
// Fills one half of the voice at the write offset. 0 or a negative code.
int FillHalf(SoundState* s);
// Releases the voice, staging and carry buffers, and with `source` the
// source data and the decoder too.
void ReleaseBuffers(SoundState* s, bool source);
// Frees what a sound holds (thread end, deletion).
void FreeSound(SoundState* s);

// Builds the memory reader and opens the decoder over s->source_data;
// 0 or a negative code (1030, 1040, 1045, 1050). Fills format and lengths.
int OpenOgg(SoundState* s);
// Parses (or converts) the WAV image in s->source_data; 0 or a negative code.
int OpenWav(SoundState* s);

extern bool g_ogg_reopen_per_fill;

}  // namespace kavro::snd
