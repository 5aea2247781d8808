// Jumps, subroutine calls, conditional blocks, counted loops, waits and tasks.
#include "vm/control_flow.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_state.h"
#include "common/cp932.h"
#include "common/report.h"
#include "command_ids.h"
#include "platform/platform.h"
#include "vm/command_contract.h"
#include "vm/engine_tables.h"
#include "vm/evaluator.h"
#include "vm/executor.h"
#include "vm/script_loader.h"
#include "vm/variables.h"

namespace kavro::vm {
namespace {

// Moves a task through its script by jumps, calls, blocks and loops, and starts, ends and queries
// tasks. The position already points at the next command when a handler runs, so a handler
// branches by overwriting it and goes on by leaving it. Open blocks, loops and calls sit in
// per-task stacks indexed by depth; a block entry remembers the loop depth and a loop entry the
// block depth, so that leaving one also drops what was opened inside it. Many jump targets are
// stored in the length field of compiled records, which then is no expression length.
constexpr int32_t kErrTextIntoNumber = err::kErrVariableTypeMismatch;

// Stack entries are allocated on first use; a jump may set a depth whose
// entries were never opened, so every access goes through these.
BlockEntry* BlockAt(ScriptTask* t, int i) {
  // An entry stays allocated when the depth falls and is reused with its old contents, so an
  // opener has to write the fields that later commands rely on.
  if (!t->blocks[i]) t->blocks[i] = new BlockEntry();
  return t->blocks[i];
}
LoopEntry* LoopAt(ScriptTask* t, int i) {
  if (!t->loops[i]) t->loops[i] = new LoopEntry();
  return t->loops[i];
}
CallFrame* CallAt(ScriptTask* t, int i) {
  if (!t->calls[i]) t->calls[i] = new CallFrame();
  return t->calls[i];
}

// Needs a bound script and a valid command index; neither is checked here.
const CompiledCommand& Current(const ScriptTask* t) { return t->bound->commands[CurrentCommandIndex()]; }
const CompiledArg* CurrentRecords(const ScriptTask* t) { return t->bound->args.data() + Current(t).first_arg; }

int8_t Damaged(const ScriptTask* t) {
  char name[32];
  std::snprintf(name, sizeof name, "kvbin\\kvt%05d.kbn", t->script);
  ReportScriptError(kErrDamagedScript, 1, name);
  return -1;
}

int8_t TooDeep(int code) {
  ReportScriptError(kErrNestingTooDeep, 1, CommandName(code), CommandName(code), 64);
  return -1;
}

// The message names the command that failed and the opener it found no open level for.
int8_t NoOpen(int code_named, int opener) {
  ReportScriptError(kErrNoOpenBlock, 1, CommandName(code_named), CommandName(code_named), CommandName(opener));
  return -1;
}

// Integer value of a compiled record evaluated with its own selector.
bool EvalRecord(const ScriptTask* t, const CompiledArg& a, int64_t* out) {
  // A null expression means the record's bytes lie outside the data section, so it is reported
  // before the evaluator could read through it.
  if (!a.expr) {
    Damaged(t);
    return false;
  }
  *out = EvaluateInt(a.selector, a.expr, a.length);
  // The evaluator signals failure through the stop flag, not its result, so callers must test this
  // return value before using the number.
  return !StopRequested.load(std::memory_order_relaxed);
}

// Continues at a label: sets the depths (relative to the running
// subroutine's start) and the position, binding another script if needed.
int8_t JumpToLabel(ScriptTask* t, int label) {
  const LabelRecord* l = Label(label);
  if (!l) {
    ReportScriptError(kErrLabelNotFound, 1, "");
    return -1;
  }
  int blocks = l->block_depth, loops = l->loop_depth;
  // A label's depths count from the start of its subroutine, while the stacks count from the start
  // of the task. The calling frame saved the depths at the call, so with 2 blocks open there and a
  // label at block depth 1 the new depth is 3.
  if (t->call_depth > 0) {
    const CallFrame* f = CallAt(t, t->call_depth - 1);
    blocks += f->saved_block_depth;
    loops += f->saved_loop_depth;
  }
  // Both limits are tested before anything is stored, so a refused jump leaves the depths and the
  // position as they were.
  if (blocks >= kStackDepth) return TooDeep(cmd::BLOCK_BEGIN);
  if (loops >= kStackDepth) return TooDeep(cmd::LOOP_BEGIN);
  t->block_depth = static_cast<int8_t>(blocks);
  t->loop_depth = static_cast<int8_t>(loops);
  t->position = l->command;
  // A label in the script already bound needs no binding, just the new position.
  if (l->script != t->script || !t->bound) return BindScript(t, l->script) == 0 ? 0 : -1;
  return 0;
}

// Fills one group of call values (parameters or return values) from the
// fetched arguments: integer i from first_int + i - 1, double i from the raw
// parameter first_double + i - 1, text i from first_text + i - 1.
void FillValues(const ValueCounts& n, int first_int, int first_double, int first_text, int64_t* ints,
                double* doubles, std::string* texts, CallValues* counts) {
  counts[0].count = static_cast<uint8_t>(n.ints);
  counts[1].count = static_cast<uint8_t>(n.doubles);
  counts[2].count = static_cast<uint8_t>(n.texts);
  // A parameter that was not given stores 0 and a false flag, which lets the receiver tell it from
  // a 0 that was passed.
  for (int i = 0; i < n.ints; ++i) {
    const FetchedArg* a = Arg(first_int + i);
    ints[i] = a ? a->value : 0;
    counts[0].given[i] = a != nullptr;
  }
  for (int i = 0; i < n.doubles; ++i) {
    RawExpr r = ArgRaw(first_double + i);
    bool given = ArgGiven(first_double + i);
    // Doubles are evaluated here from the raw bytes, after the fetch and its stop checks. An
    // evaluation failure is therefore still unseen on return, and the callers test the stop flag
    // themselves.
    doubles[i] = (given && r.bytes) ? EvaluateDouble(r.selector, r.bytes, r.length) : 0.0;
    counts[1].given[i] = given;
  }
  for (int i = 0; i < n.texts; ++i) {
    bool given = ArgGiven(first_text + i);
    texts[i].assign(given ? ArgText(first_text + i) : "");
    counts[2].given[i] = given;
  }
}

// Resolves a task name like a layer path, relative to the root: a leading
// ":/", "/" or ":" is dropped, "." components vanish, ".." goes up one level
// (not above the root), a space in a component is refused (100242).
// CP932 pairs are stepped over whole. Returns false after a report.
bool ResolveTaskPath(const std::string& text, std::string* out) {
  std::string_view rest = text;
  if (rest.starts_with(":/")) rest.remove_prefix(2);
  else if (!rest.empty() && (rest[0] == '/' || rest[0] == ':')) rest.remove_prefix(1);
  std::vector<std::string> levels;
  std::string level;
  // Closes the component collected so far. Empty components vanish like ".", so "/a//b/../c" gives
  // the levels a and c, joined as "a/c".
  auto close_level = [&]() {
    if (level == "..") {
      if (!levels.empty()) levels.pop_back();
    } else if (!level.empty() && level != ".") {
      levels.push_back(level);
    }
    level.clear();
  };
  for (size_t i = 0; i < rest.size();) {
    size_t n = Cp932CharLength(rest, i);
    if (n == 1 && rest[i] == '/') {
      close_level();
    } else if (n == 1 && rest[i] == ' ') {
      ReportScriptError(err::kErrNameHasSpace, 1);
      return false;
    } else {
      level.append(rest.substr(i, n));
    }
    i += n;
  }
  // The last component has no slash after it to close it, so it is closed here.
  close_level();
  out->clear();
  for (const std::string& l : levels) {
    if (!out->empty()) out->push_back('/');
    out->append(l);
  }
  return true;
}

// The task path of a name parameter: "" when not given or empty. `shown` is
// the text as written (for messages). Returns false after a report.
bool TaskPath(int code, int param, std::string* path, std::string* shown) {
  path->clear();
  shown->clear();
  if (!ArgGiven(param) || ArgTextLength(param) == 0) return true;
  shown->assign(ArgText(param));
  if (!ResolveTaskPath(*shown, path)) return false;
  // Tested on the text as written, because resolving drops the final slash: "a/" has already
  // become "a" in the path.
  if (shown->back() == '/') {
    ReportScriptError(kErrTaskPathEndsInSlash, 1, CommandName(code), shown->c_str());
    return false;
  }
  return true;
}

// Stores into the element a fetched output parameter refers to.
int StoreNumber(const ArgVarRef& r, int64_t v) { return StoreIntElement(static_cast<uint32_t>(r.number), r.element, v); }
int StoreText(const ArgVarRef& r, const char* s) { return StoreTextElement(static_cast<uint32_t>(r.number), r.element, s); }
// An unknown variable number counts as not text.
bool IsTextVariable(const ArgVarRef& r) {
  const VariableRecord* v = FindVariable(static_cast<uint32_t>(r.number));
  return v && v->type == kVarText;
}

}  // namespace

// Reads its compiled record directly instead of fetching arguments, since the record may hold a
// resolved label number in place of an expression length.
int8_t Cmd_GOTO() {
  ScriptTask* t = CurrentTask();
  const CompiledCommand& c = Current(t);
  if (c.arg_count == 0) {
    ReportScriptError(kErrLabelNotFound, 1, "");
    return -1;
  }
  const CompiledArg& a = CurrentRecords(t)[0];
  int label;
  // The length has two meanings: from the mark upwards its low bits are the label number, below
  // the mark it is the byte length of an expression that yields the label's name. The masking
  // relies on the mark being a power of two.
  if (a.length >= kResolvedLabelMark) {
    label = static_cast<int>(a.length & (kResolvedLabelMark - 1));
  } else {
    if (!a.expr) return Damaged(t);
    // Static, so the next jump by name overwrites it, and this handler must not run on two threads
    // at once.
    static char name[kStringBufferSize];
    name[0] = 0;
    uint32_t len = EvaluatePlainText(name, a.expr, a.length);
    if (StopRequested.load()) return -1;
    label = FindLabel(name, len);
    if (label < 0) {
      ReportScriptError(kErrLabelNotFound, 1, name);
      return -1;
    }
  }
  return JumpToLabel(t, label);
}

int8_t Cmd_GOSUB() {
  if (FetchGosubArgs(cmd::GOSUB) != 0) return -1;
  ScriptTask* t = CurrentTask();
  const CompiledCommand& c = Current(t);
  int d = t->call_depth;
  // A call uses two entries: d keeps where to return and d + 1 receives the parameters. Both
  // indexes must therefore lie inside the stack.
  if (d + 1 >= kStackDepth) return TooDeep(cmd::GOSUB);
  CallFrame* frame = CallAt(t, d + 1);
  ValueCounts n = DecodeValueCounts(c.value_counts);
  const CommandArgs& args = CurrentArgs();
  // A call with nothing but its label has no values to pass, so just the counts are refreshed.
  bool label_only = args.count == 1 && args.arg[1].src && args.arg[1].src->param == 0;
  if (!label_only) {
    FillValues(n, 1, 17, 33, frame->param_int, frame->param_double, frame->param_text, frame->param_counts);
    if (StopRequested.load()) return -1;
  } else {
    for (int g = 0; g < 3; ++g) frame->param_counts[g].count = static_cast<uint8_t>(g == 0 ? n.ints : g == 1 ? n.doubles : n.texts);
  }
  // The loader put the label number into the label record's selector and
  // operator bytes; 0 means it is looked up by name now.
  int label = 0;
  // The low byte is the selector and the high byte the operator: selector 5 with operator 1 is
  // label 5 + 256 = 261. Because these bytes are reused, the arguments are fetched with
  // FetchGosubArgs, which ignores the selector of strings.
  if (const FetchedArg* la = Arg(0)) label = la->src->selector | (la->src->op << 8);
  if (label == 0) {
    label = FindLabel(ArgText(0), ArgTextLength(0));
    if (label < 0) {
      ReportScriptError(kErrLabelNotFound, 1, ArgText(0));
      return -1;
    }
  }
  const LabelRecord* l = Label(label);
  if (!l) {
    ReportScriptError(kErrLabelNotFound, 1, ArgText(0));
    return -1;
  }
  CallFrame* ret = CallAt(t, d);
  // Written after the label was found, so a failed lookup changes neither the return data nor the
  // depth. The saved block and loop depths are the base that JumpToLabel adds inside the
  // subroutine.
  ret->return_command = CurrentCommandIndex() + 1;
  ret->return_script = t->script;
  ret->line = c.line;
  ret->saved_block_depth = static_cast<uint8_t>(t->block_depth);
  ret->saved_loop_depth = static_cast<uint8_t>(t->loop_depth);
  t->call_depth = static_cast<int8_t>(d + 1);
  t->position = l->command;
  if (l->script != t->script) return BindScript(t, l->script) == 0 ? 0 : -1;
  return 0;
}

int8_t Cmd_RETURN() {
  if (FetchCommandArgs(cmd::RETURN) != 0) return -1;
  ScriptTask* t = CurrentTask();
  const CompiledCommand& c = Current(t);
  int d = t->call_depth;
  // Outside a subroutine there is nowhere to return to: an ordinary task ends, a protected one
  // reports an error and stays. Both end the turn.
  if (d <= 0) {
    if (t->protect) {
      ReportScriptError(kErrNoOpenBlock, 1, CommandName(cmd::RETURN), CommandName(cmd::RETURN), CommandName(cmd::GOSUB));
    } else {
      EndTask(CurrentTaskNode());
    }
    return -1;
  }
  // Return values go into the caller's entry, the same one that holds the return position. After
  // the depth drops to d - 1 that entry is at the index of the current depth.
  CallFrame* f = CallAt(t, d - 1);
  ValueCounts n = DecodeValueCounts(c.value_counts);
  if (c.arg_count >= 1) {
    FillValues(n, 0, 16, 32, f->ret_int, f->ret_double, f->ret_text, f->ret_counts);
    if (StopRequested.load()) return -1;
  } else {
    f->ret_counts[0].count = static_cast<uint8_t>(n.ints);
    f->ret_counts[1].count = static_cast<uint8_t>(n.doubles);
    f->ret_counts[2].count = static_cast<uint8_t>(n.texts);
  }
  t->call_depth = static_cast<int8_t>(d - 1);
  t->position = f->return_command;
  // The subroutine may lie in another script, in which case the caller's script must be bound
  // again before its commands can run.
  if (f->return_script != t->script) return BindScript(t, f->return_script) == 0 ? 0 : -1;
  return 0;
}

int8_t Cmd_BLOCK_BEGIN() {
  ScriptTask* t = CurrentTask();
  const CompiledCommand& c = Current(t);
  // Three records are needed: the condition, the target of the next check and the target of the
  // end. The last two are command indexes held in the length field.
  if (c.arg_count < 3) return Damaged(t);
  const CompiledArg* r = CurrentRecords(t);
  int d = t->block_depth;
  BlockEntry* e = BlockAt(t, d);
  e->opening = CurrentCommandIndex();
  e->saved_loop_depth = static_cast<uint8_t>(t->loop_depth);
  e->end_target = static_cast<int32_t>(r[2].length);
  // The depth is raised after this test, so a refused block is not counted as open.
  if (d + 1 >= kStackDepth) return TooDeep(cmd::BLOCK_BEGIN);
  // The block counts as open before its condition is known and stays open when that is false,
  // because a following BLOCK_CHECK needs an open block to work on.
  t->block_depth = static_cast<int8_t>(d + 1);
  BlockAt(t, d + 1);
  int64_t cond;
  if (!EvalRecord(t, r[0], &cond)) return -1;
  // A next-check target of 0 means there is none. With 12 stored a false condition continues at
  // command 12, with 0 it continues at the end target.
  if (cond == 0) t->position = r[1].length ? static_cast<int32_t>(r[1].length) : e->end_target;
  return 0;
}

int8_t Cmd_BLOCK_CHECK() {
  ScriptTask* t = CurrentTask();
  if (t->block_depth <= 0) return NoOpen(cmd::BLOCK_CHECK, cmd::BLOCK_BEGIN);
  const CompiledCommand& c = Current(t);
  // Without a condition the branch is taken unconditionally.
  if (c.arg_count == 0) return 0;
  const CompiledArg* r = CurrentRecords(t);
  int64_t cond;
  if (!EvalRecord(t, r[0], &cond)) return -1;
  if (cond == 0) {
    uint32_t next = c.arg_count >= 2 ? r[1].length : 0;
    // The innermost open block is at depth - 1; its end target serves when no further check
    // follows.
    t->position = next ? static_cast<int32_t>(next) : BlockAt(t, t->block_depth - 1)->end_target;
  }
  return 0;
}

int8_t Cmd_BLOCK_EXIT() {
  ScriptTask* t = CurrentTask();
  if (t->block_depth <= 0) return NoOpen(cmd::BLOCK_CHECK, cmd::BLOCK_BEGIN);
  // The depth is left alone: the block is still open at its end target, and BLOCK_END is what
  // lowers the depth.
  t->position = BlockAt(t, t->block_depth - 1)->end_target;
  return 0;
}

namespace {
// BLOCK_LEAVE / BLOCK_REPEAT: n enclosing blocks (default 1).
int8_t LeaveOrRepeat(int code, bool repeat) {
  if (FetchCommandArgs(code) != 0) return -1;
  ScriptTask* t = CurrentTask();
  int64_t n = ArgGiven(0) ? ArgInt(0) : 1;
  // A count of 0 or less leaves nothing and execution goes on with the next command.
  if (n <= 0) return 0;
  // The target is the depth at which the chosen block is innermost. At depth 3 with n = 2 it is 2,
  // so entry 1 is used; n = 4 gives 0, which means too few blocks are open.
  int64_t target = t->block_depth - n + 1;
  if (target <= 0) return repeat ? NoOpen(cmd::NOP, cmd::BLOCK_BEGIN) : NoOpen(code, cmd::BLOCK_BEGIN);
  BlockEntry* e = BlockAt(t, static_cast<int>(target - 1));
  // Drops loops that were opened inside the block, which would otherwise stay on the stack after
  // the jump.
  t->loop_depth = static_cast<int8_t>(e->saved_loop_depth);
  if (repeat) {
    // Repeating goes back to the opening command, which opens the block again and tests its
    // condition afresh, so the depth must first fall below the block. Leaving keeps it open
    // instead, for BLOCK_END to close.
    t->block_depth = static_cast<int8_t>(target - 1);
    t->position = e->opening;
  } else {
    t->block_depth = static_cast<int8_t>(target);
    t->position = e->end_target;
  }
  return 0;
}

// LOOP_LEAVE / LOOP_NEXT: n enclosing loops (default 1).
int8_t LoopLeaveOrNext(int code, bool leave) {
  if (FetchCommandArgs(code) != 0) return -1;
  ScriptTask* t = CurrentTask();
  int64_t n = ArgGiven(0) ? ArgInt(0) : 1;
  if (n <= 0) return 0;
  // At loop depth 3 with n = 1 the target is 3 and entry 2, the innermost loop, is used; inner
  // loops are dropped when n is larger.
  int64_t target = t->loop_depth - n + 1;
  if (target <= 0) return NoOpen(code, cmd::LOOP_BEGIN);
  t->loop_depth = static_cast<int8_t>(target);
  LoopEntry* e = LoopAt(t, static_cast<int>(target - 1));
  t->block_depth = static_cast<int8_t>(e->saved_block_depth);
  t->position = e->end_target;
  // The chosen loop stays open in both cases and LOOP_END decides what follows. With counter and
  // count both 0 its test 0 >= 0 closes the loop, even one whose count was -1; LOOP_NEXT leaves
  // them, so the count goes on as usual.
  if (leave) e->counter = e->count = 0;
  return 0;
}
}  // namespace

int8_t Cmd_BLOCK_LEAVE() { return LeaveOrRepeat(cmd::BLOCK_LEAVE, false); }
int8_t Cmd_BLOCK_REPEAT() { return LeaveOrRepeat(cmd::BLOCK_REPEAT, true); }

int8_t Cmd_BLOCK_END() {
  ScriptTask* t = CurrentTask();
  if (t->block_depth <= 0) return NoOpen(cmd::BLOCK_END, cmd::BLOCK_BEGIN);
  // Lowered first, so that the depth is now the index of the block being closed.
  --t->block_depth;
  BlockAt(t, t->block_depth)->end_target = 0;
  return 0;
}

int8_t Cmd_LOOP_BEGIN() {
  if (FetchCommandArgs(cmd::LOOP_BEGIN) != 0) return -1;
  ScriptTask* t = CurrentTask();
  const CompiledCommand& c = Current(t);
  if (c.arg_count < 2) return Damaged(t);
  const CompiledArg* r = CurrentRecords(t);
  int l = t->loop_depth;
  LoopEntry* e = LoopAt(t, l);
  e->body_start = CurrentCommandIndex() + 1;
  e->saved_block_depth = static_cast<uint8_t>(t->block_depth);
  if (!EvalRecord(t, r[0], &e->count)) return -1;
  e->end_target = static_cast<int32_t>(r[1].length);
  // The counter is the number of the pass now running, so it starts at 1 and not 0.
  e->counter = 1;
  if (l + 1 >= kStackDepth) return TooDeep(cmd::LOOP_BEGIN);
  t->loop_depth = static_cast<int8_t>(l + 1);
  LoopAt(t, l + 1);
  // A count of 0 skips the body. The loop remains open with counter and count at 0, the same state
  // LOOP_LEAVE produces, so LOOP_END closes it.
  if (e->count == 0) {
    e->counter = 0;
    t->position = e->end_target;
  }
  return 0;
}

int8_t Cmd_LOOP_END() {
  ScriptTask* t = CurrentTask();
  if (t->loop_depth <= 0) {
    ReportScriptError(kErrLoopEndOutside, 1);
    return -1;
  }
  LoopEntry* e = LoopAt(t, t->loop_depth - 1);
  // With a count of 3 this is reached with the counter at 1, 2 and 3, and the third time closes
  // the loop, so the body runs three times. A count of -1 never ends here; such a loop has to be
  // left by a jump or LOOP_LEAVE.
  if (e->count != -1 && e->counter >= e->count) {
    --t->loop_depth;
    e->counter = e->count = 0;
    e->body_start = 0;
    return 0;
  }
  ++e->counter;
  t->position = e->body_start;
  // Restores the block depth of the loop's start, so blocks left open in the body do not pile up
  // pass after pass.
  t->block_depth = static_cast<int8_t>(e->saved_block_depth);
  return 0;
}

int8_t Cmd_LOOP_LEAVE() { return LoopLeaveOrNext(cmd::LOOP_LEAVE, true); }
int8_t Cmd_LOOP_NEXT() { return LoopLeaveOrNext(cmd::LOOP_NEXT, false); }

int8_t Cmd_WAIT() {
  if (FetchCommandArgs(cmd::WAIT) != 0) return -1;
  ScriptTask* t = CurrentTask();
  // A frame count other than 0 takes precedence, and the milliseconds are then ignored. If both
  // are 0 or missing, there is no wait and the turn goes on.
  if (ArgGiven(0) && ArgInt(0) != 0) {
    t->wait_frames = static_cast<int32_t>(ArgInt(0));
    return -1;
  }
  if (ArgGiven(1) && ArgInt(1) != 0) {
    // Stored as an absolute tick value, not as a remaining time.
    t->wait_deadline = platform::Get().TicksMs() + static_cast<uint32_t>(ArgInt(1));
    return -1;
  }
  return 0;
}

int8_t Cmd_TASK() {
  namespace a = arg::TASK;
  if (FetchCommandArgs(cmd::TASK) != 0) return -1;
  std::string path, shown;
  if (!TaskPath(cmd::TASK, a::name, &path, &shown)) return -1;
  bool named = !shown.empty();
  if (named && path.empty()) {  // a name that resolves to the root names no task
    ReportScriptError(kErrTaskNotFound, 1, CommandName(cmd::TASK), shown.c_str());
    return -1;
  }
  // Without a name the command acts on the running task. A name that finds nothing leaves the node
  // null, which further down means create it.
  ObjectNode* node = !named ? CurrentTaskNode() : path.empty() ? nullptr : FindTaskNode(path.c_str());
  if (node && node == Executor().root) node = nullptr;

  int64_t v = -1;
  // Together with rerun, the priority belongs to the rerun request and leaves the task's own
  // priority alone.
  if (ArgGiven(a::priority) && !ArgGiven(a::rerun)) {
    // A task that does not exist yet starts from 1, so adding 4 creates it with priority 5.
    int64_t start = node ? static_cast<int32_t>(node->priority) : 1;
    int64_t value = ArgInt(a::priority);
    uint8_t op = ArgOp(a::priority);
    int64_t r = ApplyAssignOp(op, start, value);
    // Subtracting, multiplying and dividing cannot go below 1: priority 5 minus 8 is -3 and
    // becomes 1. Setting and adding are not limited.
    if ((op == kOpSub || op == kOpMul || op == kOpDiv) && r < 1) r = 1;
    // Undoes the limit above for a divisor of 0, so a start value of 0 stays 0 and does not become
    // 1.
    if (op == kOpDiv && value == 0) r = start;
    v = static_cast<int32_t>(r);
    if (node) SetNodePriority(node, v);
  }
  if (!node) {
    // A missing task can be created only if a label says where it begins; otherwise it is an
    // error.
    if (!ArgGiven(a::label)) {
      ReportScriptError(kErrTaskNotFound, 1, CommandName(cmd::TASK), shown.c_str());
      return -1;
    }
    if (v == -1) v = 1;
  }
  if (ArgGiven(a::label)) {
    // Looked up before the node is created, so an unknown label leaves no empty task behind.
    int label = FindLabel(ArgText(a::label), ArgTextLength(a::label));
    if (label < 0) {
      ReportScriptError(kErrLabelNotFound, 1, ArgText(a::label));
      return -1;
    }
    if (!node) {
      node = CreateTaskNode(path.c_str(), v);
      if (!node) return -1;
    }
    ScriptTask* task = node->As<ScriptTask>();
    const LabelRecord* l = Label(label);
    task->position = l->command;
    if (BindScript(task, l->script) != 0) return -1;
    // Cleared first, so that a task restarted at a label does not see arguments from its previous
    // start. The command can fill the first 10 entries of integers and doubles; the rest stay 0 or
    // empty.
    for (int i = 0; i < 16; ++i) {
      task->arg_int[i] = 0;
      task->arg_double[i] = 0.0;
      task->arg_text[i].clear();
    }
    for (int i = 0; i < 10; ++i) {
      if (ArgGiven(a::i1 + i)) task->arg_int[i] = ArgInt(a::i1 + i);
      // These doubles come from integer parameters, so they carry no fraction.
      if (ArgGiven(a::d1 + i)) task->arg_double[i] = static_cast<double>(ArgInt(a::d1 + i));
    }
  }
  ScriptTask* task = node->As<ScriptTask>();
  if (!task) return 0;
  if (ArgGiven(a::run_a)) task->run_a = static_cast<uint8_t>(ArgInt(a::run_a));
  if (ArgGiven(a::run_b)) task->run_b = static_cast<uint8_t>(ArgInt(a::run_b));
  if (ArgGiven(a::state)) {
    uint16_t before = task->script;
    if (!Hooks().restore_task_state || Hooks().restore_task_state(task, ArgText(a::state)) != 0) return -1;
    // The restored state may name another script than the one bound, and its commands must be
    // bound before the task runs again.
    if (task->script != before || !task->bound)
      if (BindScript(task, task->script) != 0) return -1;
  }
  if (ArgGiven(a::rerun)) {
    // Only records a request in the executor's state; nothing is rerun inside this handler.
    ExecutorState& ex = Executor();
    ex.rerun_request = 1;
    if (ArgGiven(a::priority)) ex.rerun_priority = ArgInt(a::priority);
  }
  return 0;
}

int8_t Cmd_TASK_END() {
  if (FetchCommandArgs(cmd::TASK_END) != 0) return -1;
  ExecutorState& ex = Executor();
  if (ArgGiven(arg::TASK_END::name)) {
    std::string path, shown;
    if (!TaskPath(cmd::TASK_END, arg::TASK_END::name, &path, &shown)) return -1;
    ObjectNode* node = path.empty() ? nullptr : FindTaskNode(path.c_str());
    // The main task cannot be ended, whichever spelling names it.
    if (path == "SYSTEM" || (node && node == ex.system_node)) {
      ReportScriptError(kErrEndSystemTask, 1, CommandName(cmd::TASK_END));
      return -1;
    }
    // The root and container nodes are no tasks, so naming one gives the same error as an unknown
    // name.
    if (!node || node == ex.root || node->container()) {
      ReportScriptError(kErrTaskNotFound, 1, CommandName(cmd::TASK_END), shown.c_str());
      return -1;
    }
    // Worked out before EndTask, so that the ended node is not read afterwards.
    bool self = ex.node && node->name == ex.node->name;
    EndTask(node);
    // A task that ended itself must not go on to its next command, hence -1; after ending another
    // task the turn continues.
    return self ? -1 : 0;
  }
  if (CurrentTask()->protect) {
    ReportScriptError(kErrEndSystemTask, 1, CommandName(cmd::TASK_END));
    return -1;
  }
  EndTask(CurrentTaskNode());
  return -1;
}

int8_t Cmd_TASK_INFO() {
  namespace a = arg::TASK_INFO;
  if (FetchCommandArgs(cmd::TASK_INFO) != 0) return -1;
  ArgVarRef out = ArgRef(a::var);
  ExecutorState& ex = Executor();
  ObjectNode* node = CurrentTaskNode();
  ScriptTask* task = CurrentTask();
  bool current = true;
  if (ArgGiven(a::name) && ArgTextLength(a::name) > 0) {
    std::string path, shown;
    if (!TaskPath(cmd::TASK_INFO, a::name, &path, &shown)) return -1;
    node = path.empty() ? nullptr : FindTaskNode(path.c_str());
    // An unknown name is no error: the output becomes an empty text or 0, which lets a script ask
    // whether a task exists.
    if (!node || node == ex.root || !node->record) {
      if (IsTextVariable(out)) StoreText(out, "");
      else StoreNumber(out, 0);
      return 0;
    }
    task = node->As<ScriptTask>();
    current = task == CurrentTask();
  }
  auto line_now = [&]() -> int32_t {
    // The running task is at the current command index. Another task's position already points
    // past its last command, so position 8 means the line of command 7.
    return current ? TaskLine(task, CurrentCommandIndex()) : TaskLine(task, task->position - 1);
  };
  // This is the outermost call, not the nearest: its return data tells where the task left its
  // starting level. Without an open call the queries below fall back to the task's own script and
  // line.
  const CallFrame* outer = task->call_depth > 0 ? task->calls[0] : nullptr;
  // The queries are tested in this order and the first one given is answered; further ones in the
  // same command are ignored.
  if (ArgGiven(a::exists)) {
    const VariableRecord* v = FindVariable(static_cast<uint32_t>(out.number));
    // The element is checked here because this query reports a text variable as a type error
    // itself.
    if (v && out.element >= 0 && out.element < v->element_count) {
      if (v->type == kVarText) ReportScriptError(kErrTextIntoNumber, 1);
      else StoreNumber(out, 1);
    }
  } else if (ArgGiven(a::run_a)) {
    StoreNumber(out, task->run_a);
  } else if (ArgGiven(a::run_b)) {
    StoreNumber(out, task->run_b);
  } else if (ArgGiven(a::priority)) {
    StoreNumber(out, node ? node->priority : 0);
  } else if (ArgGiven(a::script_name)) {
    StoreText(out, ScriptName(task->script));
  } else if (ArgGiven(a::call_script_name)) {
    StoreText(out, ScriptName(outer ? outer->return_script : task->script));
  } else if (ArgGiven(a::line)) {
    StoreNumber(out, line_now());
  } else if (ArgGiven(a::call_line)) {
    StoreNumber(out, outer ? outer->line : line_now());
  } else if (ArgGiven(a::mark1)) {
    StoreNumber(out, task->text_mark[0]);
  } else if (ArgGiven(a::mark2)) {
    StoreNumber(out, task->text_mark[1]);
  } else if (ArgGiven(a::block_depth)) {
    StoreNumber(out, task->block_depth);
  } else if (ArgGiven(a::call_depth)) {
    StoreNumber(out, task->call_depth);
  } else if (ArgGiven(a::loop_depth)) {
    StoreNumber(out, task->loop_depth);
  } else if (ArgGiven(a::script_number)) {
    StoreNumber(out, task->script);
  } else if (ArgGiven(a::call_script_number)) {
    StoreNumber(out, outer ? outer->return_script : task->script);
  } else if (ArgGiven(a::state)) {
    std::string text;
    // Without the hook, or when it returns false, the variable keeps its value.
    if (Hooks().task_state_text && Hooks().task_state_text(task, &text)) StoreText(out, text.c_str());
  }
  // The results of the stores above are not looked at; an error that raised the stop flag is
  // caught here.
  if (StopRequested.load()) return -1;
  return 0;
}

}  // namespace kavro::vm
