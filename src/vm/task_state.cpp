// The state text of a script task. One line of ASCII words separated by
// single spaces:
//
//   KTS1 script position
//        B blocks  {saved_loop opening end_target}...
//        L loops   {saved_block body_start end_target counter count}...
//        C frames  {frame}...          (slots 0..call_depth)
//   frame: saved_block saved_loop return_command return_script line
//          then for the parameters and then the returned values, for the
//          integers, doubles and texts in turn: count given-mask(hex) and
//          the values whose given bit is set (integers decimal, doubles as
//          16 hex digits of their bits, texts as hex bytes or "-" for empty).
//
// Restoring parses the whole text into a copy first and checks it against
// the scripts before the task is touched.
#include "vm/task_state.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/cp932.h"
#include "common/report.h"
#include "vm/engine_tables.h"
#include "vm/script_loader.h"

namespace kavro::vm {
namespace {

// RestoreTaskState compares exactly four characters and starts its reader right after them, so a
// new version word must also have four characters or both places must change.
constexpr const char* kVersionWord = "KTS1";

// The leading space belongs to the word being written, so the text never ends in a space, which
// the reader would refuse. 24 bytes hold the space, the 20 characters of INT64_MIN and the
// terminator.
void PutInt(std::string& s, int64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, " %" PRId64, v);
  s += b;
}

void PutHex64(std::string& s, uint64_t v) {
  char b[20];
  std::snprintf(b, sizeof b, " %016" PRIx64, v);
  s += b;
}

// Bytes go out as two lowercase hex digits because a raw text may hold spaces that would split the
// word: "A b" becomes 412062. An empty text needs the "-" since the reader refuses empty words.
void PutText(std::string& s, const std::string& t) {
  static const char kHex[] = "0123456789abcdef";
  s += ' ';
  if (t.empty()) {
    s += '-';
    return;
  }
  for (unsigned char c : t) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
}

// Writes one set of call values, group by group, in the order ReadValues expects. With count 3 and
// only values 0 and 2 given, a group starts with " 3 5" (mask binary 101) and two values follow.
// The count is written as it stands and is not derived from the mask.
void PutValues(std::string& s, const CallValues* counts, const int64_t* ints, const double* doubles,
               const std::string* texts) {
  for (int g = 0; g < 3; ++g) {
    unsigned mask = 0;
    for (int i = 0; i < kCallValueCount; ++i)
      if (counts[g].given[i]) mask |= 1u << i;
    PutInt(s, counts[g].count);
    char b[12];
    std::snprintf(b, sizeof b, " %x", mask);
    s += b;
    for (int i = 0; i < kCallValueCount; ++i) {
      if (!(mask & (1u << i))) continue;
      if (g == 0) {
        PutInt(s, ints[i]);
      } else if (g == 1) {
        uint64_t bits;
        // Copying the bits keeps negative zero, NaN and the last digit exact.
        std::memcpy(&bits, &doubles[i], 8);
        PutHex64(s, bits);
      } else {
        PutText(s, texts[i]);
      }
    }
  }
}

// A word reader over the text; every read fails once the text is bad.
struct Reader {
  // Points at the space before the next word, or at the closing zero once all words are read. The
  // text is not copied, so it must outlive the reader.
  const char* p;
  bool ok = true;

