/*
 * Maps variable numbers to engine state: integer, double and text readers, and matching assigners,
 * branch on the number and reach the shared SystemState, the input table, the clock or the running
 * task's call frames. Input access goes through replaceable hooks backed by a private table, and
 * message texts through a second set of hooks that may be absent. Indirect variables first turn a
 * reference value into an element of the variable store, then read or write that element.
 * CaptureStartUpState fills the data and save folders from the game folder only while they are
 * empty, so values set earlier survive it.
 */
#include "vm/system_variables.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "platform/platform.h"
#include "vm/command_contract.h"
#include "vm/engine_tables.h"
#include "vm/evaluator.h"
#include "vm/evaluator_internal.h"
#include "vm/executor.h"
#include "vm/variables.h"

namespace kavro::vm {
namespace {

constexpr int32_t kErrDroppedFileOutside = err::kErrIndexOutOfRange;  // 107010
constexpr int32_t kErrNotAssignable = err::kErrSystemVariableReadOnly;  // 101150
constexpr int32_t kErrIndirectType = err::kErrIndirectTypeMismatch;     // 108230

// Both limits count the terminator: the assigners cut at size - 1, so at most 8191 and 255 bytes
// are kept.
constexpr size_t kMessageTextSize = 8192;  // message text and class string buffers
constexpr size_t kRootNameSize = 256;      // base layer and menu root names

// ---- the default input table (until the input subsystem plugs in) ----

struct FallbackInput {
  int64_t counter[kInputCount] = {};
  // No hook writes this array, so under the default hooks an input is never down and
  // SetInputCounter can store only negative values or 0.
  uint8_t state[kInputCount] = {};
  int64_t presses[kInputCount] = {};
};
FallbackInput& Fallback() {
  static FallbackInput table;
  return table;
}
// The five default hooks index the table unchecked; callers must pass the number through
// ValidInput first.
int64_t FallbackCounter(int32_t i) { return Fallback().counter[i]; }
uint8_t FallbackState(int32_t i) { return Fallback().state[i]; }
int64_t FallbackPresses(int32_t i) { return Fallback().presses[i]; }
void FallbackSetCounter(int32_t i, int64_t v) { Fallback().counter[i] = v; }
void FallbackSetPresses(int32_t i, int64_t v) { Fallback().presses[i] = v; }

// The entries follow the member order of InputHooks. The hold and press functions have the same
// signatures, so a swapped pair would still compile.
const InputHooks kDefaultInputHooks = {FallbackCounter, FallbackState, FallbackPresses, FallbackSetCounter,
                                       FallbackSetPresses};
// Starts as a copy of the defaults, and SetInputHooks keeps each entry non-null, so callers invoke
// the hooks without testing them.
InputHooks& Input() {
  static InputHooks hooks = kDefaultInputHooks;
  return hooks;
}

// Takes 64 bits so that the range test comes before any narrowing: element 4294967301 of variable
// 144 is rejected here instead of turning into input 5.
bool ValidInput(int64_t input) { return input >= 0 && input < kInputCount; }

int64_t HoldCounter(int64_t input) {
  return ValidInput(input) ? Input().hold_counter(static_cast<int32_t>(input)) : 0;
}
int64_t PressCount(int64_t input) {
  return ValidInput(input) ? Input().press_count(static_cast<int32_t>(input)) : 0;
}
// Stores the value as given; the sign rule of SetInputCounter applies to hold counters, not to
// press counts.
void SetPressCount(int64_t input, int64_t value) {
  if (ValidInput(input)) Input().set_press_count(static_cast<int32_t>(input), value);
}

DateTimeFields (*g_time_source)() = nullptr;

// ---- call values of the running task ----

// The current call's slot: parameters received at this depth and the values
// returned by the last call made from it.
CallFrame* CurrentCall() {
  // The depth is checked before it indexes calls. Callers test the result for null: reads then
  // give 0 or empty text, and writes are dropped.
  ScriptTask* task = CurrentTask();
  if (!task || task->call_depth < 0 || task->call_depth >= kStackDepth) return nullptr;
  return task->calls[task->call_depth];
}

// Index 0..15 of value k (1..16) of a group, or -1 when k is 0 or above its count.
int ValueIndex(const CallValues& group, int64_t k) {
  // Script positions count from 1. With a count of 2, k = 2 gives index 1 and k = 3 gives -1; the
  // last test keeps the index inside the arrays even if count is larger than they are.
  if (k < 1 || k > group.count || k > kCallValueCount) return -1;
  return static_cast<int>(k - 1);
}

// A position within the count can still be one that was not given, so the flag is tested as well
// as the range.
bool Given(const CallValues& group, int64_t k) {
  int i = ValueIndex(group, k);
  return i >= 0 && group.given[i] != 0;
}

// Task arguments carry no count here, so positions 1 to 16 are all accepted and anything else
// gives -1.
int TaskArgIndex(int64_t k) { return (k >= 1 && k <= 16) ? static_cast<int>(k - 1) : -1; }

// ---- indirect access ----

struct Referenced {
  uint32_t number;
  int64_t element;
  const VariableRecord* rec;  // null below 1000 or without a record
};

// The variable element a reference value names. A reference to a script
// variable also becomes the evaluator's last reference, so that a handler
// storing through it reaches the referenced element; a system variable (below
// 1000) is never a target this way: it reads 0 and a store through it is
// refused with the indirect type error, instead of writing engine state.
Referenced Resolve(int64_t ref, bool set_last) {
  Referenced r{ReferenceVariable(ref), static_cast<int64_t>(ReferenceElement(ref)), nullptr};
  if (r.number >= kFirstScriptVariable) r.rec = FindVariable(r.number);
  // The readers of 50, 51 and 52 ask for this update. The type query (70) and the assigners do
  // not, so they leave the last reference alone. It is set even when no record was found.
  if (set_last && r.number >= kFirstScriptVariable) {
    LastVariableRef.number = r.number;
    LastVariableRef.element = r.element;
  }
  return r;
}

// ---- texts ----

// Copies text into dest (size bytes), cut at a character boundary.
int CopyText(std::string_view text, char* dest, size_t size) {
  size_t n = 0;
  while (n < text.size()) {
    size_t step = Cp932CharLength(text, n);
    // One byte is held back for the terminator, so size must be at least 1. With size 4096, a
    // two-byte character starting at 4094 would end at 4096, past 4095, and is dropped whole.
    if (n + step > size - 1) break;
    n += step;
  }
  // An empty view may hold a null pointer, which must not be handed to memcpy.
  if (n) std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
  return static_cast<int>(n);
}

// Same boundary rule as CopyText, but limit counts text bytes only, which is why callers pass a
// buffer size less 1.
std::string CutText(std::string_view text, size_t limit) {
  size_t n = 0;
  while (n < text.size()) {
    size_t step = Cp932CharLength(text, n);
    if (n + step > limit) break;
    n += step;
  }
  return std::string(text.substr(0, n));
}

std::string NativeFolderAsCp932(std::string folder) {
  // An empty name stands for the current directory: "." is made absolute and then normalized away.
  if (folder.empty()) folder = std::string(1, '.');
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  // If the path cannot be made absolute, the folder is used as it was given.
  std::string s = ec ? folder : p.lexically_normal().string();
  // The separator is added before the conversion below, so it is turned around with the others:
  // "/games/a" ends up as "\games\a\" for scripts.
  if (s.empty() || s.back() != '/') s.push_back('/');
  // Scripts see folders as the engine's own paths: "\" separators, a
  // trailing "\" (0x2F is never a CP932 trail byte).
  std::string cp = Utf8ToCp932(s);
  for (char& c : cp)
    if (c == '/') c = '\\';
  return cp;
}

// ---- memory status ----

struct MemInfo {
  uint64_t total = 0, available = 0;
};
// Takes a new snapshot on each call. If the file cannot be opened, both figures stay 0.
MemInfo ReadMemInfo() {
  MemInfo m;
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    // The file gives these figures in units of 1024 bytes.
    if (key == "MemTotal:") m.total = value * 1024;
    else if (key == "MemAvailable:") m.available = value * 1024;
  }
  return m;
}
// Saturates instead of wrapping: 8 GiB reads as 4294967295, not as 0.
int64_t Clamp32(uint64_t v) { return static_cast<int64_t>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v); }

