// Compiled scripts: kvbin\kvt%05d.kbn, loaded lazily the first time a task
// binds to them and kept for the whole run.
//
// File: a 32-byte header (command count C and the sizes of the command,
// argument, data and line sections), then the four sections back to back,
// each XOR-scrambled on its own with the four bytes of ScriptKey (most
// significant first, restarting at each section).
//
// The loader decodes everything a command needs once: its code, handler,
// value-count word, line, and its arguments (identifier, selector, operator,
// kind and range code, expression pointer), and resolves constant label names
// of GOTO and GOSUB. The executor and FetchCommandArgs read only these tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vm/command_contract.h"

namespace kavro::vm {

constexpr uint32_t kResolvedLabelMark = 0x10000000u;  // GOTO: length field = mark + label number
constexpr int kScriptHeaderSize = 32;

// One compiled command, decoded at load.
struct CompiledCommand {
  uint8_t code = 0;
  uint8_t arg_count = 0;
  uint16_t value_counts = 0;     // value-count word (GOSUB / RETURN)
  uint32_t first_arg = 0;        // index into LoadedScript::args
  int32_t line = 0;              // source line
  int32_t label = -1;            // GOTO: label resolved at load, else -1
  void* cache = nullptr;         // free slot for a handler's own decoded form (see CommandCache)
};

struct LoadedScript {
  int number = -1;
  bool ok = false;               // false: the load failed; the script must not run
  bool reported = false;         // the failure was reported (a missing file is not)
  int32_t command_count = 0;
  std::vector<uint8_t> image;    // the unscrambled file, kept for the whole run
  const uint8_t* data = nullptr; // data section
  uint32_t data_size = 0;
  std::vector<CompiledCommand> commands;
  std::vector<CompiledArg> args;
  std::vector<CommandHandler> handlers;  // the handler of each command's code
  // Raw 12-byte argument record of argument `i` (in the image; label marks
  // are written here as well).
  uint8_t* ArgRecord(uint32_t i) { return arg_section + 12u * i; }
  uint8_t* arg_section = nullptr;
  // Handler-cache release functions registered by handlers (run at unload).
  std::vector<void (*)(void*)> cache_release;
};

// Returns 1 when script n is loaded (now or earlier), 0 when loading failed
// (missing file: no report; damaged file: reported). A failed load is not
// retried and is never reported as success.
int LoadScript(int n);
// The loaded script n, or nullptr when it is not loaded (or failed).
const LoadedScript* GetLoadedScript(int n);
// Sizes the loaded-script table (script list count); drops loaded scripts.
void ResetLoadedScripts(int script_count);
// True when the failed load of script n has already been reported.
bool LoadFailureReported(int n);
// Notes that the failure of script n has been reported (by the binder).
void MarkLoadFailureReported(int n);
// Decodes an in-memory compiled script into entry n (replacing it); 0 or -1
// after a report. For tests and the fuzz target.
int InstallScriptImage(int n, std::vector<uint8_t> image);

// Decodes a compiled script image (header included) into `out`; `n` names it
// in reports. 0 on success, -1 after a reported damage error. Used by
// LoadScript and the fuzz target.
int DecodeScriptImage(int n, std::vector<uint8_t> image, uint32_t key, LoadedScript* out);

// A per-command pointer slot of the bound script of the current task, for
// handlers that want to decode their arguments once (for example a compiled
// form of an assignment). `release` frees the stored object at shutdown.
void** CommandCache(void (*release)(void*));

}  // namespace kavro::vm