  // Takes exactly one space and then the word. A missing space, a doubled space or the end of the
  // text clears ok, so a word returned while ok is set has at least one character and callers may
  // look at w[0].
  std::string_view Word() {
    if (!ok) return {};
    if (*p != ' ') {
      ok = false;
      return {};
    }
    ++p;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    if (p == start) ok = false;
    return {start, static_cast<size_t>(p - start)};
  }
  // Reads a decimal integer within lo..hi. On failure the result can be 0 or the out-of-range
  // number itself, so a caller must check ok before using it as a size or index.
  int64_t Int(int64_t lo, int64_t hi) {
    std::string_view w = Word();
    // The longest valid word is -9223372036854775808 with 20 characters.
    if (!ok || w.size() > 20) return ok = false, 0;
    size_t i = 0;
    bool neg = false;
    if (w[0] == '-') neg = true, i = 1;
    if (i == w.size()) return ok = false, 0;
    uint64_t v = 0;
    for (; i < w.size(); ++i) {
      if (w[i] < '0' || w[i] > '9') return ok = false, 0;
      uint64_t next = v * 10 + static_cast<uint64_t>(w[i] - '0');
      // Dividing back detects a wrap past 64 bits. For 18446744073709551616 the last step gives 0,
      // and 0 / 10 differs from the 1844674407370955161 read so far.
      if (next / 10 != v) return ok = false, 0;
      v = next;
    }
    if (v > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return ok = false, 0;
    // Negating in unsigned arithmetic also covers 2^63, which has no positive int64_t counterpart
    // and becomes INT64_MIN.
    int64_t x = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    if (x < lo || x > hi) ok = false;
    return x;
  }
  // Accepts lowercase digits only, as the writer produces them. The callers' limits of 4 and 16
  // digits keep the shifts within 64 bits.
  uint64_t Hex(size_t max_digits) {
    std::string_view w = Word();
    if (!ok || w.size() > max_digits) return ok = false, 0;
    uint64_t v = 0;
    for (char c : w) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return ok = false, 0;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
  }
  std::string Text() {
    std::string_view w = Word();
    if (!ok || w == "-") return {};
    if (w.size() % 2) return ok = false, std::string();
    std::string t;
    for (size_t i = 0; i < w.size(); i += 2) {
      auto nib = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1; };
      int hi = nib(w[i]), lo = nib(w[i + 1]);
      if (hi < 0 || lo < 0) return ok = false, std::string();
      t += static_cast<char>(hi * 16 + lo);
    }
    return t;
  }
};

// Mirror of PutValues. Values whose bit is clear take no word from the text and are set to 0 or
// empty. Once a read fails the loops still finish, but with ok cleared they no longer advance.
bool ReadValues(Reader& r, CallValues* counts, int64_t* ints, double* doubles, std::string* texts) {
  for (int g = 0; g < 3; ++g) {
    counts[g].count = static_cast<uint8_t>(r.Int(0, kCallValueCount));
    const unsigned mask = static_cast<unsigned>(r.Hex(4));
    for (int i = 0; i < kCallValueCount; ++i) {
      const bool given = mask & (1u << i);
      counts[g].given[i] = given;
      if (g == 0) ints[i] = given ? r.Int(INT64_MIN, INT64_MAX) : 0;
      if (g == 1) {
        uint64_t bits = given ? r.Hex(16) : 0;
        std::memcpy(&doubles[i], &bits, 8);
      }
      if (g == 2) texts[i] = given ? r.Text() : std::string();
    }
  }
  return r.ok;
}

// Command count of script n, loading it when needed; -1 when not listed.
int32_t CommandCountOf(int64_t n) {
  // The upper limit matches the 16-bit script fields that the number ends up in, and the checks
  // come before the narrowing to int.
  if (n < 0 || n >= ScriptCount() || n > 0xFFFF) return -1;
  if (!LoadScript(static_cast<int>(n))) return -1;
  const LoadedScript* s = GetLoadedScript(static_cast<int>(n));
  return s ? s->command_count : -1;
}

int Refuse() {
  ShowSaveIntegrityPrompt("");
  return -1;
}

}  // namespace

// Writes the words in the order RestoreTaskState reads them; a change to one side needs the same
// change in the other. *out is only replaced at the end, by the full text or by an empty one.
bool TaskStateText(const ScriptTask* task, std::string* out) {
  std::string s = kVersionWord;
  PutInt(s, task->script);
  PutInt(s, task->position);
  s += " B";
  PutInt(s, task->block_depth);
  for (int i = 0; i < task->block_depth; ++i) {
    const BlockEntry* b = task->blocks[i];
    PutInt(s, b ? b->saved_loop_depth : 0);
    PutInt(s, b ? b->opening : 0);
    PutInt(s, b ? b->end_target : 0);
  }
  s += " L";
  PutInt(s, task->loop_depth);
  for (int i = 0; i < task->loop_depth; ++i) {
    const LoopEntry* l = task->loops[i];
    PutInt(s, l ? l->saved_block_depth : 0);
    PutInt(s, l ? l->body_start : 0);
    PutInt(s, l ? l->end_target : 0);
    PutInt(s, l ? l->counter : 0);
    PutInt(s, l ? l->count : 0);
  }
  s += " C";
  PutInt(s, task->call_depth);
  static const CallFrame kEmptyFrame;
  for (int i = 0; i <= task->call_depth; ++i) {
    // Slots are allocated on demand and may be null; an empty frame then stands in, so that the
    // number of frames still matches call_depth + 1.
    const CallFrame* f = task->calls[i] ? task->calls[i] : &kEmptyFrame;
    PutInt(s, f->saved_block_depth);
    PutInt(s, f->saved_loop_depth);
    PutInt(s, f->return_command);
    PutInt(s, f->return_script);
    PutInt(s, f->line);
    PutValues(s, f->param_counts, f->param_int, f->param_double, f->param_text);
    PutValues(s, f->ret_counts, f->ret_int, f->ret_double, f->ret_text);
    // Frames can carry long texts, so the loop stops as soon as the limit is passed instead of
    // building the rest.
    if (s.size() > kTaskStateMaxBytes) break;
  }
  if (s.size() > kTaskStateMaxBytes) {
    std::fprintf(stderr, "kavro: task state of %zu bytes does not fit a text (%zu at most); empty text given\n",
                 s.size(), kTaskStateMaxBytes);
    out->clear();
    return false;
  }
  *out = std::move(s);
  return true;
}