// The weekday sits at index 3, between day and hour, so the hour is index 4.
int64_t TimeField(const DateTimeFields& t, int64_t i) {
  switch (i) {
    case 0: return t.year;
    case 1: return t.month;
    case 2: return t.day;
    case 3: return t.day_of_week;
    case 4: return t.hour;
    case 5: return t.minute;
    case 6: return t.second;
    case 7: return t.millisecond;
    default: return 0;
  }
}

int64_t InnermostLoopCounter() {
  ScriptTask* task = CurrentTask();
  // loop_depth is a count, so kStackDepth itself is valid and the innermost entry is at loop_depth
  // - 1. CurrentCall, in contrast, uses call_depth directly as an index.
  if (!task || task->loop_depth <= 0 || task->loop_depth > kStackDepth) return 0;
  const LoopEntry* loop = task->loops[task->loop_depth - 1];
  return loop ? loop->counter : 0;
}

// Returns -1 so that an assigner can report and fail in a single return statement;
// ReportIndirectType works the same way.
int ReportNotAssignable() {
  ReportScriptError(kErrNotAssignable, 1);
  return -1;
}

int ReportIndirectType() {
  ReportScriptError(kErrIndirectType, 1);
  return -1;
}

// Integer operators 0..8 on a value; division and remainder by 0 (and the
// one overflowing quotient) leave it unchanged.
int64_t ApplyIntOp(uint8_t op, int64_t cur, int64_t v) {
  // Sums, differences and products are formed unsigned, where overflow wraps; signed overflow
  // would be undefined behaviour.
  const uint64_t a = static_cast<uint64_t>(cur), b = static_cast<uint64_t>(v);
  switch (op) {
    case kOpSet: return v;
    case kOpAdd: return static_cast<int64_t>(a + b);
    case kOpSub: return static_cast<int64_t>(a - b);
    case kOpMul: return static_cast<int64_t>(a * b);
    // Dividing the smallest 64-bit value by -1 overflows, so -1 is handled by unsigned negation: 7
    // becomes -7, and the smallest value stays itself. The remainder by -1 is 0 for the same
    // reason.
    case kOpDiv: return v == 0 ? cur : (v == -1 ? static_cast<int64_t>(0 - a) : cur / v);
    case kOpMod: return v == 0 ? cur : (v == -1 ? 0 : cur % v);
    case kOpAnd: return cur & v;
    case kOpOr: return cur | v;
    case kOpXor: return cur ^ v;
    default: return cur;
  }
}

