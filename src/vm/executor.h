// Script tasks and the command executor.
//
// Every running script is a ScriptTask, the record of a node of the task tree
// (a named object tree: root -> an unnamed container (priority 100) and
// "SYSTEM" (priority 100, protected)). Once per frame the engine calls
// RunScriptPasses(), which runs passes over the tree while a re-run request is
// pending; in a pass every runnable task runs commands through the handler
// table of its bound script until a handler ends its turn.
//
// The current task, its node and the current command index are process-wide
// so that handlers and the error reporter reach them without arguments.
#pragma once
#include <cstdint>
#include <string>

#include "common/object_tree.h"
#include "error_ids.h"
#include "vm/command_contract.h"

namespace kavro::vm {

constexpr int kStackDepth = 64;       // block, loop and call stacks; depth 63 is the deepest usable
constexpr int kCallValueCount = 16;   // integers / doubles / texts per call frame group

// Errors of the executor and the control-flow commands (numbers from the
// engine's message catalogue).
constexpr int32_t kErrNestingTooDeep = err::kErrNestingTooDeep;   // (command name, command name, 64)
constexpr int32_t kErrNoOpenBlock = err::kErrNoOpenBlock;         // (name, name, name of the opening command)
constexpr int32_t kErrTaskPathEndsInSlash = err::kErrNameEndsWithSlash;  // (command name, path)
constexpr int32_t kErrTaskNotFound = err::kErrTaskNotFound;       // (command name, path)
constexpr int32_t kErrEndSystemTask = err::kErrMainTaskEnd;       // (command name)
constexpr int32_t kErrLoopEndOutside = err::kErrNoOpenLoop;
constexpr int32_t kErrLabelNotFound = err::kErrLabelNotFound;     // (label name)
constexpr int32_t kErrUndefinedCommand = err::kErrUndefinedCommand;
constexpr int32_t kErrScriptNotLoaded = err::kErrFileNotFound;    // a script that cannot be loaded (file name)
constexpr int32_t kErrDamagedScript = err::kErrFileReadFailed;    // a damaged compiled script or position (file name)

struct BlockEntry {
  uint8_t saved_loop_depth = 0;
  int32_t opening = 0;     // index of the BLOCK_BEGIN that opened the block
  int32_t end_target = 0;  // index of the block's BLOCK_END; 0 once closed
};

struct LoopEntry {
  uint8_t saved_block_depth = 0;
  int32_t body_start = 0;  // index of the command after LOOP_BEGIN
  int32_t end_target = 0;  // index of the loop's LOOP_END
  int64_t counter = 0;
  int64_t count = 0;       // -1 = endless
};

// One group of call values (parameters or return values of one type).
struct CallValues {
  uint8_t count = 0;
  uint8_t given[kCallValueCount] = {};
};

// Slot k: the return information of the call made at depth k, the parameters
// received by the subroutine running at depth k, and the values returned by
// the subroutine that this slot's call made. Values are numbered 1..16 (index 0..15).
struct CallFrame {
  uint8_t saved_block_depth = 0;
  uint8_t saved_loop_depth = 0;
  int32_t return_command = 0;
  uint16_t return_script = 0;
  int32_t line = 0;  // source line of the calling command
  int64_t param_int[kCallValueCount] = {};
  double param_double[kCallValueCount] = {};
  std::string param_text[kCallValueCount];
  int64_t ret_int[kCallValueCount] = {};
  double ret_double[kCallValueCount] = {};
  std::string ret_text[kCallValueCount];
  CallValues param_counts[3];  // integers, doubles, texts
  CallValues ret_counts[3];
};

struct LoadedScript;

struct ScriptTask {
  uint8_t protect = 0;          // 1 only for "SYSTEM"
  uint8_t text_break = 0;       // set by the text-break command; cleared at the next turn
  int32_t text_mark[2] = {};    // stored by the text-break command
  uint8_t run_a = 1, run_b = 1; // the task runs while (run_a & run_b) != 0
  int32_t wait_frames = 0;
  uint32_t wait_deadline = 0;   // timer ms; 0 = none
  int32_t position = 0;         // next command to execute
  const LoadedScript* bound = nullptr;  // the bound script's tables (nullptr: none)
  const CommandHandler* handlers = nullptr;  // copied from `bound` by BindScript
  int32_t command_count = 0;                 // of `bound`; 0 without a script
  uint16_t script = 0;          // bound script number
  int8_t block_depth = 0;
  int8_t call_depth = 0;
  int8_t loop_depth = 0;
  BlockEntry* blocks[kStackDepth] = {};
  CallFrame* calls[kStackDepth] = {};
  LoopEntry* loops[kStackDepth] = {};
  int64_t arg_int[16] = {};     // task arguments 1..16 (index 0..15)
  double arg_double[16] = {};
  std::string arg_text[16];
  uint64_t last_pass = 0;       // pass count when it last ran

