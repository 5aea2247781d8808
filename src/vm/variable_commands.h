// Command handlers of the variable store: definitions (INT_VAR, FLOAT_VAR,
// STRING_VAR), assignment (LET) and whole-array / text operations (ARRAY).
// Handler contract: no arguments; 0 continue, -1 end the turn (also after a
// reported error).
#pragma once
#include <cstdint>

namespace kavro::vm {

int8_t Cmd_FLOAT_VAR();   // code 25
int8_t Cmd_INT_VAR();     // code 50
int8_t Cmd_LET();         // code 53 (reads its two argument records itself)
int8_t Cmd_STRING_VAR();  // code 92
int8_t Cmd_ARRAY();       // code 102

}  // namespace kavro::vm
