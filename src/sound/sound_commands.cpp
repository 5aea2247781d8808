// The sound commands SOUND, SOUND_DELETE and SOUND_INFO, and the sound file search.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "command_ids.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "error_ids.h"
#include "graphics/layers.h"
#include "sound/sound_internal.h"
#include "vm/command_contract.h"
#include "vm/engine_tables.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

namespace kavro::snd {

namespace {

// The length test comes first because a name shorter than the extension would make s.size() - n
// wrap to a huge offset.
bool EndsWith(const std::string& s, const char* ext) {
  size_t n = std::strlen(ext);
  return s.size() >= n && s.compare(s.size() - n, n, ext) == 0;
}

// Script integers are 64 bits wide and queue values 32: an oversized argument sticks at the
// nearest limit instead of wrapping to the other sign.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Resolves a script name below the current sound folder. Returns false after
// a reported error.
bool ResolveName(const char* name, std::string* path, bool* group) {
  return gfx::NormaliseLayerPath(vm::SystemVars().sound_root_name, name, path, group) == 0;
}

// Gives null before the sound tree exists and for an empty path, so callers need only one test for
// "no such node". Takes no lock itself; SOUND_INFO calls it with EngineLock already held.
ObjectNode* Lookup(const std::string& path, bool group) {
  ObjectNode* root = SoundRoot();
  if (!root || path.empty()) return nullptr;
  return FindByPath(root, path, group ? NodeKind::kContainer : NodeKind::kLeaf);
}

// Callback for DeleteSubtree, run under EngineLock. What the state holds is freed before the
// state, and the cleared record makes StateOf give null from then on.
void ReleaseNode(ObjectNode* n, void*) {
  if (SoundState* s = StateOf(n)) {
    FreeSound(s);
    delete s;
  }
  n->record = nullptr;
}

// A refused post yields index -1, for which WaitForEntry returns at once, so a full queue cannot
// hang the script here.
void PostAndWait(ObjectNode* n, SoundOp op, int32_t value) { WaitForEntry(PostSoundCommand(n, op, value)); }

}  // namespace

// Builds a list of candidate names and takes the first one that exists. With sound_types {1, 2, 0,
// 0} the name "bgm" is tried as "bgm.ogg", then "bgm.wav", then "bgm".
int FindSoundFile(std::string_view name, files::FileLookup& file, uint8_t* kind, std::string* found) {
  std::string n = files::NormaliseGameFileName(name);
  std::vector<std::string> candidates;
  if (EndsWith(n, ".wav") || EndsWith(n, ".ogg")) {
    candidates.push_back(n);
  } else {
    // Just the first two slots of sound_types are consulted; a code other than 1 or 2 adds no
    // candidate.
    for (int i = 0; i < 2; ++i) {
      uint8_t code = Hooks().sound_types[i];
      if (code == 1) candidates.push_back(n + ".ogg");
      if (code == 2) candidates.push_back(n + ".wav");
    }
    // A name with an extension of its own is found as it is, so that a file
    // of another type is told apart from a missing one.
    candidates.push_back(n);
  }
  for (const std::string& c : candidates) {
    file = files::FileLookup{};
    int r = files::FindGameFile(c, file);
    // A lookup failure ends the whole search, while a plain miss moves on to the next candidate.
    if (r < 0) return -1;
    if (r == 0) continue;
    // The type recorded in a pack wins over the file name. Files from elsewhere, and pack entries
    // marked kFileOther, are judged by the candidate's name.
    uint8_t type = (file.source == files::kSourcePack && file.type != files::kFileOther) ? file.type
                                                                                          : files::FileTypeFromName(c);
    if (kind) *kind = type == files::kFileOgg ? kKindOgg : type == files::kFileWav ? kKindWav : kKindNone;
    if (found) *found = c;
    return 1;
  }
  return 0;
}

int8_t Cmd_SOUND() {
  namespace a = arg::SOUND;
  if (vm::FetchCommandArgs(cmd::SOUND) != 0) return -1;
  // The arguments are already fetched at this point, so argument errors are still reported when
  // there is no audio output.
  if (!SoundOn()) return 0;
  std::string path;
  bool group = false;
  if (!ResolveName(vm::ArgText(a::name), &path, &group)) return -1;
  const bool has_file = vm::ArgGiven(a::file);
  ObjectNode* node = Lookup(path, group);
  if (!node) {
    if (group && has_file) {
      ReportScriptError(err::kErrGroupCannotPlay, 1, vm::CommandName(cmd::SOUND));
      return -1;
    }
    // Settings for an unknown sound without a file are ignored as success. A group, in contrast,
    // comes into being just by being named.
    if (!group && !has_file) return 0;
    // The tree node takes over the state when CreateByPath succeeds; on failure it still belongs
    // to this function and is deleted below.
    auto* s = new SoundState;
    TreeStatus st = TreeStatus::kOk;
    {
      std::lock_guard lock(EngineLock());
      node = CreateByPath(SoundRoot(), path, group, 1, s, &st);
    }
    if (!node) {
      delete s;
      if (st == TreeStatus::kPathMissing) ReportScriptError(err::kErrObjectPathMissing, 1);
      else ReportScriptError(err::kErrOutOfMemory, 1);
      return -1;
    }
  }
  SoundState* s = StateOf(node);
  if (has_file) {
    if (node->container()) {
      ReportScriptError(err::kErrGroupCannotPlay, 1, vm::CommandName(cmd::SOUND));
      return -1;
    }
    uint8_t state;
    {
      std::lock_guard lock(EngineLock());
      state = s->play_state;
    }
    // The old sound must be idle before s->kind is overwritten below, because ticks keep working
    // on a sound that is still held.
    if (state != kIdle) {
      PostSoundCommand(node, SoundOp::kUnload, 0);
      WaitForIdle(node);
    }
    files::FileLookup file{};
    uint8_t kind = 0;
    std::string found;
    int r = FindSoundFile(vm::ArgText(a::file), file, &kind, &found);
    if (r < 0) return -1;
    // A missing file is not an error, but the command ends here: the old sound is already unloaded
    // and the remaining arguments are not applied.
    if (r == 0) return 0;
    if (kind == kKindNone) {
      ReportScriptError(err::kErrFileNotUsable, 1, vm::CommandName(cmd::SOUND), vm::ArgText(a::file));
      return -1;
    }
    {
      // The queue entry carries only the file name, so the kind has to be in the state before Load
      // is posted.
      std::lock_guard lock(EngineLock());
      s->kind = kind;
    }
    // Load goes before the settings below because OpLoad resets pan, frequency and positions, and
    // most of their handlers ignore an idle sound.
    WaitForEntry(PostSoundCommand(node, SoundOp::kLoad, 0, found.c_str()));
  }
  if (vm::ArgGiven(a::enabled)) {
    int32_t volume;
    {
      std::lock_guard lock(EngineLock());
      // Only the low byte is kept, so 256 is stored as 0 and disables the sound. Posting the
      // current volume again makes the tick recompute the voice's gain, and those of all sounds
      // below a group.
      s->enabled = static_cast<uint8_t>(vm::ArgInt(a::enabled) & 0xFF);
      volume = s->volume;
    }
    PostSoundCommand(node, SoundOp::kSetVolume, volume);
  }
  if (vm::ArgGiven(a::start)) PostSoundCommand(node, SoundOp::kSetStartPosition, Clamp32(vm::ArgInt(a::start)));
  if (vm::ArgGiven(a::loop_start)) PostSoundCommand(node, SoundOp::kSetLoopStart, Clamp32(vm::ArgInt(a::loop_start)));
  if (vm::ArgGiven(a::end_pos)) PostSoundCommand(node, SoundOp::kSetEndPosition, Clamp32(vm::ArgInt(a::end_pos)));
  if (vm::ArgGiven(a::count)) {
    int32_t count = Clamp32(vm::ArgInt(a::count));
    {
      std::lock_guard lock(EngineLock());
      // Track compares finished passes with play_count, which OpSetPlayCount does not touch: the
      // handler only updates the decoder's remaining passes. Both must be set.
      s->play_count = count;
    }
    PostSoundCommand(node, SoundOp::kSetPlayCount, count);
  }
  if (vm::ArgGiven(a::pan)) PostSoundCommand(node, SoundOp::kSetPan, Clamp32(vm::ArgInt(a::pan)));
  if (vm::ArgGiven(a::frequency)) PostSoundCommand(node, SoundOp::kSetFrequency, Clamp32(vm::ArgInt(a::frequency)));
  if (vm::ArgGiven(a::probe)) PostSoundCommand(node, SoundOp::kProbe, Clamp32(vm::ArgInt(a::probe)));
  // Together with play, the volume is only the target that the following Play fades to, so it has
  // to be queued before Play. Alone, it takes effect as soon as the entry runs.
  if (vm::ArgGiven(a::volume))
    PostSoundCommand(node, vm::ArgGiven(a::play) ? SoundOp::kSetTargetVolume : SoundOp::kSetVolume,
                     Clamp32(vm::ArgInt(a::volume)));
  if (vm::ArgGiven(a::play)) {
    int32_t fade = Clamp32(vm::ArgInt(a::fade, 0));
    // Any value other than 1 fades out. Play is waited for, and over a sound that is fading out
    // this takes a second tick, since OpPlay first releases it and then starts again.
    if (vm::ArgInt(a::play) == 1) PostAndWait(node, SoundOp::kPlay, fade);
    else PostSoundCommand(node, SoundOp::kFadeOut, fade);
  }
  // Comes after Play so that one command can start a sound and pause it: PauseNode does nothing to
  // a sound that is merely loaded.
  if (vm::ArgGiven(a::pause)) PostAndWait(node, SoundOp::kPause, vm::ArgInt(a::pause) == 1 ? 1 : 0);
  return 0;
}

int8_t Cmd_SOUND_DELETE() {
  namespace a = arg::SOUND_DELETE;
  if (vm::FetchCommandArgs(cmd::SOUND_DELETE) != 0) return -1;
  std::string path;
  bool group = false;
  if (!ResolveName(vm::ArgText(a::name), &path, &group)) return -1;
  ObjectNode* node = Lookup(path, group);
  if (!node) return 0;
  // Children first: each sound's Unload must be done before its memory goes.
  std::vector<ObjectNode*> order;
  // Lists children before their parent. The lambda is handed to itself as an argument because it
  // cannot name itself.
  auto collect = [&](auto&& self, ObjectNode* n) -> void {
    for (ObjectNode* c = n->first_child; c; c = c->next) self(self, c);
    order.push_back(n);
  };
  collect(collect, node);
  // A refused Unload (full queue) leaves earlier entries naming the sound
  // waiting: the memory goes only once the queue has run dry.
  bool refused = false;
  for (ObjectNode* n : order) {
    int entry = PostSoundCommand(n, SoundOp::kUnload, 0);
    if (entry < 0) refused = true;
    else WaitForEntry(entry);
  }
  if (refused) WaitForQueueEmpty();
  // Keeps a tick from walking the tree while nodes are taken out of it.
  std::lock_guard lock(EngineLock());
  DeleteSubtree(node, ReleaseNode);
  return 0;
}

int8_t Cmd_SOUND_INFO() {
  namespace a = arg::SOUND_INFO;
  if (vm::FetchCommandArgs(cmd::SOUND_INFO) != 0) return -1;
  vm::ArgVarRef out = vm::ArgRef(a::var);
  uint32_t number = static_cast<uint32_t>(out.number);
  const vm::VariableRecord* rec = vm::FindVariable(number);
  // The variable's type matters only for a sound that does not exist: a text variable gets an
  // empty string, any other gets 0.
  bool text_var = rec && rec->type == vm::kVarText;
  std::string path;
  bool group = false;
  if (!ResolveName(vm::ArgText(a::name), &path, &group)) return -1;
  struct Value {
    bool text;
    int64_t number;
    std::string chars;
  };
  std::vector<Value> values;
  {
    std::lock_guard lock(EngineLock());
    ObjectNode* node = Lookup(path, group);
    SoundState* s = StateOf(node);
    if (!s) {
      values.push_back(text_var ? Value{true, 0, ""} : Value{false, 0, {}});
    } else {
      auto num = [&](int64_t v) { values.push_back(Value{false, v, {}}); };
      // The first of these given, in this order, answers alone. With both volume and pan given,
      // only the volume is stored.
      const int first_of[] = {a::loaded, a::enabled, a::playing, a::paused, a::volume, a::pan, a::frequency};
      int decided = -1;
      for (int p : first_of)
        if (vm::ArgGiven(p)) {
          decided = p;
          break;
        }
      if (decided == a::loaded) num(s->kind != kKindNone ? 1 : 0);
      else if (decided == a::enabled) num(s->enabled);
      else if (decided == a::playing) num(s->play_state >= kFadingIn ? 1 : 0);
      else if (decided == a::paused) num(s->paused);
      else if (decided == a::volume) num(s->volume);
      else if (decided == a::pan) num(s->pan);
      else if (decided == a::frequency) num(s->frequency);
      else {
        // Loudness of one channel at the play cursor as an absolute value, or -1 without a voice
        // or a usable format. Channel 2 of a mono voice gives its single channel.
        auto level = [&](int which) -> int64_t {
          int ch = s->format.channels, bits = s->format.bits;
          if (!s->device_buffer || (ch != 1 && ch != 2) || (bits != 8 && bits != 16)) return -1;
          uint8_t frame[4] = {};
          if (!SoundMixer().FrameAtPlayCursor(s->device_buffer, frame, sizeof frame)) return -1;
          int index = (which == 2 && ch == 2) ? 1 : 0;
          // 16-bit samples are joined low byte first: bytes 00 80 give -32768, returned as 32768.
          // 8-bit samples are unsigned around 128, so a byte of 100 gives -28, returned as 28.
          int32_t v = bits == 16 ? static_cast<int16_t>(static_cast<uint16_t>(frame[2 * index] | (frame[2 * index + 1] << 8)))
                                 : static_cast<int32_t>(frame[index]) - 128;
          return v < 0 ? -static_cast<int64_t>(v) : v;
        };
        if (vm::ArgGiven(a::kind)) num(s->kind);
        if (vm::ArgGiven(a::file)) values.push_back(Value{true, 0, s->name});
        if (vm::ArgGiven(a::start)) num(s->start_position);
        if (vm::ArgGiven(a::loop_start)) num(s->loop_start);
        if (vm::ArgGiven(a::end_pos)) num(s->end_position);
        if (vm::ArgGiven(a::count)) num(s->play_count);
        if (vm::ArgGiven(a::passes)) num(s->passes_done);
        // Bytes to milliseconds: 88200 bytes at 176400 bytes per second give 500. The test avoids
        // dividing by zero before a format is known.
        if (vm::ArgGiven(a::position)) num(s->bytes_per_second ? s->played_position * 1000 / s->bytes_per_second : 0);
        if (vm::ArgGiven(a::length)) num(s->total_length);
        if (vm::ArgGiven(a::channels)) num(s->format.channels);
        if (vm::ArgGiven(a::bits)) num(s->format.bits);
        if (vm::ArgGiven(a::rate)) num(s->format.rate);
        if (vm::ArgGiven(a::level1)) num(level(1));
        if (vm::ArgGiven(a::level2)) num(level(2));
        if (vm::ArgGiven(a::source)) num(s->source_form);
      }
    }
  }
  // Stored outside the lock: a type error's dialog must not hold up the sound thread.
  for (const Value& v : values) {
    int r = v.text ? vm::StoreTextElement(number, out.element, v.chars.c_str())
                   : vm::StoreIntElement(number, out.element, v.number);
    // A failed store ends the command only when an error was reported and a stop is under way;
    // otherwise the next value is still tried.
    if (r != 0 && LastReportedError() != 0 && StopRequested.load()) return -1;
  }
  return 0;
}

}  // namespace kavro::snd