// Works in two phases: everything is read into local vectors and checked, and only then copied
// into the task. Checking can load scripts as a side effect, even when the text is refused in the
// end.
int RestoreTaskState(ScriptTask* task, const char* text) {
  if (!text || std::strncmp(text, kVersionWord, 4) != 0 || std::strlen(text) > kTaskStateMaxBytes) return Refuse();
  Reader r{text + 4};
  const int64_t script = r.Int(0, 0xFFFF);
  // The command count comes first because the positions and targets of the task's own script are
  // checked against it. A failed read must not trigger a load.
  const int32_t commands = r.ok ? CommandCountOf(script) : -1;
  if (commands < 0) return Refuse();
  // A position equal to the command count, one past the last command, is accepted.
  const int32_t position = static_cast<int32_t>(r.Int(0, commands));
  if (r.Word() != "B") return Refuse();
  const int block_depth = static_cast<int>(r.Int(0, kStackDepth - 1));
  // After a failed read the depth may be out of range or negative, so it must not size the vector.
  std::vector<BlockEntry> blocks(r.ok ? block_depth : 0);
  for (BlockEntry& b : blocks) {
    b.saved_loop_depth = static_cast<uint8_t>(r.Int(0, kStackDepth - 1));
    b.opening = static_cast<int32_t>(r.Int(0, commands));
    b.end_target = static_cast<int32_t>(r.Int(0, commands));
  }
  // A failure in the block entries surfaces here too: Word then returns an empty word, which is
  // not "L".
  if (r.Word() != "L") return Refuse();
  const int loop_depth = static_cast<int>(r.Int(0, kStackDepth - 1));
  std::vector<LoopEntry> loops(r.ok ? loop_depth : 0);
  for (LoopEntry& l : loops) {
    l.saved_block_depth = static_cast<uint8_t>(r.Int(0, kStackDepth - 1));
    l.body_start = static_cast<int32_t>(r.Int(0, commands));
    l.end_target = static_cast<int32_t>(r.Int(0, commands));
    l.counter = r.Int(INT64_MIN, INT64_MAX);
    l.count = r.Int(INT64_MIN, INT64_MAX);
  }
  if (r.Word() != "C") return Refuse();
  const int call_depth = static_cast<int>(r.Int(0, kStackDepth - 1));
  std::vector<CallFrame> frames(r.ok ? call_depth + 1 : 0);
  for (CallFrame& f : frames) {
    f.saved_block_depth = static_cast<uint8_t>(r.Int(0, kStackDepth - 1));
    f.saved_loop_depth = static_cast<uint8_t>(r.Int(0, kStackDepth - 1));
    f.return_command = static_cast<int32_t>(r.Int(0, INT32_MAX));
    f.return_script = static_cast<uint16_t>(r.Int(0, 0xFFFF));
    f.line = static_cast<int32_t>(r.Int(0, INT32_MAX));
    ReadValues(r, f.param_counts, f.param_int, f.param_double, f.param_text);
    ReadValues(r, f.ret_counts, f.ret_int, f.ret_double, f.ret_text);
    if (!r.ok) break;
  }
  // Anything left after the last frame is refused as well.
  if (!r.ok || *r.p != 0) return Refuse();
  // The return positions of the frames that are in use lie in their scripts.
  for (int i = 0; i < call_depth; ++i) {
    // The frame at call_depth is the running one, so its return position is not checked. The
    // others may return into different scripts, each with its own command count.
    const int32_t n = CommandCountOf(frames[i].return_script);
    if (n < 0 || frames[i].return_command > n) return Refuse();
  }

  // From here on nothing is refused, which keeps the task unchanged for every bad text.
  task->script = static_cast<uint16_t>(script);
  task->position = position;
  task->block_depth = static_cast<int8_t>(block_depth);
  for (int i = 0; i < block_depth; ++i) {
    if (!task->blocks[i]) task->blocks[i] = new BlockEntry();
    *task->blocks[i] = blocks[i];
  }
  // The slot at the current depth, just above the used entries, is allocated too; the loops and
  // calls get theirs the same way.
  if (!task->blocks[block_depth]) task->blocks[block_depth] = new BlockEntry();
  task->loop_depth = static_cast<int8_t>(loop_depth);
  for (int i = 0; i < loop_depth; ++i) {
    if (!task->loops[i]) task->loops[i] = new LoopEntry();
    *task->loops[i] = loops[i];
  }
  if (!task->loops[loop_depth]) task->loops[loop_depth] = new LoopEntry();
  task->call_depth = static_cast<int8_t>(call_depth);
  for (int i = 0; i <= call_depth; ++i) {
    if (!task->calls[i]) task->calls[i] = new CallFrame();
    *task->calls[i] = std::move(frames[i]);
  }
  return 0;
}

// Only shows the message; stopping the load is up to the caller, as Refuse does with its -1. The
// converted text is kept after the first call and contains the %s that takes the path.
void ShowSaveIntegrityPrompt(const char* path) {
  static const std::string kText = Utf8ToCp932(
      "※不正セーブファイルの可能性※\r\n\r\n[%s]\r\n\r\nこのままこのセーブファイルを読み込むと、"
      "予期せぬ動作をおこなう恐れがあります。\r\n読み込みを強制的に中断します。");
  ShowMessageBox("", kText.c_str(), path ? path : "");
}

}  // namespace kavro::vm
