// The engine tables read from kvbin at start-up: command definitions (names,
// parameter names, kinds and range codes), the command table, the totals, the
// script list, the variable definitions and the label table.
//
// LoadEngineTables reads them in this order: error messages, command
// definitions and command table, totals and variable table, script list and
// loaded-script table, variable definitions, global variables, labels, and
// last places the task "SYSTEM" at the label "SYSTEM_START".
#pragma once
#include <cstddef>
#include <cstdint>

#include "error_ids.h"
#include "vm/command_contract.h"

namespace kavro::vm {

// Error numbers of the engine tables.
constexpr int32_t kErrOutOfMemory = err::kErrOutOfMemory;
constexpr int32_t kErrEngineFileRead = err::kErrFileReadFailed;       // (file name)
constexpr int32_t kErrEngineFileMissing = err::kErrFileNotFound;      // (file name)
constexpr int32_t kErrTotalsVersion = err::kErrTotalsVersion;
constexpr int32_t kErrScriptNumberOutside = err::kErrScriptNumberRange;
constexpr int32_t kErrPackUnreadable = err::kErrPackOpenFailed;       // (file name)
constexpr int32_t kTotalsVersion = 555;

// 0 on success, non-zero on failure (reported). Runs the whole start-up
// sequence above, including the main task at "SYSTEM_START".
int LoadEngineTables();
// Releases every table, loaded script and task (for tests and shutdown).
void ReleaseEngineTables();

// ---- command definitions (kvc.kbn) ----
int CommandDefinitionCount();                 // D
// Name of a command code; "" when code >= D. Never null.
const char* CommandName(int code);
int ParamCount(int code);                     // P of the code, 0 when code >= D
// Name of parameter `param` of `code`; "" when absent. Never null.
const char* ParamName(int code, int param);
// Kind and range code of (code, param); kKindNumber / 0 when absent.
uint8_t ParamKindOf(int code, int param);
uint8_t RangeCodeOf(int code, int param);
// The 37 texts of the C library's error numbers 0..36 ("" outside).
const char* CLibErrorText(int errnum);
// Key table: input number of key constant k (0..255).
uint8_t KeyTableEntry(int k);

// The command table: handler of each code 0..120 (filled by LoadEngineTables;
// before that every entry is the undefined-command handler).
CommandHandler CommandTableEntry(int code);
// Fills the table (default handler, then the codes' handlers); called by
// LoadEngineTables, available to tests that build scripts without kvc.kbn.
void FillCommandTable();
// The handlers of every code (kCommandTableSize entries, null = undefined
// command), installed once by the commands module before start-up; the
// table is copied by FillCommandTable.
void InstallCommandTable(const CommandHandler* table);

// ---- totals (kvt.kbn) ----
int32_t HighestVariableNumber();  // V
int32_t TotalsKeptNumber();       // the number kept for scripts

// ---- script list (kvt_list.kbn) ----
int ScriptCount();                           // S
const char* ScriptName(int script);          // source file name; "" outside 0..S-1
int32_t ScriptEntryNumber(int position0);    // per-entry number by 0-based entry position; 0 outside
const char* ScriptEntryName(int position0);  // file name of the entry at a 0-based position; "" outside

// ---- variable definitions (kvv.kbn) ----
const uint8_t* VariableDefinitionsImage();   // the whole file image (nullptr before load)
size_t VariableDefinitionsSize();

// ---- labels (kvl.kbn) ----
struct LabelRecord {
  const char* name = "";     // NUL-terminated copy
  uint32_t hash = 0;         // MurmurHash2, seed 0
  int32_t command = 0;       // command index in its script
  uint16_t script = 0;       // script number
  uint8_t block_depth = 0;
  uint8_t loop_depth = 0;
};
// Label number of `name` (the first `length` bytes), or -1.
int FindLabel(const char* name, size_t length);
int LabelCount();
const LabelRecord* Label(int number);  // nullptr outside 0..N-1

// ---- test hooks: install tables without files ----
// Each replaces the matching table from an in-memory image laid out exactly
// like its kvbin file; returns 0 or the reported error's failure (non-zero).
int LoadCommandDefinitionsImage(const uint8_t* data, size_t size);
int LoadScriptListImage(const uint8_t* data, size_t size);
int LoadLabelTableImage(const uint8_t* data, size_t size);

}  // namespace kavro::vm
