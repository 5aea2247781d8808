// Argument fetch with range checks, and the undefined-command handler.
#include "vm/command_contract.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/engine_state.h"
#include "common/report.h"
#include "error_ids.h"
#include "vm/engine_tables.h"
#include "vm/evaluator.h"
#include "vm/executor.h"
#include "vm/script_loader.h"

namespace kavro::vm {
namespace {

// Turns the compiled arguments of the command being executed into one shared record that the
// handlers then read. The fetch walks the arguments in order, evaluates them by kind, copies the
// evaluator's last variable reference and checks numbers against their range code. It stops with
// -1 at the first failure, which has already been reported, so a handler must leave the record
// alone unless it got 0. ApplyAssignOp stands apart and combines a fetched number with a current
// value.
constexpr int32_t kErrRangeBetween = err::kErrValueOutOfRange;
constexpr int32_t kErrRangeAtLeast = err::kErrValueBelowMinimum;
constexpr int32_t kErrColourOrMinusOne = err::kErrColourOrNoneInvalid;
constexpr int32_t kErrColour = err::kErrColourInvalid;
constexpr int32_t kErrAboveMax = err::kErrValueAboveMaximum;
constexpr int32_t kErrNegative = err::kErrValueNegative;

struct Bounds { int32_t lo, hi; };
// Range codes 3..23.
constexpr Bounds kBounds[21] = {
    {0, 1},   {0, 2},    {0, 3},    {1, 3},    {0, 4},    {0, 8},    {1, 8},
    {0, 15},  {0, 18},   {0, 256},  {1, 256},  {0, 512},  {0, 1024}, {1, 1024},
    {128, 1024}, {0, 2048}, {1, 2048}, {0, 8192}, {1, 8192}, {16, 8192}, {128, 8192},
};

// Indexed by argument number, allocated when that number first holds a string, then kept. A text
// pointer therefore stays usable after the fetch, but a later fetch with a string at the same
// number overwrites its contents.
std::unique_ptr<char[]> g_text_buffers[kMaxCommandArgs + 1];

// Low 32 bits within [lo, hi], compared as an unsigned offset from lo.
bool Within32(int64_t value, int32_t lo, int32_t hi) {
  uint32_t v = static_cast<uint32_t>(value);
  // The subtraction wraps, so one comparison tests both ends. With lo -1 and hi 0xFFFFFF the span
  // is 0x1000000: -1 gives offset 0 and passes, -2 gives 0xFFFFFFFF and fails.
  return v - static_cast<uint32_t>(lo) <= static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
}

int FetchArgs(int code, bool plain_strings) {
  CommandArgs& a = g_command_args;
  // Clearing the slots is what makes a parameter count as not given; argument entries of an
  // earlier command may remain, but no slot leads to them.
  std::memset(a.slot, 0, sizeof a.slot);
  a.count = 0;
  const ScriptTask* task = CurrentTask();
  int32_t idx = CurrentCommandIndex();
  // Without a bound script or a valid command index the result is 0 with no arguments, not an
  // error.
  if (!task || !task->bound || idx < 0 || idx >= task->bound->command_count) return 0;
  const LoadedScript* s = task->bound;
  const CompiledCommand& cc = s->commands[idx];
  const CompiledArg* args = s->args.data() + cc.first_arg;
  a.count = cc.arg_count;
  for (int i = 1; i <= a.count; ++i) {
    const CompiledArg& ca = args[i - 1];
    FetchedArg& f = a.arg[i];
    f.src = &ca;
    // If a parameter occurs twice, both are evaluated and the later one takes the slot.
    a.slot[ca.param] = static_cast<uint8_t>(i);
    // Raw arguments stay unevaluated; FillValues, for one, passes their bytes to EvaluateDouble
    // later.
    if (ca.kind == kKindRaw) continue;
    if (!ca.expr) {  // the stream does not lie inside the data section
      char name[32];
      std::snprintf(name, sizeof name, "kvbin\\kvt%05d.kbn", task->script);
      ReportScriptError(kErrDamagedScript, 1, name);
      return -1;
    }
    if (ca.kind == kKindString) {
      if (!g_text_buffers[i]) g_text_buffers[i] = std::make_unique<char[]>(kArgTextSize);
      f.text = g_text_buffers[i].get();
      f.text[0] = 0;
      f.text_length = plain_strings ? EvaluatePlainText(f.text, ca.expr, ca.length)
                                    : EvaluateText(ca.selector, f.text, ca.expr, ca.length);
      f.value = 0;
    } else {
      f.value = EvaluateInt(ca.selector, ca.expr, ca.length);
    }
    // Copied at once, because the next evaluation may replace the evaluator's single last
    // reference.
    const VariableRef& r = LastVariableRef;
    f.ref.number = static_cast<int32_t>(r.number);
    f.ref.element = r.element;
    f.ref.kind = r.kind;
    f.ref.whole = r.whole;
    if (StopRequested.load(std::memory_order_relaxed)) return -1;  // a reported evaluation failure
    if (ca.kind == kKindNumber && ca.range != 0 && CheckRange(code, ca.param, ca.range, f.value) != 0) return -1;
  }
  return 0;
}

}  // namespace

constinit CommandArgs g_command_args;

int FetchCommandArgs(int code) { return FetchArgs(code, false); }
int FetchGosubArgs(int code) { return FetchArgs(code, true); }

int CheckRange(int code, int param, uint8_t range, int64_t value) {
  const char* cmd = CommandName(code);
  const char* name = ParamName(code, param);
  long long v = static_cast<long long>(value);
  switch (range) {
    case 0:
      return 0;
    case 1:
    case 2:
      if (value >= range - 1) return 0;
      ReportScriptError(kErrRangeAtLeast, 1, cmd, name, v, range - 1);
      return -1;
    case 24:
      if (Within32(value, -1, 0xFFFFFF)) return 0;
      ReportScriptError(kErrColourOrMinusOne, 1, cmd, name, v);
      return -1;
    case 25:
      if (Within32(value, 0, 0xFFFFFF)) return 0;
      ReportScriptError(kErrColour, 1, cmd, name, v);
      return -1;
    case 26:
    case 27: {
      int32_t w = 0, h = 0;
      if (Hooks().main_window_size) Hooks().main_window_size(&w, &h);
      // Positions count from 0, so a width of 640 allows 0..639.
      int32_t hi = (range == 26 ? w : h) - 1;
      // An unknown window size (no window yet) checks nothing.
      if (hi < 0 || Within32(value, 0, hi)) return 0;
      ReportScriptError(kErrRangeBetween, 1, cmd, name, v, 0, hi);
      return -1;
    }
    case 28:
      if (value < 0) {
        ReportScriptError(kErrNegative, 1, cmd, name, v);
        return -1;
      }
      if (value > 3) {
        ReportScriptError(kErrAboveMax, 1, cmd, name, v, 3);
        return -1;
      }
      return 0;
    default:
      if (range >= 3 && range <= 23) {
        // Code 3 is entry 0; code 12 reads entry 9 and so allows 0..256.
        const Bounds b = kBounds[range - 3];
        if (Within32(value, b.lo, b.hi)) return 0;
        ReportScriptError(kErrRangeBetween, 1, cmd, name, v, b.lo, b.hi);
        return -1;
      }
      return 0;  // codes the catalogue does not define check nothing
  }
}

int64_t ApplyAssignOp(uint8_t op, int64_t current, int64_t value) {
  // Unsigned arithmetic makes overflow wrap, where signed overflow would be undefined.
  uint64_t c = static_cast<uint64_t>(current), v = static_cast<uint64_t>(value);
  switch (op) {
    case kOpAdd: return static_cast<int64_t>(c + v);
    case kOpSub: return static_cast<int64_t>(c - v);
    case kOpMul: return static_cast<int64_t>(c * v);
    case kOpDiv:
      if (value == 0) return current;
      // This quotient does not fit in 64 bits and the division would be undefined, so the current
      // value stays.
      if (current == INT64_MIN && value == -1) return current;
      return current / value;
    default: return value;
  }
}

int8_t Cmd_UNDEFINED() {
  ReportError(kErrUndefinedCommand, 1);
  return -1;
}

}  // namespace kavro::vm