// Remainder and the bit operators have no case for doubles and leave the value unchanged.
double ApplyDoubleOp(uint8_t op, double cur, double v) {
  switch (op) {
    case kOpSet: return v;
    case kOpAdd: return cur + v;
    case kOpSub: return cur - v;
    case kOpMul: return cur * v;
    case kOpDiv: return cur / v;  // dividing by 0.0 gives the IEEE result
    default: return cur;
  }
}

}  // namespace

// ---- state ----

SystemState& SystemVars() {
  // ResetSystemState assigns into this same object, so references obtained earlier stay valid and
  // see the new values.
  static SystemState state;
  return state;
}

// read and assign are tested separately, so install both together: with only one present, scripts
// would write one copy of the text and read another.
static MessageTextHooks g_message_hooks;

void SetMessageTextHooks(const MessageTextHooks& hooks) { g_message_hooks = hooks; }

void SetInputHooks(const InputHooks& hooks) {
  InputHooks& h = Input();
  // A null entry falls back to the default, not to the hook installed before, so passing an empty
  // InputHooks brings back the whole default table.
  h.hold_counter = hooks.hold_counter ? hooks.hold_counter : kDefaultInputHooks.hold_counter;
  h.state = hooks.state ? hooks.state : kDefaultInputHooks.state;
  h.press_count = hooks.press_count ? hooks.press_count : kDefaultInputHooks.press_count;
  h.set_hold_counter = hooks.set_hold_counter ? hooks.set_hold_counter : kDefaultInputHooks.set_hold_counter;
  h.set_press_count = hooks.set_press_count ? hooks.set_press_count : kDefaultInputHooks.set_press_count;
}

void SetInputCounter(int32_t input, int64_t value) {
  if (!ValidInput(input)) return;
  InputHooks& h = Input();
  int64_t counter;
  // For an input that is up, -5 is stored as -5 and 3 as 0; for one that is down, 3 is stored as 3
  // and -5 as 0.
  if (h.state(input) == 0) counter = value < 0 ? value : 0;
  else counter = value > 0 ? value : 0;
  h.set_hold_counter(input, counter);
}

