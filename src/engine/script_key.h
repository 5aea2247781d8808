// The default ScriptKey: the 32-bit value whose four bytes, most significant
// first, scramble the sections of compiled scripts. The engine uses it unless
// the game's "kavro.cfg" names another ("script_key = 0x...") or the command
// line gives --script-key HEX; the compiler uses the same default, so a game
// compiled and run without either option just works. Header-only so that the
// compiler can include it.
#pragma once
#include <cstdint>

namespace kavro {

constexpr uint32_t kDefaultScriptKey = 0x4B415652u;

}  // namespace kavro