  ScriptTask();
  ~ScriptTask();
  ScriptTask(const ScriptTask&) = delete;
  ScriptTask& operator=(const ScriptTask&) = delete;
};

// The task state text (vm/task_state.cpp).
bool TaskStateText(const ScriptTask* task, std::string* out);
int RestoreTaskState(ScriptTask* task, const char* text);

// Services the executor asks of the engine; unset entries are no-ops.
struct ExecutorHooks {
  bool (*main_window_active)() = nullptr;     // CheckInactivePause
  // Drains the window messages as the main loop does; false when the quit
  // message arrived (or the engine stopped running).
  bool (*drain_messages)() = nullptr;
  void (*count_hot_corner)() = nullptr;       // per executed command in debug mode
  void (*trace_command)() = nullptr;          // before each command while trace_commands is set
  void (*reset_message_text)() = nullptr;     // a task's text-break mark was cleared
  bool (*animation_player_available)() = nullptr;  // script-information command
  void (*main_window_size)(int32_t* width, int32_t* height) = nullptr;  // range codes 26/27
  // State text of a task (save data); false when it cannot be produced.
  // Default: the VM's own (vm/task_state.h).
  bool (*task_state_text)(const ScriptTask* task, std::string* out) = TaskStateText;
  // Restores a task from a state text; 0 on success (reports its own errors).
  int (*restore_task_state)(ScriptTask* task, const char* text) = RestoreTaskState;
};
ExecutorHooks& Hooks();

// ---- executor state ----
struct ExecutorState {
  ObjectNode* root = nullptr;        // task tree root (owned by the executor)
  ObjectNode* system_node = nullptr; // "SYSTEM"
  ScriptTask* task = nullptr;        // current task
  ObjectNode* node = nullptr;        // current task node
  int32_t command = -1;              // index of the command whose handler runs
  uint64_t pass_count = 0;
  int64_t rerun_request = 0;
  int64_t rerun_priority = 0;        // 0 = none
  uint8_t frame_first_pass = 1;      // the pass running is the frame's first (wait frames count down only then)
  uint8_t inactive_pause = 0;        // InactivePause
  uint8_t run_while_inactive = 1;    // RunWhileInactive
  uint8_t debug_mode = 0;            // DebugMode (count commands for the hot corner)
  uint8_t trace_commands = 0;        // --trace-commands: the trace hook sees every command
  uint32_t pause_start = 0;
  uint32_t timer_base[4] = {};       // the four pause-excluding timers
  uint8_t timer_on[4] = {1, 1, 1, 1};
  uint32_t timer_stop[4] = {};      // time a timer was switched off (screen command)
  uint32_t script_key = 0;           // ScriptKey
};
extern ExecutorState g_executor;  // constant-initialised; use Executor()
inline ExecutorState& Executor() { return g_executor; }

inline ScriptTask* CurrentTask() { return Executor().task; }
inline ObjectNode* CurrentTaskNode() { return Executor().node; }
inline int32_t CurrentCommandIndex() { return Executor().command; }
// Code of the command being executed (-1 outside a command).
int CurrentCommandCode();

// For the error location header: true while a script command is executing,
// with the bound script's number, source file name and the source line of
// the executing command (0 when unknown).
bool ScriptExecuting();
int CurrentScriptNumber();
const char* CurrentScriptFileName();
int32_t CurrentSourceLine();
// Source line of command `index` of a task's bound script (0 outside).
int32_t TaskLine(const ScriptTask* task, int32_t index);

// ---- start-up, frames, shutdown (called by the engine) ----
// Creates the task tree (root, unnamed container, "SYSTEM"), sets the key and
// the timers, runs LoadEngineTables (which places "SYSTEM" at SYSTEM_START).
// 0 on success, non-zero on failure (reported).
int StartScriptVm(uint32_t script_key);
// Creates only the task tree and resets the executor state (tests, StartScriptVm).
void CreateTaskTree();
// Ends every task and releases the tree, scripts and tables.
void ShutdownScriptVm();
// The frame's script passes: clear the re-run request, count the pass, run a
// pass over the root; repeat while a re-run request is set. Returns 1 when
// StopRequested is set afterwards, else 0. Wait frames count down in the
// frame's first pass only, so a waiting task that asks for re-runs cannot
// use up its wait inside one frame and keep the frame from ending.
int RunScriptPasses();
// One pass over node's children (highest priority first). Returns 0.
int RunScriptPass(ObjectNode* node);

// ---- tasks ----
// Loads script n if needed and copies its tables into the task; 0 on
// success, -1 when the script cannot be loaded (the task then has no script).
int BindScript(ScriptTask* task, int script);
// Removes a task node (and its subtree) from the tree; the running task's
// record stays valid until its turn ends.
void EndTask(ObjectNode* node);
// Finds a task node by path below the root (nullptr when absent).
ObjectNode* FindTaskNode(const char* path);
// Creates a leaf task node at path with priority and a fresh task (run
// switches 1). nullptr after a reported failure.
ObjectNode* CreateTaskNode(const char* path, int64_t priority);

// ---- pause while inactive ----
void CheckInactivePause();
int8_t PauseWrapper();
// Elapsed ms of pause-excluding timer i (1..4); 0 outside.
uint32_t PauseTimerElapsed(int i);

}  // namespace kavro::vm