DateTimeFields LocalTimeNow() {
  if (g_time_source) return g_time_source();
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  DateTimeFields f;
  // If the conversion fails, the date and time fields stay 0 and only the milliseconds are filled
  // in.
  if (const std::tm* tm = std::localtime(&t)) {
    // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    f.year = tm->tm_year + 1900;
    f.month = tm->tm_mon + 1;
    f.day = tm->tm_mday;
    f.day_of_week = tm->tm_wday;
    f.hour = tm->tm_hour;
    f.minute = tm->tm_min;
    f.second = tm->tm_sec;
  }
  // Taken from the same clock reading as the seconds, so both parts describe one moment.
  f.millisecond = static_cast<int32_t>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  return f;
}

void SetLocalTimeSource(DateTimeFields (*source)()) { g_time_source = source; }

void CaptureStartUpState() {
  SystemState& s = SystemVars();
  s.start_time = LocalTimeNow();
  const platform::DisplayInfo d = platform::Get().Display();
  s.screen_bits = d.bits_per_pixel;
  s.screen_width = d.width;
  s.screen_height = d.height;
  s.game_folder = NativeFolderAsCp932(files::GameFolder());
  // The game folder must be filled in first. Once copied, these two are no longer empty, so a
  // later call refreshes game_folder but leaves them as they are.
  if (s.data_folder.empty()) s.data_folder = s.game_folder;
  if (s.save_folder.empty()) s.save_folder = s.game_folder;
  s.appdata_folder = NativeFolderAsCp932(platform::SpecialFolder(platform::Folder::kData));
  s.documents_folder = NativeFolderAsCp932(platform::SpecialFolder(platform::Folder::kDocuments));
}

void ResetSystemState() {
  SystemVars() = SystemState{};
  Input() = kDefaultInputHooks;
  // Going back to the default hooks exposes this table again, so counters left in it have to be
  // cleared too.
  Fallback() = FallbackInput{};
  g_time_source = nullptr;
}

int64_t PhysicalMemoryBytes() { return Clamp32(ReadMemInfo().total); }
int64_t AvailableMemoryBytes() { return Clamp32(ReadMemInfo().available); }
// Works on the unclamped figures of one snapshot, so the ratio holds above 4 GiB. With total 1000
// and available 250 it gives 75; without a MemAvailable line it gives 100.
int64_t MemoryLoadPercent() {
  const MemInfo m = ReadMemInfo();
  if (m.total == 0) return 0;
  const uint64_t used = m.available < m.total ? m.total - m.available : 0;
  return static_cast<int64_t>(used * 100 / m.total);
}

// ---- readers ----

