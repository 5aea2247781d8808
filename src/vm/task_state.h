// The state text of a script task: its bound script, command position and
// its block, loop and call stacks (with the call values and their given
// flags) as one versioned ASCII text of at most 4095 bytes, so that a script
// can keep it in a text variable and save it (TASK_INFO state, TASK state).
// Layout in docs/save-format.md.
#pragma once
#include <string>

#include "vm/executor.h"

namespace kavro::vm {

constexpr size_t kTaskStateMaxBytes = 4095;

// Writes the state of `task` into *out. A task whose state does not fit in
// 4095 bytes gives the empty text, one line on stderr, and false.
bool TaskStateText(const ScriptTask* task, std::string* out);
// Restores a task from a state text. Everything is checked first (version,
// script listed, every index inside its script, depths up to 64, value
// counts up to 16); a bad text shows the integrity prompt and returns -1
// with the task unchanged. Returns 0 on success; the caller binds the
// script when it changed.
int RestoreTaskState(ScriptTask* task, const char* text);

// The save-data integrity prompt naming `path` (CP932; empty for memory
// saves and state texts): a message box with an empty caption.
void ShowSaveIntegrityPrompt(const char* path);

}  // namespace kavro::vm
