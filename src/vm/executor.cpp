// The task tree, the script pass and the pause while the window is inactive.
#include "vm/executor.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "common/engine_state.h"
#include "common/report.h"
#include "platform/platform.h"
#include "vm/engine_tables.h"
#include "vm/script_loader.h"

namespace kavro::vm {
namespace {

// Owns the nodes through root; their task records are raw pointers that move into `ended` when a
// node goes, because RunTurn may still be using the record.
struct TreeState {
  std::unique_ptr<ObjectNode> root;
  // Records of ended tasks; freed when no handler can still be using them.
  std::vector<std::unique_ptr<ScriptTask>> ended;
  // Number of RunScriptPass calls on the stack, one per nested container; `ended` is freed only at
  // 0.
  int pass_depth = 0;
  ~TreeState();
};
TreeState& Tree() {
  static TreeState t;
  return t;
}

uint32_t NowMs() { return platform::Get().TicksMs(); }

void ReleaseTaskRecord(ObjectNode* node, void*) {
  ExecutorState& ex = Executor();
  if (ex.node == node) ex.node = nullptr;
  if (ex.system_node == node) ex.system_node = nullptr;
  if (node->record) Tree().ended.emplace_back(static_cast<ScriptTask*>(node->record));
  node->record = nullptr;
}

// The tree does not own its records: hand them over before the nodes go.
TreeState::~TreeState() {
  if (!root) return;
  ClearChildren(root.get(), [](ObjectNode* node, void* ctx) {
    delete static_cast<ScriptTask*>(node->record);
    node->record = nullptr;
    (void)ctx;
  });
  delete root->As<ScriptTask>();
  root->record = nullptr;
}

void FlushEndedTasks() {
  TreeState& t = Tree();
  // Inside a pass RunTurn still holds a task pointer, so freeing waits until RunScriptPasses
  // flushes after its last pass.
  if (t.pass_depth > 0) return;
  ExecutorState& ex = Executor();
  for (auto& task : t.ended)
    if (task.get() == ex.task) ex.task = nullptr;
  t.ended.clear();
}

// Child at 1-based position i counted from the lowest priority; nullptr when
// the list is shorter.
ObjectNode* ChildAt(const ObjectNode* node, uint32_t i) {
  uint32_t n = node->child_count;
  if (i < 1 || i > n) return nullptr;
  ObjectNode* c;
  // Walks from the nearer end: with 10 children, position 8 takes two steps back from last_child
  // and position 3 two steps forward from first_child.
  if (i > n / 2) {
    c = node->last_child;
    for (uint32_t k = n; k > i && c; --k) c = c->prev;
  } else {
    c = node->first_child;
    for (uint32_t k = 1; k < i && c; ++k) c = c->next;
  }
  return c;
}

// The name comes from task->script, which BindScript sets even when loading fails.
void ReportBadPosition(const ScriptTask* task) {
  char name[32];
  std::snprintf(name, sizeof name, "kvbin\\kvt%05d.kbn", task->script);
  if (!task->bound) {
    // The bind already reported why the script is missing; say it once more
    // only when it did not (a task must not run without its script).
    if (!LoadFailureReported(task->script)) ReportScriptError(kErrScriptNotLoaded, 1, name);
    else StopRequested.store(1);
    return;
  }
  ReportScriptError(kErrDamagedScript, 1, name);
}

// One turn of a task: commands until a handler ends it or a stop is requested.
void RunTurn(ScriptTask* task) {
  ExecutorState& ex = Executor();
  const ExecutorHooks& hooks = Hooks();
  task->last_pass = ex.pass_count;
  while (!StopRequested.load(std::memory_order_relaxed)) {
    // Re-read at every step: a handler may jump or bind another script.
    const int32_t idx = task->position;
    ex.command = idx;
    // The unsigned comparison catches negative positions too (-1 becomes 4294967295). An unbound
    // task has a count of 0, so its null handler table is never indexed.
    if (__builtin_expect(static_cast<uint32_t>(idx) >= static_cast<uint32_t>(task->command_count), 0)) {
      ReportBadPosition(task);
      break;
    }
    // Advance before the call, so that a handler that jumps can overwrite the position and others
    // continue with the next command.
    task->position = idx + 1;
    CommandHandler h = task->handlers[idx];
    // PauseWrapper finds the real handler through ex.command, which therefore has to be set before
    // this call.
    if (__builtin_expect(ex.inactive_pause, 0) && !ex.run_while_inactive) h = &PauseWrapper;
    if (__builtin_expect(ex.trace_commands, 0) && hooks.trace_command) hooks.trace_command();
    const int8_t r = h();
    if (__builtin_expect(ex.debug_mode, 0) && hooks.count_hot_corner) hooks.count_hot_corner();
    if (r != 0) break;
  }
}

}  // namespace

// Only the bottom entry of each stack is allocated here; the other slots stay null, which the
// destructor's delete accepts.
ScriptTask::ScriptTask() {
  blocks[0] = new BlockEntry();
  calls[0] = new CallFrame();
  loops[0] = new LoopEntry();
}

ScriptTask::~ScriptTask() {
  for (auto* p : blocks) delete p;
  for (auto* p : calls) delete p;
  for (auto* p : loops) delete p;
}

ExecutorHooks& Hooks() {
  static ExecutorHooks h;
  return h;
}

// Initialised at compile time, so other static initialisers can use it whatever their order.
constinit ExecutorState g_executor;

bool ScriptExecuting() {
  const ExecutorState& ex = Executor();
  return ex.task != nullptr && ex.command >= 0;
}

int CurrentCommandCode() {
  const ExecutorState& ex = Executor();
  if (!ex.task || !ex.task->bound || ex.command < 0 || ex.command >= ex.task->bound->command_count) return -1;
  return ex.task->bound->commands[ex.command].code;
}

int CurrentScriptNumber() { return ScriptExecuting() ? Executor().task->script : -1; }

const char* CurrentScriptFileName() { return ScriptExecuting() ? ScriptName(Executor().task->script) : ""; }

int32_t CurrentSourceLine() { return ScriptExecuting() ? TaskLine(Executor().task, Executor().command) : 0; }

int32_t TaskLine(const ScriptTask* task, int32_t index) {
  if (!task || !task->bound || index < 0 || index >= task->bound->command_count) return 0;
  return task->bound->commands[index].line;
}

void CreateTaskTree() {
  TreeState& t = Tree();
  ExecutorState& ex = Executor();
  if (t.root) ClearChildren(t.root.get(), &ReleaseTaskRecord);
  if (t.root && t.root->record) t.ended.emplace_back(t.root->As<ScriptTask>());
  t.root.reset();
  // FlushEndedTasks does nothing at a non-zero depth. Resetting it frees every ended record at
  // once, so this must not be called from a handler, whose own record would go too.
  t.pass_depth = 0;
  FlushEndedTasks();
  // The key and the development switch are the engine's settings, made
  // before the tree; errors reported while the tables load see them too.
  const uint32_t key = ex.script_key;
  const uint8_t debug = ex.debug_mode;
  ex = ExecutorState{};
  ex.script_key = key;
  ex.debug_mode = debug;
  t.root = CreateObjectRoot("", new ScriptTask());
  ex.root = t.root.get();
  // The unnamed container (no path reaches it).
  CreateChild(ex.root, "", true, 100, new ScriptTask());
  ex.system_node = CreateChild(ex.root, "SYSTEM", false, 100, new ScriptTask());
  ex.system_node->As<ScriptTask>()->protect = 1;
  uint32_t now = NowMs();
  for (auto& b : ex.timer_base) b = now;
}

int StartScriptVm(uint32_t script_key) {
  // Stored first because CreateTaskTree carries the key across its state reset and script decoding
  // reads it from there.
  Executor().script_key = script_key;
  CreateTaskTree();
  return LoadEngineTables();
}

void ShutdownScriptVm() {
  TreeState& t = Tree();
  if (t.root) {
    // Tasks point into the loaded scripts' tables, so they go before ReleaseEngineTables.
    ClearChildren(t.root.get(), &ReleaseTaskRecord);
    if (t.root->record) t.ended.emplace_back(t.root->As<ScriptTask>());
    t.root->record = nullptr;
    t.root.reset();
  }
  t.pass_depth = 0;
  FlushEndedTasks();
  ReleaseEngineTables();
  uint32_t key = Executor().script_key;
  // Unlike CreateTaskTree, only the key survives here; debug_mode returns to 0.
  Executor() = ExecutorState{};
  Executor().script_key = key;
}

int RunScriptPass(ObjectNode* node) {
  ExecutorState& ex = Executor();
  TreeState& t = Tree();
  ++t.pass_depth;
  uint32_t n = node->child_count;
  // Handlers may remove nodes during their turn, so each child is looked up again by position
  // instead of following a saved pointer. If five children shrink to three, position 4 yields
  // nullptr and is skipped.
  for (uint32_t i = n; i >= 1; --i) {
    ObjectNode* child = ChildAt(node, i);
    if (!child) continue;
    // In a re-run, children above rerun_priority are skipped, containers with their whole subtree.
    // The first child at or below it clears the limit: with 50, a child of 100 is skipped, then 50
    // and 10 both run.
    if (!ex.rerun_request && ex.rerun_priority) {
      if (child->priority > ex.rerun_priority) continue;
      ex.rerun_priority = 0;
    }
    ScriptTask* task = child->As<ScriptTask>();
    if (!task || (task->run_a & task->run_b) == 0) continue;
    if (child->container()) {
      RunScriptPass(child);
      continue;
    }
    ex.task = task;
    ex.node = child;
    // Handled before the wait checks, so the mark is cleared even if the task goes on waiting.
    if (task->text_break) {
      task->text_break = 0;
      if (Hooks().reset_message_text) Hooks().reset_message_text();
    }
    // A wait of 2 drops to 1 in the next frame and to 0 in the one after, where the task runs in
    // that same pass. The unsigned step avoids signed overflow.
    if (task->wait_frames && ex.frame_first_pass)
      task->wait_frames = static_cast<int32_t>(static_cast<uint32_t>(task->wait_frames) - 1);
    if (task->wait_deadline && NowMs() >= task->wait_deadline) task->wait_deadline = 0;
    // Both waits must be over before the task runs.
    if (task->wait_frames || task->wait_deadline) continue;
    RunTurn(task);
  }
  --t.pass_depth;
  return 0;
}

int RunScriptPasses() {
  ExecutorState& ex = Executor();
  if (!ex.root) return StopRequested.load() ? 1 : 0;
  int stop = 0;
  ex.frame_first_pass = 1;
  do {
    // Cleared before the pass, so a request still set afterwards was made by that pass.
    ex.rerun_request = 0;
    ++ex.pass_count;
    RunScriptPass(ex.root);
    ex.frame_first_pass = 0;
    if (StopRequested.load()) {
      stop = 1;
      break;
    }
  } while (ex.rerun_request);
  ex.frame_first_pass = 1;
  // With no current task and command -1, ScriptExecuting returns false between frames, so errors
  // reported then carry no script location.
  ex.task = nullptr;
  ex.node = nullptr;
  ex.command = -1;
  FlushEndedTasks();
  return stop;
}

int BindScript(ScriptTask* task, int script) {
  // On failure the number stays, but the zero command count makes RunTurn stop at its position
  // check. Position and stacks are left untouched on either outcome.
  task->script = static_cast<uint16_t>(script);
  if (LoadScript(script) != 1) {
    task->bound = nullptr;
    task->handlers = nullptr;
    task->command_count = 0;
    // The mark limits this report to one per script, however many tasks try to bind it.
    if (!LoadFailureReported(script)) {
      char name[32];
      std::snprintf(name, sizeof name, "kvbin\\kvt%05d.kbn", script);
      ReportScriptError(kErrScriptNotLoaded, 1, name);
      MarkLoadFailureReported(script);
    }
    return -1;
  }
  task->bound = GetLoadedScript(script);
  task->handlers = task->bound->handlers.data();
  task->command_count = task->bound->command_count;
  return 0;
}

void EndTask(ObjectNode* node) {
  ExecutorState& ex = Executor();
  if (!node || node == ex.root) return;
  DeleteSubtree(node, &ReleaseTaskRecord);
  // Frees the record at once outside a pass; during one this call does nothing and the record
  // stays in `ended`.
  FlushEndedTasks();
}

ObjectNode* FindTaskNode(const char* path) {
  ExecutorState& ex = Executor();
  if (!ex.root || !path || !*path) return nullptr;
  return FindByPath(ex.root, path, NodeKind::kAny);
}

ObjectNode* CreateTaskNode(const char* path, int64_t priority) {
  ExecutorState& ex = Executor();
  if (!ex.root) return nullptr;
  auto* task = new ScriptTask();
  TreeStatus st = TreeStatus::kOk;
  ObjectNode* node = CreateByPath(ex.root, path, false, priority, task, &st);
  if (!node) {
    // The node takes the record only on success, so it is deleted here when creation fails.
    delete task;
    if (st == TreeStatus::kPathMissing) ReportScriptError(kErrObjectPathMissing, 1);
    else ReportError(kErrOutOfMemory, 1);
  }
  return node;
}

void CheckInactivePause() {
  ExecutorState& ex = Executor();
  if (ex.run_while_inactive) {
    ex.inactive_pause = 0;
    return;
  }
  bool active = Hooks().main_window_active ? Hooks().main_window_active() : true;
  if (!active && !ex.inactive_pause) {
    std::lock_guard<std::recursive_mutex> lock(EngineLock());
    ex.inactive_pause = 1;
    ex.pause_start = NowMs();
  } else if (active && ex.inactive_pause) {
    std::lock_guard<std::recursive_mutex> lock(EngineLock());
    ex.inactive_pause = 0;
    // Moving the base by the pause length hides it: base 1000, pause from 5000 to 8000, new base
    // 4000, elapsed still 4000. Stopped timers measure to timer_stop and need no shift.
    uint32_t d = NowMs() - ex.pause_start;
    for (int i = 0; i < 4; ++i)
      if (ex.timer_on[i]) ex.timer_base[i] += d;
    ex.pause_start = 0;
  }
}

// Runs in place of a command's handler and blocks until the pause ends, then calls that handler
// and passes on its result. A quit or stop request ends the turn instead.
int8_t PauseWrapper() {
  ExecutorState& ex = Executor();
  while (ex.inactive_pause) {
    CheckInactivePause();
    bool running = Hooks().drain_messages ? Hooks().drain_messages() : true;
    if (!running || StopRequested.load()) return 1;
    platform::Get().SleepMs(10);
  }
  const ScriptTask* task = ex.task;
  if (!task || !task->bound || ex.command < 0 || ex.command >= task->bound->command_count) return -1;
  return task->bound->handlers[ex.command]();
}

uint32_t PauseTimerElapsed(int i) {
  if (i < 1 || i > 4) return 0;
  const ExecutorState& ex = Executor();
  uint32_t t = ex.timer_on[i - 1] ? NowMs() : ex.timer_stop[i - 1];
  // Unsigned subtraction stays right when the millisecond counter wraps: 5 - 4294967290 gives 11.
  return t - ex.timer_base[i - 1];
}

}  // namespace kavro::vm