int64_t ReadSystemInt(int32_t number, int64_t e) {
  const SystemState& s = SystemVars();
  // Looked up once for the call-value variables; it can be null there too, so each of those cases
  // tests it.
  const CallFrame* call = (number >= 53 && number <= 66) ? CurrentCall() : nullptr;

  // Ranges first: keyboard inputs, joysticks, input numbers.
  if (number >= 147 && number <= 275) return HoldCounter(KeyTableEntry(number - 147));
  // The element picks the joystick and the number picks the direction: variable 278 with element 1
  // is joystick 1, left, input 384 + 36 + 2 = 422.
  if (number >= 276 && number <= 279) return HoldCounter(JoystickDirectionInput(e, number - 276));
  if (number == 280) return HoldCounter(JoystickButtonInput(e));
  if (number >= 281 && number <= 408) return PressCount(KeyTableEntry(number - 281));
  if (number >= 410 && number <= 413) return PressCount(JoystickDirectionInput(e, number - 410));
  if (number == 414) return PressCount(JoystickButtonInput(e));
  // From here to 547 the result is the input number itself, not its state; a script can use it as
  // the element of variable 144.
  if (number >= 415 && number <= 542) return KeyTableEntry(number - 415);
  if (number >= 543 && number <= 546) return JoystickDirectionInput(e, number - 543);
  if (number == 547) return JoystickButtonInput(e);

  switch (number) {
    case 0:
      // Elements 0 to 7 are the present time and 8 to 15 the start time, so 12 is the start hour.
      // The clock is read for each element, so successive reads can straddle a change of minute or
      // day.
      if (e >= 0 && e <= 7) return TimeField(LocalTimeNow(), e);
      if (e >= 8 && e <= 15) return TimeField(s.start_time, e - 8);
      return 0;
    case 1:
      if (e == 0) return platform::Get().TicksMs();
      if (e >= 1 && e <= 4) return PauseTimerElapsed(static_cast<int>(e));
      return 0;
    case 2: return s.os_version_code;
    case 3: return s.directx_version;
    case 4: return s.sound_on ? 1 : 0;
    case 5: return PhysicalMemoryBytes();
    case 6: return MemoryLoadPercent();
    case 7: return AvailableMemoryBytes();
    case 8: return 0;
    case 9: return s.folder_test_failed;
    case 11: return Executor().debug_mode;
    case 13: {
      // The program name is not counted. An empty list gives 0 rather than -1, and 11 entries give
      // 8, the last element that variable 12 can read.
      int64_t n = s.command_line.empty() ? 0 : static_cast<int64_t>(s.command_line.size()) - 1;
      return n > 8 ? 8 : n;
    }
    case 15: return s.dropped_file_count;
    case 48: return InnermostLoopCounter();
    case 49: return 999;
    case 50: {
      Referenced r = Resolve(e, true);
      if (!r.rec) return 0;
      // Reading converts a double by truncation, while the assignment to 50 accepts integer
      // targets only.
      if (r.rec->type == kVarInt) return ReadIntElement(r.number, r.element);
      if (r.rec->type == kVarDouble) return TruncateToInt64(ReadDoubleElement(r.number, r.element));
      return 0;
    }
    case 53: {
      if (!call) return 0;
      int i = ValueIndex(call->param_counts[0], e);
      return i < 0 ? 0 : call->param_int[i];
    }
    case 56:
      // True when value e was given in at least one group: 0 integers, 1 doubles, 2 texts.
      // Variables 57 to 59, and 64 to 66 for returned values, ask a single group.
      return call && (Given(call->param_counts[0], e) || Given(call->param_counts[1], e) ||
                      Given(call->param_counts[2], e));
    case 57: case 58: case 59:
      return call && Given(call->param_counts[number - 57], e);
    case 60: {
      if (!call) return 0;
      int i = ValueIndex(call->ret_counts[0], e);
      return i < 0 ? 0 : call->ret_int[i];
    }
    case 63:
      return call && (Given(call->ret_counts[0], e) || Given(call->ret_counts[1], e) ||
                      Given(call->ret_counts[2], e));
    case 64: case 65: case 66:
      return call && Given(call->ret_counts[number - 64], e);
    case 67: {
      const ScriptTask* task = CurrentTask();
      int i = TaskArgIndex(e);
      return (task && i >= 0) ? task->arg_int[i] : 0;
    }
    case 70: {
      // Only the type is wanted, so the evaluator's last reference is left untouched.
      Referenced r = Resolve(e, false);
      if (!r.rec) return 0;
      return (r.rec->type >= kVarInt && r.rec->type <= kVarText) ? r.rec->type : 0;
    }
    case 108: return 555;
    case 109: return s.frame_count;
    case 110: return static_cast<int64_t>(Executor().pass_count);
    case 111: return PauseTimerElapsed(1);
    case 112: return s.save_folder_mode;
    case 113: return s.renderer_in_use;
    case 114: return s.screen_bits;
    case 115: return s.screen_width;
    case 116: return s.screen_height;
    case 117: return s.maximize_notice;
    case 118: return s.minimize_notice;
    case 119: return s.close_notice;
    case 120: return s.fullscreen_request;
    case 121: return s.user_value_10;
    case 124: return TotalsKeptNumber();
    case 126: return Executor().root ? Executor().root->child_count : 0;
    case 132: return s.last_menu_command;
    // 133 and 134 both read entry 0; 135 to 137 read entries 1 to 3. The y variables from 138
    // follow the same pattern.
    case 133: case 134: return s.cursor_x[0];
    case 135: case 136: case 137: return s.cursor_x[number - 134];
    case 138: case 139: return s.cursor_y[0];
    case 140: case 141: case 142: return s.cursor_y[number - 139];
    case 143: return 0;
    case 144: return e >= 1 ? HoldCounter(e) : 0;
    case 145: return s.last_key;
    case 146: return s.last_mouse_button;
    default: return 0;
  }
}

