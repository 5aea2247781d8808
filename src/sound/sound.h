// The sound engine: every sound is a node of the sound tree (an unnamed root,
// the default group "S0", the keep-alive "ROOT"), played through the mixer.
// Script commands never touch the mixer: they post commands to SoundQueue,
// and the sound thread (or, with a virtual clock, the sleeping thread) works
// them every 3 ms while commands wait, else every 20 ms, decodes Ogg Vorbis
// half a second at a time into one-second looping voices, runs fades and
// tracks play positions and loop counts.
//
// Locking: EngineLock guards the queue, every SoundState and the suspension
// flag; a tick holds it whole. The mixer has its own lock and never takes
// EngineLock, so the audio callback cannot wait for a tick.
#pragma once
#include <cstdint>
#include <string>

#include "common/object_tree.h"
#include "files/game_files.h"
#include "sound/mixer.h"

namespace kavro::snd {

// The wave format of a sound's voice (PCM only).
struct WaveFormat {
  uint16_t tag = 1;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t bytes_per_second = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
  uint16_t extra = 0;
};

enum SoundKind : uint8_t { kKindNone = 0, kKindOgg = 1, kKindWav = 2 };
enum SourceForm : uint8_t { kFormPcmInPlace = 0, kFormOgg = 1, kFormConverted = 2 };
enum PlayState : uint8_t { kIdle = 0, kLoaded = 1, kFadingIn = 2, kPlaying = 3, kFadingOut = 4 };

struct OggDecoder;  // the open Vorbis decoder of a sound (sound_source.cpp)

struct SoundState {
  char name[261] = {};
  uint8_t kind = kKindNone;
  uint8_t enabled = 1;
  uint8_t source_form = kFormPcmInPlace;
  uint8_t play_state = kIdle;
  uint8_t paused = 0;
  int32_t play_count = 0;
  int32_t passes_done = 0;
  int32_t decoder_passes_left = 0;
  int64_t played_position = 0;     // bytes
  int64_t total_length = 0;        // ms
  int32_t start_position = 0;      // ms
  int32_t loop_start = 0;          // ms
  uint32_t pause_stamp = 0;        // ms; 0 when not paused
  int32_t end_position = 0;        // ms
  int32_t loop_start_at_wrap = 0, end_at_wrap = 0;
  int32_t pan = 256;
  int32_t frequency = 256;
  int32_t volume = 256;
  int32_t fade_start_volume = 0, fade_target = 256, previous_target = 256;
  int32_t fade_time = 0;
  int32_t fade_slope = 0;          // volume per ms, x 1024
  uint32_t fade_start_tick = 0;
  uint32_t fade_reached_tick = 0;
  uint8_t* source_data = nullptr;  // std::malloc
  uint8_t* staging = nullptr;      // half the device buffer + 4096
  uint8_t* carry = nullptr;        // 4096
  uint32_t write_offset = 0;
  uint32_t last_play_cursor = 0;
  int32_t decoder_position = 0;    // bytes; negative during lead-in silence
  uint8_t half_written = 1;
  int32_t source_position = 0;     // Ogg: PCM frame; WAV: byte offset in the PCM data
  int32_t carry_length = 0;
  int64_t lead_in_silence = 0;     // bytes
  int64_t bytes_per_second = 0;
  int device_buffer = 0;           // mixer voice id; 0 none
  uint32_t memory_read_position = 0;
  uint32_t source_size = 0;
  uint8_t* pcm_data = nullptr;
  uint32_t pcm_size = 0;
  uint32_t device_buffer_size = 0;
  WaveFormat format;
  OggDecoder* ogg = nullptr;       // kept open between fills
  uint8_t empty_pass = 0;          // a pass produced no byte: the sound ends at the pass end
};

// ---- the queue ----

enum class SoundOp : uint8_t {
  kNone = 0,
  kLoad = 1,
  kPlay = 2,
  kPause = 3,
  kFadeOut = 4,
  kSetVolume = 5,
  kSetTargetVolume = 6,
  kSetPlayCount = 7,
  kSetEndPosition = 8,
  kSetStartPosition = 9,
  kSetLoopStart = 10,
  kSetPan = 11,
  kSetFrequency = 12,
  kProbe = 13,
  kUnload = 14,
  kCount = 15,
};

constexpr int kQueueSize = 1024;
constexpr int kQueueTextSize = 256;

struct SoundQueueEntry {
  ObjectNode* node = nullptr;
  uint8_t op = 0;
  int32_t value = 0;
  char* text = nullptr;            // kQueueTextSize bytes
  volatile uint32_t done = 0;
};

// Under EngineLock: writes an entry and advances the write index. A full
// ring (1023 waiting) refuses the entry and reports 110200 (severity 0).
// Returns the entry's index, or -1 when refused.
int PostSoundCommand(ObjectNode* node, SoundOp op, int32_t value, const char* name = nullptr);
// Producers' waits: poll with 1 ms sleeps until the entry is done, or the
// sound thread ended or a stop was asked for. True when done.
bool WaitForEntry(int index);
// Waits until the node's play state is 0 (same ends as WaitForEntry).
bool WaitForIdle(ObjectNode* node);
// Waits until every posted entry ran (same ends as WaitForEntry).
bool WaitForQueueEmpty();

// ---- start-up and shutdown ----

// Opens the audio output. Returns 1, or 0 when there is none: the
// no-driver text is shown once ("サウンド初期化エラー"), the reason logged.
int SoundSystemInit();
// Allocates the queue, starts the sound thread (or hands the ticks to a
// virtual clock) and, with sound on, the keep-alive sound. 0, or -1.
int SoundStart();
// Ends the sound thread (StopRequested must be set, or is set here), waits
// for SoundThreadDone, closes the output; a sound error's text stored by the
// thread is shown here. Returns true when such an error ended the run.
bool SoundStop();
// Creates the sound tree (root and "S0") when missing.
void CreateSoundTree();
// Frees the tree and every sound (after SoundStop).
void ReleaseSoundTree();
// Whether the output is open (SOUND does nothing without it).
bool SoundOn();

// Engine facts the sound engine reads; filled by the program's wiring.
struct SoundHooks {
  bool (*main_window_active)() = nullptr;  // default true
  uint8_t sound_types[4] = {1, 2, 0, 0};   // search order: 1 ".ogg", 2 ".wav"
};
SoundHooks& Hooks();

// ---- state access (callers hold EngineLock) ----

ObjectNode* SoundRoot();
SoundState* StateOf(ObjectNode* node);
snd::Mixer& SoundMixer();
bool SoundThreadDone();
// One tick, steps 2 to 8; returns the delay to the next tick in ms (3 or
// 20), or 0 once the loop has ended.
uint32_t SoundTick();

// ---- laws ----

int32_t VolumeToCentibels(int32_t v);   // 0..256 -> -10000..0
int32_t PanToDevice(int32_t p);         // 0..512 -> -10000..10000
uint32_t FrequencyToHz(int32_t f, uint32_t rate);
// Own volume (0 when disabled) times every enclosing named group's, / 256 per level.
int32_t EffectiveVolume(ObjectNode* node);

// Text of a sound-thread error code (CP932).
std::string SoundErrorText(int code);

// ---- files and commands ----

// Finds a sound by name: ".wav" and ".ogg" names as they are, others with
// the search-order extensions. Returns 1 (file, *kind 1 Ogg, 2 WAV, 0 for
// another type; *found the name found), 0 not found, -1 lookup failure.
int FindSoundFile(std::string_view name, files::FileLookup& file, uint8_t* kind, std::string* found);

int8_t Cmd_SOUND();         // 89
int8_t Cmd_SOUND_DELETE();  // 90
int8_t Cmd_SOUND_INFO();    // 91

// Test hook: the Ogg fill re-opens and seeks the decoder for every fill as
// the reference path does (false keeps it open).
void SetOggReopenPerFill(bool on);

}  // namespace kavro::snd
