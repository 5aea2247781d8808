// Command handlers of the variable store: definitions (INT_VAR, FLOAT_VAR,
// STRING_VAR), assignment (LET) and whole-array / text operations (ARRAY).
// Handler contract: no arguments; 0 continue, -1 end the turn (also after a
// reported error).
#pragma once
#include <cstdint>

#include "vm/command_contract.h"

namespace kavro::vm {

int8_t Cmd_FLOAT_VAR();   // code 25
int8_t Cmd_INT_VAR();     // code 50
int8_t Cmd_LET();         // code 53 (reads its two argument records itself)
int8_t Cmd_STRING_VAR();  // code 92
int8_t Cmd_ARRAY();       // code 102

// The work of the handlers on given argument records (the handlers take them
// from the current command); each returns 0, or -1 after a report.
// type: kVarInt (INT_VAR), kVarDouble (FLOAT_VAR) or kVarText (STRING_VAR).
int DefineVariable(int8_t type, const CompiledArg& name, const CompiledArg& value);
int ExecuteLet(const CompiledArg& target, const CompiledArg& value);
// ExecuteLet with a per-command slot (*cache starts as nullptr) that keeps a
// decoded form of the common integer assignments; same results. The form
// remembers `target` and `value` (for its general path) until the next call:
// LET passes the command's own records, which live as long as the slot.
int ExecuteLetCached(const CompiledArg& target, const CompiledArg& value, void** cache);
// Frees what ExecuteLetCached stored in a slot.
void ReleaseLetForm(void* form);
int ExecuteArray(const CommandArgs& args);

}  // namespace kavro::vm