double ReadSystemDouble(int32_t number, int64_t e) {
  switch (number) {
    case 10: return 3.141592653589793;
    case 51: {
      Referenced r = Resolve(e, true);
      if (!r.rec) return 0.0;
      if (r.rec->type == kVarDouble) return ReadDoubleElement(r.number, r.element);
      if (r.rec->type == kVarInt) return static_cast<double>(ReadIntElement(r.number, r.element));
      return 0.0;
    }
    case 54: case 61: {
      const CallFrame* call = CurrentCall();
      if (!call) return 0.0;
      // 54 reads received parameters and 61 returned values, both from group 1 and under the same
      // position rules.
      const bool param = number == 54;
      int i = ValueIndex(param ? call->param_counts[1] : call->ret_counts[1], e);
      if (i < 0) return 0.0;
      return param ? call->param_double[i] : call->ret_double[i];
    }
    case 68: {
      const ScriptTask* task = CurrentTask();
      int i = TaskArgIndex(e);
      return (task && i >= 0) ? task->arg_double[i] : 0.0;
    }
    default: return 0.0;
  }
}

int ReadSystemText(int32_t number, int64_t e, char* dest) {
  const SystemState& s = SystemVars();
  // Texts go out through this helper, which terminates dest and limits the result to 4095 bytes.
  auto put = [dest](std::string_view t) { return CopyText(t, dest, kSystemTextSize); };
  switch (number) {
    case 12:
      if (e >= 0 && e <= 8 && static_cast<size_t>(e) < s.command_line.size()) return put(s.command_line[e]);
      return put("");
    case 14: {
      // Names beyond the list never exist, whatever count a script assigned.
      std::lock_guard<std::recursive_mutex> lock(EngineLock());
      // With a count of 5 but two names in the list, element 2 is already refused. The lock covers
      // both the size check and the copy.
      const int64_t available = std::min<int64_t>(s.dropped_file_count, static_cast<int64_t>(s.dropped_files.size()));
      if (e < 0 || e >= available) {
        dest[0] = '\0';
        ReportScriptError(kErrDroppedFileOutside, 1);
        return -1;
      }
      return put(s.dropped_files[e]);
    }
    case 52: {
      Referenced r = Resolve(e, true);
      if (!r.rec || r.rec->type != kVarText) return put("");
      const char* text = ReadTextElement(r.number, r.element);
      return put(text ? std::string_view(text, TextElementLength(r.number, r.element)) : std::string_view{});
    }
    case 55: case 62: {
      const CallFrame* call = CurrentCall();
      if (!call) return put("");
      const bool param = number == 55;
      int i = ValueIndex(param ? call->param_counts[2] : call->ret_counts[2], e);
      if (i < 0) return put("");
      return put(param ? call->param_text[i] : call->ret_text[i]);
    }
    case 69: {
      const ScriptTask* task = CurrentTask();
      int i = TaskArgIndex(e);
      return put((task && i >= 0) ? std::string_view(task->arg_text[i]) : std::string_view{});
    }
    case 103: return put(s.game_folder);
    case 104: return put(s.data_folder);
    case 105: return put(s.save_folder);
    case 106: return put(s.appdata_folder);
    case 107: return put(s.documents_folder);
    case 122:
    case 123:
      // The view is copied before this returns, so the hook's text need not outlive the call.
      if (g_message_hooks.read) return put(g_message_hooks.read(number));
      return put(number == 122 ? s.message_text : s.message_class);
    case 125: {
      const ObjectNode* node = CurrentTaskNode();
      return put(node ? std::string_view(node->name) : std::string_view{});
    }
    case 127: {
      // Only the low 8 bits count, so 65 and 321 both give "A". A zero byte gives empty text.
      const char c = static_cast<char>(e & 0xFF);
      return put(c ? std::string_view(&c, 1) : std::string_view{});
    }
    case 128: return put(s.base_layer_name);
    case 129: return put(s.sound_root_name);
    case 130: return put("");
    case 131: return put(s.menu_root_name);
    default: return put("");
  }
}

// ---- assignments ----

