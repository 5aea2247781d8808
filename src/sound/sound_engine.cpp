// The sound engine: the tree of sounds, the command queue and its opcodes,
// the tick (suspension, queue, fades, tracking, refill), the laws of volume,
// pan and frequency, start-up and the end of the sound thread.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "error_ids.h"
#include "platform/platform.h"
#include "sound/sound_internal.h"
#include "vm/executor.h"

namespace kavro::snd {

namespace {

// State shared by the script side and the ticks. EngineLock guards the queue, the indexes and the
// suspension flag; done is atomic because SoundThreadDone and SoundStop read it without the lock.
struct EngineRecord {
  std::unique_ptr<ObjectNode> root;
  std::vector<SoundQueueEntry> queue;
  std::vector<char> texts;
  // Ring indexes from 0 to 1023. Equal means empty, which is why one slot always stays unused.
  int read = 0, write = 0;
  bool on = false;                  // the audio output is open
  uint8_t suspended = 0;            // SoundsSuspended
  std::atomic<bool> done{false};    // SoundThreadDone
  // driven means that the platform calls the ticks and there is no thread to join. loop_ended
  // makes later ticks return at once.
  bool started = false, driven = false, loop_ended = false;
  std::thread thread;
  std::string error_text;           // a sound error's message, shown at the stop
};

EngineRecord& G() {
  static EngineRecord g;
  return g;
}

Mixer g_mixer;
SoundHooks g_hooks;

uint32_t Now() { return platform::Get().TicksMs(); }

// Visits every node below `node`, parents before children, but not `node` itself. fn must not
// remove the node it is given, because its children and next are read afterwards.
template <class Fn> void ForEachBelow(ObjectNode* node, Fn&& fn) {
  for (ObjectNode* c = node->first_child; c; c = c->next) {
    fn(c);
    ForEachBelow(c, fn);
  }
}

// The first negative result of fn over every sound of the tree, else 0.
template <class Fn> int EachSound(Fn&& fn) {
  int result = 0;
  if (!G().root) return 0;
  ForEachBelow(G().root.get(), [&](ObjectNode* n) {
    SoundState* s = StateOf(n);
    // After the first error the walk goes on but fn is no longer called, so the first error code
    // is the one returned.
    if (result >= 0 && s) {
      int r = fn(n, s);
      if (r < 0) result = r;
    }
  });
  return result;
}

// Starts at the parent, since v already holds the node's own volume, and stops at the unnamed
// root. With v 200 inside groups at 128 and 64: 200 * 128 / 256 = 100, then 100 * 64 / 256 = 25. A
// disabled group gives 0; a node without state changes nothing.
int32_t GroupProduct(ObjectNode* node, int32_t v) {
  for (ObjectNode* p = node->parent; p && !p->name.empty(); p = p->parent) {
    SoundState* g = StateOf(p);
    int32_t gv = g ? (g->enabled ? g->volume : 0) : 256;
    v = static_cast<int32_t>((static_cast<int64_t>(v) * gv) >> 8);
  }
  return v;
}

// The own volume is a parameter so that StopCheck can turn a voice down without altering
// s->volume. Without a voice nothing happens, so the gain must be applied again once a voice is
// created.
void ApplyDeviceVolume(ObjectNode* n, SoundState* s, int32_t own) {
  if (s->device_buffer) g_mixer.SetVolume(s->device_buffer, VolumeToCentibels(GroupProduct(n, s->enabled ? own : 0)));
}

void ApplyVolume(ObjectNode* n, SoundState* s) { ApplyDeviceVolume(n, s, s->volume); }

void ApplyPan(SoundState* s) {
  if (s->device_buffer) g_mixer.SetPan(s->device_buffer, PanToDevice(s->pan));
}

void ApplyFrequency(SoundState* s) {
  if (s->device_buffer) g_mixer.SetFrequency(s->device_buffer, FrequencyToHz(s->frequency, s->format.rate));
}

void Silence(SoundState* s) {
  if (s->device_buffer) {
    g_mixer.SetVolume(s->device_buffer, kVolumeMin);
    g_mixer.Stop(s->device_buffer);
  }
}

// Back to idle with nothing held.
void ReleaseAll(SoundState* s) {
  Silence(s);
  ReleaseBuffers(s, true);
  s->play_state = kIdle;
  s->pause_stamp = 0;
  s->empty_pass = 0;
}

// A stop was asked for: turn the sound down to 2 and make it idle.
bool StopCheck(ObjectNode* n, SoundState* s) {
  // The voice is only turned down here. It is released by EndLoop, which SoundTick reaches later
  // in the same tick; true tells the caller to skip its own work.
  if (!StopRequested.load() || s->play_state == kIdle) return false;
  ApplyDeviceVolume(n, s, 2);
  s->play_state = kIdle;
  return true;
}

bool Held(const SoundState* s) { return s->play_state != kIdle; }

// A sound can be held by its own pause, by a stamp left from a paused group or a suspension, or by
// the suspension in force now.
bool Frozen(const SoundState* s) { return s->paused || s->pause_stamp != 0 || G().suspended; }

// Volume per millisecond in 1/1024 steps: 256 over 1000 ms gives 262. A time of 0 or less is
// treated as 1 ms, which avoids the division.
int32_t Slope(int64_t delta, int32_t time) {
  int64_t v = time > 0 ? delta * 1024 / time : delta * 1024;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// ---- pause and resume of one node ----

int PauseNode(ObjectNode*, SoundState* s) {
  // A sound that is already stamped keeps its first stamp and position, so a group pause and a
  // suspension can overlap. Negative results are error numbers that SoundTick turns into text.
  if (s->play_state <= kLoaded || s->pause_stamp != 0) return 0;
  if (!s->device_buffer) return -410;
  uint32_t play = 0;
  if (!g_mixer.GetCursors(s->device_buffer, &play, nullptr)) return -420;
  // The cursor may have wrapped since the last tick. With a size of 1000, last at 900 and now at
  // 100, (100 + 1000 - 900) % 1000 counts 200 bytes.
  s->played_position += (play + s->device_buffer_size - s->last_play_cursor) % s->device_buffer_size;
  Silence(s);
  ReleaseBuffers(s, false);
  uint32_t now = Now();
  // 0 stands for "not paused", so a clock that reads 0 is stored as 1.
  s->pause_stamp = now ? now : 1;
  return 0;
}

int ResumeNode(ObjectNode* n, SoundState* s) {
  if (s->pause_stamp == 0 || G().suspended) return 0;
  // The sound itself and every group above it must be enabled and unpaused. Otherwise it stays
  // stamped and silent, which is no error, and a later resume tries again.
  for (ObjectNode* p = n; p && p != G().root.get(); p = p->parent) {
    SoundState* st = StateOf(p);
    if (st && (!st->enabled || st->paused)) return 0;
  }
  // Playback restarts from the position in ms that was reached at the pause: 88200 bytes at 176400
  // per second give 500.
  s->start_position = s->bytes_per_second > 0 ? static_cast<int32_t>(s->played_position * 1000 / s->bytes_per_second) : 0;
  s->played_position = 0;
  s->last_play_cursor = 0;
  s->carry_length = 0;
  s->lead_in_silence = 0;
  // The voice comes back from the stored format; the source is not parsed again.
  int r = CreateDeviceBuffer(s);
  if (r < 0) return r;
  // A position at or past the end would leave nothing to play, so it becomes the beginning.
  int64_t start = s->start_position >= s->end_position ? 0 : s->start_position;
  if ((r = SeekSound(s, start)) < 0) return r;
  s->played_position = s->decoder_position;
  // The first half of the ring is filled and marked as the newest, so Refill writes the second
  // half while the write cursor is still in the first.
  s->half_written = 1;
  s->write_offset = 0;
  if ((r = FillHalf(s)) < 0) return r;
  ApplyVolume(n, s);
  ApplyPan(s);
  ApplyFrequency(s);
  if (!s->device_buffer) return -430;
  if (!g_mixer.SetPlayCursor(s->device_buffer, 0) || !g_mixer.Play(s->device_buffer, true)) return -440;
  // Cleared only when every step has worked; until then the sound still counts as frozen.
  s->pause_stamp = 0;
  return 0;
}

// ---- the opcodes ----

using OpFn = int (*)(ObjectNode* n, SoundState* s, int32_t value, const char* text);

int OpLoad(ObjectNode* n, SoundState* s, int32_t, const char* text) {
  if (s->play_state != kIdle) {
    // Load on a busy sound takes two ticks: this one releases it, and the 0 keeps the entry at the
    // head of the queue.
    ReleaseAll(s);
    return 0;  // runs again next tick and loads
  }
  std::snprintf(s->name, sizeof s->name, "%s", text ? text : "");
  s->decoder_passes_left = 0;
  s->half_written = 1;
  // Volume, fade target and play count are not reset here, so values set before the load still
  // hold for it.
  s->pan = 256;
  s->frequency = 256;
  s->start_position = s->loop_start = s->end_position = 0;
  s->played_position = 0;
  s->loop_start_at_wrap = s->end_at_wrap = 0;
  int r = LoadSource(n, s);
  if (r < 0) return r;
  s->play_state = kLoaded;
  return 1;
}

// Prepares the first half of the ring before the voice runs: load if idle, seek, fill, then play
// from cursor 0. An idle sound is loaded again by its stored name, a loaded one only seeks.
int StartPlayback(ObjectNode* n, SoundState* s, int32_t fade, bool from_idle) {
  s->half_written = 1;
  // From idle the sound begins at 0. A loaded sound keeps the position that OpSetStartPosition
  // gave it.
  if (from_idle) s->start_position = 0;
  s->played_position = 0;
  s->lead_in_silence = 0;
  s->carry_length = 0;
  s->last_play_cursor = 0;
  s->fade_start_tick = Now();
  s->fade_reached_tick = 0;
  s->empty_pass = 0;
  int r;
  if (from_idle && (r = LoadSource(n, s)) < 0) return r;
  int64_t start = s->start_position >= s->end_position ? 0 : s->start_position;
  if ((r = SeekSound(s, start)) < 0) return r;
  s->played_position = s->decoder_position;
  s->half_written = 1;
  s->write_offset = 0;
  if ((r = FillHalf(s)) < 0) return r;
  if (!s->device_buffer) return -1;
  // The voice starts silent and Fades sets the real gain. Since Fades runs after the queue in the
  // same tick, a fade of 0 ms is at its target in that tick.
  g_mixer.SetVolume(s->device_buffer, kVolumeMin);
  ApplyPan(s);
  ApplyFrequency(s);
  if (!g_mixer.SetPlayCursor(s->device_buffer, 0) || !g_mixer.Play(s->device_buffer, true))
    return from_idle ? -110 : -120;
  s->fade_start_volume = 0;
  s->fade_time = fade;
  // The fade rises from 0 to the target: 256 over 2000 ms gives a slope of 131.
  s->fade_slope = Slope(s->fade_target, fade);
  s->play_state = kFadingIn;
  return 1;
}

int OpPlay(ObjectNode* n, SoundState* s, int32_t fade, const char*) {
  uint32_t now = Now();
  switch (s->play_state) {
    case kIdle:
      // Without a name there is nothing to load again, so the command counts as done.
      if (s->name[0] == '\0') return 1;
      return StartPlayback(n, s, fade, true);
    case kLoaded:
      return StartPlayback(n, s, fade, false);
    case kFadingIn:
      s->fade_start_tick = now;
      s->fade_reached_tick = 0;
      s->fade_start_volume = s->volume;
      s->fade_time = fade;
      s->fade_slope = Slope(static_cast<int64_t>(s->fade_target) - s->previous_target, fade);
      return 1;
    case kPlaying:
      s->fade_start_tick = now;
      s->fade_reached_tick = 0;
      s->fade_start_volume = s->volume;
      s->fade_time = fade;
      s->fade_slope = Slope(static_cast<int64_t>(s->fade_target) - s->volume, fade);
      s->play_state = kFadingIn;
      return 1;
    default:  // fading out: stop, then play again from idle next tick
      // OpFadeOut left the volume in fade_start_volume and set the target to 0. If the target has
      // not been changed since, the swap makes the old volume the target of the new start.
      std::swap(s->fade_start_volume, s->fade_target);
      ReleaseAll(s);
      // The entry stays queued; the next tick finds the sound idle and loads it again by name.
      return 0;
  }
}

int OpPause(ObjectNode* n, SoundState* s, int32_t value, const char*) {
  // The flag is set before ResumeNode runs, which refuses while it is still up. Sounds below a
  // group get only a stamp, not this flag, so their own pauses outlast the group's.
  s->paused = static_cast<uint8_t>(value != 0);
  int r = value ? PauseNode(n, s) : ResumeNode(n, s);
  if (r < 0) return r;
  if (n->container()) {
    ForEachBelow(n, [&](ObjectNode* c) {
      SoundState* cs = StateOf(c);
      if (r >= 0 && cs) {
        int q = value ? PauseNode(c, cs) : ResumeNode(c, cs);
        if (q < 0) r = q;
      }
    });
  }
  return r < 0 ? r : 1;
}

// Only starts the fall to 0; Fades releases the sound when it gets there. An idle or merely loaded
// sound has nothing to fade and stays as it is.
int OpFadeOut(ObjectNode*, SoundState* s, int32_t time, const char*) {
  if (s->play_state < kFadingIn) return 1;
  int64_t from = s->play_state == kFadingIn ? s->previous_target : s->volume;
  s->fade_slope = Slope(-from, time);
  s->fade_start_volume = s->volume;
  s->fade_target = 0;
  s->fade_time = time;
  s->fade_start_tick = Now();
  s->fade_reached_tick = 0;
  s->play_state = kFadingOut;
  return 1;
}

int OpSetVolume(ObjectNode* n, SoundState* s, int32_t value, const char*) {
  s->volume = s->fade_target = s->previous_target = value;
  ApplyVolume(n, s);
  // A group's volume is a factor in the gain of every sound below it, so each of those voices has
  // to be set again.
  if (n->container())
    ForEachBelow(n, [](ObjectNode* c) {
      if (SoundState* cs = StateOf(c)) ApplyVolume(c, cs);
    });
  return 1;
}

int OpSetTargetVolume(ObjectNode*, SoundState* s, int32_t value, const char*) {
  // Nothing is heard yet: the new target is picked up by a Play that follows in the queue.
  s->previous_target = s->fade_target;
  s->fade_target = value;
  return 1;
}

int OpSetPlayCount(ObjectNode*, SoundState* s, int32_t value, const char*) {
  if (Held(s)) s->decoder_passes_left = value;
  return 1;
}

int OpSetEndPosition(ObjectNode*, SoundState* s, int32_t value, const char*) {
  // A value beyond the length becomes the length: 5000 in a sound of 3000 ms gives 3000. Idle
  // sounds are skipped because their length is not that of a loaded source.
  if (Held(s)) s->end_position = static_cast<int32_t>(std::clamp<int64_t>(value, 0, s->total_length));
  return 1;
}

int OpSetStartPosition(ObjectNode*, SoundState* s, int32_t value, const char*) {
  // Unlike the end position, a start at or past the length falls back to 0 instead of being
  // clamped, since playing from the very end would yield nothing.
  if (Held(s)) s->start_position = value < s->total_length ? value : 0;
  return 1;
}

int OpSetLoopStart(ObjectNode*, SoundState* s, int32_t value, const char*) {
  if (Held(s)) s->loop_start = value < s->total_length ? value : 0;
  return 1;
}

int OpSetPan(ObjectNode*, SoundState* s, int32_t value, const char*) {
  // An idle sound ignores this: a later Load would reset the value to 256 anyway.
  if (Held(s)) {
    s->pan = value;
    ApplyPan(s);
  }
  return 1;
}

int OpSetFrequency(ObjectNode*, SoundState* s, int32_t value, const char*) {
  if (Held(s)) {
    s->frequency = value;
    ApplyFrequency(s);
  }
  return 1;
}

int OpProbe(ObjectNode*, SoundState*, int32_t, const char*) { return 1; }

int OpUnload(ObjectNode*, SoundState* s, int32_t, const char*) {
  if (Held(s) || s->source_data) {
    // With the name gone, a later Play does nothing. A sound that ended by itself keeps its name,
    // which lets OpPlay load it again.
    s->name[0] = '\0';
    ReleaseAll(s);
  }
  return 1;
}

int OpNone(ObjectNode*, SoundState*, int32_t, const char*) { return 1; }

// Indexed by the opcode's number, so the rows must follow the order of SoundOp. The assertion
// below checks the number of rows, not their order.
constexpr OpFn kOps[] = {
    OpNone,              // kNone
    OpLoad,              // kLoad (name)
    OpPlay,              // kPlay (fade ms)
    OpPause,             // kPause (1 pause, 0 resume)
    OpFadeOut,           // kFadeOut (fade ms)
    OpSetVolume,         // kSetVolume (0..256)
    OpSetTargetVolume,   // kSetTargetVolume (0..256)
    OpSetPlayCount,      // kSetPlayCount (passes)
    OpSetEndPosition,    // kSetEndPosition (ms)
    OpSetStartPosition,  // kSetStartPosition (ms)
    OpSetLoopStart,      // kSetLoopStart (ms)
    OpSetPan,            // kSetPan (0..512)
    OpSetFrequency,      // kSetFrequency (0..512)
    OpProbe,             // kProbe
    OpUnload,            // kUnload
};
static_assert(sizeof kOps / sizeof kOps[0] == static_cast<size_t>(SoundOp::kCount), "one handler per sound opcode");

// ---- the tick's steps ----

int Suspension() {
  // Compares the wanted state with g.suspended and acts only on a change, so sounds are not paused
  // or resumed again on every tick.
  EngineRecord& g = G();
  const vm::ExecutorState& ex = vm::Executor();
  bool suspended = ex.inactive_pause != 0;
  bool active = g_hooks.main_window_active ? g_hooks.main_window_active() : true;
  bool pause_all = false, resume_all = false;
  // When the program may run while inactive, only inactive_pause counts. Otherwise losing the main
  // window suspends as well, and resuming needs both conditions cleared.
  if (ex.run_while_inactive) {
    pause_all = suspended && !g.suspended;
    resume_all = !suspended && g.suspended;
  } else {
    pause_all = (suspended || !active) && !g.suspended;
    resume_all = !suspended && active && g.suspended;
  }
  if (pause_all) {
    g.suspended = 1;
    return EachSound(PauseNode);
  }
  if (resume_all) {
    // Cleared before the walk because ResumeNode returns early while the flag is set. Sounds
    // paused by script stay silent through their paused flags.
    g.suspended = 0;
    return EachSound(ResumeNode);
  }
  return 0;
}

// Runs entries in order under the tick's lock. A handler returns 1 when done, 0 to be called again
// next tick with everything behind it waiting, or a negative error.
int RunQueue() {
  EngineRecord& g = G();
  while (g.read != g.write) {
    SoundQueueEntry& e = g.queue[static_cast<size_t>(g.read)];
    SoundState* s = e.node ? StateOf(e.node) : nullptr;
    int r = 1;
    // An entry whose node has no state, or whose opcode is out of range, keeps r at 1 and is
    // passed over as done.
    if (s && e.op < static_cast<uint8_t>(SoundOp::kCount)) r = kOps[e.op](e.node, s, e.value, e.text);
    // The failed entry is not marked done; its waiter gets away through StopRequested or done,
    // which SoundTick sets on an error.
    if (r < 0) return r;
    if (r == 0) break;
    e.done = 1;
    g.read = (g.read + 1) % kQueueSize;
  }
  return 0;
}

int Fades(ObjectNode* n, SoundState* s) {
  if (s->play_state != kFadingIn && s->play_state != kFadingOut) return 0;
  if (StopCheck(n, s)) return 0;
  uint32_t now = Now();
  if (Frozen(s)) {
    if (s->pause_stamp) {
      // Moves the start along with the pause, so the fade resumes where it stood. Started at 1000
      // and paused at 1200, a tick at 1220 moves the start to 1020 and 200 ms still count as
      // elapsed.
      s->fade_start_tick += now - s->pause_stamp;
      s->pause_stamp = now ? now : 1;
    }
    return 0;
  }
  // The unsigned difference read as signed stays right when the millisecond clock wraps past 32
  // bits.
  int64_t t = static_cast<int32_t>(now - s->fade_start_tick);
  // With slope 262 and start 0, 500 ms give 500 * 262 / 1024 = 127.
  int64_t v = t * s->fade_slope / 1024 + s->fade_start_volume;
  // A fade of 0 ms is there at once: counting it from the tick's own time
  // would leave the first tick of every sound silent.
  bool reached = s->fade_time <= 0 || (s->fade_slope < 0 ? v <= s->fade_target : v >= s->fade_target);
  if (reached) {
    // The slope is truncated, so the computed value can miss the target slightly; the last step
    // sets it exactly.
    v = s->fade_target;
    s->fade_reached_tick = now ? now : 1;
  }
  s->volume = static_cast<int32_t>(v);
  ApplyVolume(n, s);
  if (!reached) return 0;
  if (s->play_state == kFadingIn) {
    s->play_state = kPlaying;
  } else {
    // After a fade-out the volumes go back to 256, not to the level before the fade, so the next
    // Play from idle rises to full unless a target is set first.
    s->volume = s->fade_target = s->previous_target = 256;
    s->fade_start_volume = 0;
    ReleaseAll(s);
  }
  return 0;
}

int Track(ObjectNode* n, SoundState* s) {
  if (s->play_state < kFadingIn || Frozen(s)) return 0;
  if (StopCheck(n, s)) return 0;
  if (!s->device_buffer) return -310;
  uint32_t play = 0;
  if (!g_mixer.GetCursors(s->device_buffer, &play, nullptr)) return -320;
  // Bytes since the last tick, across the wrap of the ring. This holds only if less than one full
  // buffer was played between two ticks.
  s->played_position += (play + s->device_buffer_size - s->last_play_cursor) % s->device_buffer_size;
  s->last_play_cursor = play;
  int64_t ms = s->bytes_per_second > 0 ? s->played_position * 1000 / s->bytes_per_second : 0;
  // Once end_at_wrap is nonzero, the stored pair replaces the current end and loop start for this
  // pass, and is cleared when the pass ends.
  int64_t pass_end = s->end_at_wrap ? s->end_at_wrap : s->end_position;
  int64_t loop_point = s->end_at_wrap ? s->loop_start_at_wrap : s->loop_start;
  if (ms < pass_end) return 0;
  s->end_at_wrap = s->loop_start_at_wrap = 0;
  int32_t passes = s->passes_done + 1;
  // passes is at least 1, so a play_count of 0 never matches and the sound repeats without end; a
  // count of 3 ends it after the third pass. An empty pass ends it at once.
  if (passes == s->play_count || s->empty_pass) {
    s->passes_done = s->play_count = 0;
    s->played_position = 0;
    ReleaseAll(s);
  } else {
    s->passes_done = passes;
    // A loop point at or behind the end would finish the next pass immediately, so the loop goes
    // back to 0.
    if (loop_point >= pass_end) loop_point = 0;
    s->played_position = loop_point * s->bytes_per_second / 1000;
  }
  return 0;
}

// half_written names the half filled last. Once the write cursor has entered that half, the other
// one is free and is filled next, so new data never goes into the half where the cursor stands.
int Refill(ObjectNode* n, SoundState* s) {
  if (s->play_state < kFadingIn || Frozen(s)) return 0;
  if (StopCheck(n, s)) return 0;
  if (!s->device_buffer) return -330;
  uint32_t write = 0;
  if (!g_mixer.GetCursors(s->device_buffer, nullptr, &write)) return -340;
  uint32_t half = s->device_buffer_size / 2;
  // With a buffer of 176400 bytes the halves meet at 88200: a write cursor at 10000 lets bytes
  // from 88200 on be replaced.
  if (s->half_written == 1 && write < half) {
    s->write_offset = half;
    s->half_written = 2;
    return FillHalf(s);
  }
  if (s->half_written == 2 && write >= half) {
    s->write_offset = 0;
    s->half_written = 1;
    return FillHalf(s);
  }
  return 0;
}

// After the loop: every sound's memory and voice released, done set.
void EndLoop() {
  // Called from SoundTick with EngineLock held.
  EngineRecord& g = G();
  g.loop_ended = true;
  EachSound([](ObjectNode*, SoundState* s) {
    Silence(s);
    ReleaseBuffers(s, true);
    return 0;
  });
  // Set last: waiting commands and SoundStop take it as the sign that no tick will touch a sound
  // again.
  g.done = true;
}

// A waiting command shortens the delay to 3 ms, so a script that waits for an entry is not held
// for a full 20 ms.
uint32_t NextDelay() { return G().read != G().write ? 3 : 20; }

void ThreadMain() {
  uint32_t delay = 20;
  {
    std::lock_guard lock(EngineLock());
    delay = NextDelay();
  }
  for (;;) {
    // Sleeps without EngineLock, which SoundTick takes by itself, so commands can be posted
    // between ticks.
    platform::Get().SleepMs(delay);
    delay = SoundTick();
    if (delay == 0) break;
  }
}

uint32_t TickThunk(void*) { return SoundTick(); }

}  // namespace

// ---- public ----

SoundHooks& Hooks() { return g_hooks; }
Mixer& SoundMixer() { return g_mixer; }
ObjectNode* SoundRoot() { return G().root.get(); }
SoundState* StateOf(ObjectNode* node) { return node ? static_cast<SoundState*>(node->record) : nullptr; }
bool SoundThreadDone() { return G().done.load(); }
bool SoundOn() { return G().on; }

// Attenuation of an amplitude ratio: 256 gives 0, 128 gives -1204 (about -12 dB), 1 gives -9632.
// Zero and below are handled first because the logarithm has no value there, and values above 256
// end at 0.
int32_t VolumeToCentibels(int32_t v) {
  if (v <= 0) return kVolumeMin;
  double d = 4000.0 * std::log10(v / 256.0);
  return std::clamp(static_cast<int32_t>(d), kVolumeMin, 0);
}

// The distance from the nearer edge goes through the volume law and the side sets the sign: 128
// gives -1204, 256 gives 0, 384 gives 1204, and the edges give -10000 and 10000. Values outside
// 0..512 count as centre.
int32_t PanToDevice(int32_t p) {
  if (p < 0 || p > 512) p = 256;
  int32_t c = p <= 256 ? p : 512 - p;
  int32_t a = c == 0 ? kVolumeMin : std::clamp(static_cast<int32_t>(4000.0 * std::log10(c / 256.0)), kVolumeMin, 0);
  return p <= 256 ? a : -a;
}

// Linear from half the rate to one and a half times: at 44100 Hz, 0 gives 22050, 256 gives 44100
// and 512 gives 66150.
uint32_t FrequencyToHz(int32_t f, uint32_t rate) {
  if (f < 0 || f > 512) f = 256;
  int64_t hz = static_cast<int64_t>(rate) + (static_cast<int64_t>(f - 256) * (rate / 2)) / 256;
  // At least 1, because the mixer reads a frequency of 0 as a request for the voice's own rate.
  return static_cast<uint32_t>(std::max<int64_t>(hz, 1));
}

int32_t EffectiveVolume(ObjectNode* node) {
  SoundState* s = StateOf(node);
  if (!s) return 0;
  return GroupProduct(node, s->enabled ? s->volume : 0);
}

std::string SoundErrorText(int code) {
  const char* text;
  // Codes are the negated results of handlers and tick steps: -410 from PauseNode arrives as 410.
  switch (code) {
    case 1: case 310: case 330: case 410: case 430: case 1010: text = "サウンドバッファがありませんでした。"; break;
    case 110: case 120: case 440: text = "サウンド再生エラーです。"; break;
    case 320: case 340: case 420: text = "サウンド再生位置取得エラーです。"; break;
    case 1020: text = "ファイルが開けませんでした。"; break;
    case 1030: text = "oggファイルとして正しく認識できませんでした。"; break;
    case 1040: text = "シークできないoggファイルでした。"; break;
    // Returns directly, so this message carries no error number.
    case 1045: return Utf8ToCp932("複数曲連結OGGには対応していません。");
    case 1050: text = "oggファイルの詳細を取得できませんでした。"; break;
    case 1060: case 1080: text = "DirectSoundバッファエラーです。"; break;
    case 1070: case 1090: text = "DirectSoundバッファが確保できませんでした。"; break;
    case 1120: text = "DirectSoundバッファ作成エラーです。"; break;
    case 2010: case 3010: text = "oggファイルを正しく開けませんでした。"; break;
    case 2020: case 3020: text = "oggファイルをシークできませんでした。"; break;
    case 3030: text = "サウンドバッファに書き込みできませんでした。"; break;
    case 90001: case 90002: text = "oggデコードエラーです。"; break;
    default:
      text = "サウンド関係で内部エラーが発生しました。処理を停止します。\n\nこのエラーが発生した場合、宜しければエラー番号と一緒に\n"
             "システム制作者までご報告いただけますと非常に助かります。";
  }
  char buf[1024];
  std::snprintf(buf, sizeof buf, "エラー番号：%d\n\n%s", code, text);
  return Utf8ToCp932(buf);
}

uint32_t SoundTick() {
  EngineRecord& g = G();
  std::unique_lock lock(EngineLock());
  if (g.loop_ended) return 0;
  if (!g.root) return NextDelay();
  // The order matters: the suspension flag is settled before commands look at it, and the queue
  // runs before Fades so that a sound just started gets its gain in the same tick.
  int r = Suspension();
  if (r >= 0) r = RunQueue();
  // The result is not read because Fades returns 0 on every path.
  if (r >= 0) EachSound(Fades);
  if (r >= 0) r = EachSound(Track);
  if (r >= 0) r = EachSound(Refill);
  // One failing sound ends the whole run: a stop is requested, all sounds are released and the
  // returned 0 ends the loop.
  if (r < 0) {
    // Dialogs belong to the main thread: the text waits for the stop.
    g.error_text = SoundErrorText(-r);
    StopRequested = 1;
    EndLoop();
    return 0;
  }
  // Tested after the steps, so StopCheck has already turned active sounds down before they are
  // released.
  if (StopRequested.load()) {
    EndLoop();
    return 0;
  }
  return NextDelay();
}

int PostSoundCommand(ObjectNode* node, SoundOp op, int32_t value, const char* name) {
  EngineRecord& g = G();
  {
    std::lock_guard lock(EngineLock());
    if (!g.queue.empty()) {
      int next = (g.write + 1) % kQueueSize;
      // If advancing would meet the read index the ring is full. From slot 1023 the next is 0.
      if (next != g.read) {
        SoundQueueEntry& e = g.queue[static_cast<size_t>(g.write)];
        e.node = node;
        e.op = static_cast<uint8_t>(op);
        e.value = value;
        // The name is copied, cut at 255 bytes, so the caller's string may go away before the
        // entry runs.
        std::snprintf(e.text, kQueueTextSize, "%s", name ? name : "");
        e.done = 0;
        int index = g.write;
        g.write = next;
        return index;
      }
    }
  }
  // Reported after the lock is released, so that reporting cannot hold up a tick. Before
  // SoundStart the queue has no slots and the refusal is silent.
  if (!G().queue.empty()) ReportError(err::kErrSoundQueueFull, 0);
  return -1;
}

bool WaitForEntry(int index) {
  if (index < 0) return false;
  for (;;) {
    {
      std::lock_guard lock(EngineLock());
      // Tested before the stop conditions, so an entry that ran just before a stop still counts as
      // done.
      if (G().queue[static_cast<size_t>(index)].done) return true;
      if (G().done.load() || StopRequested.load()) return false;
    }
    platform::Get().SleepMs(1);
  }
}

bool WaitForIdle(ObjectNode* node) {
  for (;;) {
    {
      std::lock_guard lock(EngineLock());
      SoundState* s = StateOf(node);
      // A node without state counts as idle, or the wait could never succeed.
      if (!s || s->play_state == kIdle) return true;
      if (G().done.load() || StopRequested.load()) return false;
    }
    platform::Get().SleepMs(1);
  }
}

bool WaitForQueueEmpty() {
  for (;;) {
    {
      std::lock_guard lock(EngineLock());
      if (G().read == G().write) return true;
      if (G().done.load() || StopRequested.load()) return false;
    }
    platform::Get().SleepMs(1);
  }
}

void CreateSoundTree() {
  EngineRecord& g = G();
  std::lock_guard lock(EngineLock());
  // An existing tree is kept, so a second call neither loses sounds nor adds another "S0".
  if (g.root) return;
  g.root = CreateObjectRoot("");
  CreateByPath(g.root.get(), "S0", true, 1, new SoundState);
}

void ReleaseSoundTree() {
  EngineRecord& g = G();
  std::lock_guard lock(EngineLock());
  if (!g.root) return;
  ClearChildren(g.root.get(), [](ObjectNode* n, void*) {
    if (SoundState* s = StateOf(n)) {
      // The state's buffers and voice go before the state itself; ClearChildren walks under the
      // lock, so no tick meets a half-freed node.
      FreeSound(s);
      delete s;
    }
    n->record = nullptr;
  });
  g.root.reset();
}

int SoundSystemInit() {
  platform::AudioFormat want{48000, 2, 1024}, have;
  std::string why;
  if (!platform::Get().OpenAudio(want, Mixer::Pull, &g_mixer, &have, &why)) {
    std::fprintf(stderr, "kavro: sound: no audio device: %s\n", why.c_str());
    ShowMessageBox(Utf8ToCp932("サウンド初期化エラー").c_str(), "%s",
                   Utf8ToCp932("利用可能なサウンドドライバが存在しませんでした。起動にはサウンド機能が正常に動作している必要があります。").c_str());
    return 0;
  }
  // The device may open with a different rate or period than requested, so the mixer is told what
  // it really got.
  g_mixer.SetDevice(have.rate, have.period_frames);
  G().on = true;
  return 1;
}

int SoundStart() {
  EngineRecord& g = G();
  CreateSoundTree();
  {
    std::lock_guard lock(EngineLock());
    g.queue.assign(kQueueSize, SoundQueueEntry{});
    g.texts.assign(static_cast<size_t>(kQueueSize) * kQueueTextSize, 0);
    // Each entry points at its own 256 bytes inside g.texts, so that vector must not be resized
    // while the queue is in use.
    for (int i = 0; i < kQueueSize; ++i) g.queue[static_cast<size_t>(i)].text = g.texts.data() + static_cast<size_t>(i) * kQueueTextSize;
    g.read = g.write = 0;
    g.done = false;
    g.loop_ended = false;
    g.suspended = 0;
    g.error_text.clear();
  }
  g.started = true;
  // True means that the platform calls TickThunk itself; a thread is created only when it does
  // not.
  g.driven = platform::Get().DriveSoundTicks(TickThunk, nullptr);
  if (!g.driven) g.thread = std::thread(ThreadMain);
  // Without an output the ticks still run and commands are still worked; only the keep-alive sound
  // is left out.
  if (!g.on) return 0;
  auto* ka = new SoundState;
  ka->kind = kKindWav;
  ObjectNode* node;
  {
    std::lock_guard lock(EngineLock());
    node = CreateByPath(g.root.get(), "ROOT", false, kKeepAliveValue, ka);
  }
  if (!node) {
    // The node was not created, so the state still belongs to this function.
    delete ka;
    return -1;
  }
  std::snprintf(ka->name, sizeof ka->name, " ");
  // Also sets the fade target to 2, so the Play below rises only to about -84 dB. OpLoad does not
  // reset the volume, which lets this come first.
  PostSoundCommand(node, SoundOp::kSetVolume, 2);
  PostSoundCommand(node, SoundOp::kLoad, 0, " ");
  PostSoundCommand(node, SoundOp::kPlay, 0);
  return 0;
}

bool SoundStop() {
  EngineRecord& g = G();
  if (g.started) {
    StopRequested = 1;
    if (g.driven) {
      // With a virtual clock the ticks run while this thread sleeps, so sleeping brings done
      // about. The count bounds the wait, and the callback is removed afterwards.
      for (int i = 0; i < 100000 && !g.done.load(); ++i) platform::Get().SleepMs(1);
      platform::Get().DriveSoundTicks(nullptr, nullptr);
    } else if (g.thread.joinable()) {
      g.thread.join();
    }
    g.started = g.driven = false;
  }
  if (g.on) {
    // Closed only after the ticks have ended, when nothing starts or fills a voice any more.
    platform::Get().CloseAudio();
    g.on = false;
  }
  std::string text;
  {
    std::lock_guard lock(EngineLock());
    // Taken out under the lock and shown without it. The swap leaves the stored text empty, so a
    // second call reports no error.
    text.swap(g.error_text);
  }
  if (text.empty()) return false;
  ShowMessageBox("DEBUG Message", "%s", text.c_str());
  return true;
}

}  // namespace kavro::snd