int AssignSystemInt(int32_t number, int64_t e, uint8_t op, int64_t value) {
  // The input ranges mirror those of ReadSystemInt, except that 415 to 547 are refused: they are
  // input numbers, not state.
  SystemState& s = SystemVars();
  if (number >= 147 && number <= 275) {
    SetInputCounter(KeyTableEntry(number - 147), value);
    return 0;
  }
  if (number >= 276 && number <= 279) {
    SetInputCounter(JoystickDirectionInput(e, number - 276), value);
    return 0;
  }
  if (number == 280) {
    SetInputCounter(JoystickButtonInput(e), value);
    return 0;
  }
  if (number >= 281 && number <= 408) {
    SetPressCount(KeyTableEntry(number - 281), value);
    return 0;
  }
  if (number >= 410 && number <= 413) {
    SetPressCount(JoystickDirectionInput(e, number - 410), value);
    return 0;
  }
  if (number == 414) {
    SetPressCount(JoystickButtonInput(e), value);
    return 0;
  }
  switch (number) {
    case 15: {
      std::lock_guard<std::recursive_mutex> lock(EngineLock());
      // Stored modulo 2^32, so -1 becomes 4294967295. Setting 0 hides the names from variable 14
      // without clearing the list.
      s.dropped_file_count = static_cast<uint32_t>(value);
      return 0;
    }
    case 50: {
      Referenced r = Resolve(e, false);
      if (!r.rec || r.rec->type != kVarInt) return ReportIndirectType();
      CompoundAssignInt(op, r.number, r.element, value);
      return 0;
    }
    case 53: {
      CallFrame* call = CurrentCall();
      if (!call) return 0;
      int i = ValueIndex(call->param_counts[0], e);
      // A position outside the received parameters is ignored without a report. Adding 5 to a
      // parameter holding 10 leaves 15.
      if (i >= 0) call->param_int[i] = ApplyIntOp(op, call->param_int[i], value);
      return 0;
    }
    // The notices keep the low 8 bits only, so assigning 256 stores 0.
    case 117: s.maximize_notice = static_cast<uint8_t>(value); return 0;
    case 118: s.minimize_notice = static_cast<uint8_t>(value); return 0;
    case 119: s.close_notice = static_cast<uint8_t>(value); return 0;
    case 120: s.fullscreen_request = static_cast<uint8_t>(value); return 0;
    case 132: s.last_menu_command = value; return 0;
    case 144:
      // The range is tested on the 64-bit element before the cast; element 0 is ignored here just
      // as it reads 0.
      if (e >= 1 && e < kInputCount) SetInputCounter(static_cast<int32_t>(e), value);
      return 0;
    case 145: s.last_key = static_cast<int32_t>(value); return 0;
    case 146: s.last_mouse_button = static_cast<int32_t>(value); return 0;
    default: return ReportNotAssignable();
  }
}

int AssignSystemDouble(int32_t number, int64_t e, uint8_t op, double value) {
  switch (number) {
    case 51: {
      Referenced r = Resolve(e, false);
      if (!r.rec || r.rec->type != kVarDouble) return ReportIndirectType();
      // The value is stored as it comes, whatever op is; only the call parameter below applies the
      // operator.
      StoreNumberElement(r.number, r.element, value);
      return 0;
    }
    case 54: {
      CallFrame* call = CurrentCall();
      if (!call) return 0;
      int i = ValueIndex(call->param_counts[1], e);
      if (i >= 0) call->param_double[i] = ApplyDoubleOp(op, call->param_double[i], value);
      return 0;
    }
    default: return 0;  // doubles without an assignment stay as they are
  }
}

int AssignSystemText(int32_t number, int64_t e, const char* text, size_t length) {
  SystemState& s = SystemVars();
  // A null pointer counts as empty text, and its length is then ignored.
  const std::string_view t(text ? text : "", text ? length : 0);
  switch (number) {
    case 52: {
      Referenced r = Resolve(e, false);
      if (!r.rec || r.rec->type != kVarText) return ReportIndirectType();
      StoreTextBytes(r.number, r.element, t.data(), t.size());
      return 0;
    }
    case 122:
    case 123:
      if (g_message_hooks.assign) {
        // The cut text is a temporary that lasts only for this call, so the hook must copy what it
        // wants to keep. It gets the same 8191-byte limit as the texts in SystemState.
        g_message_hooks.assign(number, CutText(t, kMessageTextSize - 1));
        return 0;
      }
      (number == 122 ? s.message_text : s.message_class) = CutText(t, kMessageTextSize - 1);
      return 0;
    case 128: s.base_layer_name = CutText(t, kRootNameSize - 1); return 0;
    case 131: s.menu_root_name = CutText(t, kRootNameSize - 1); return 0;
    default: return ReportNotAssignable();
  }
}

}  // namespace kavro::vm
