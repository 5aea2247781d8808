// Helpers shared by the system and file command handlers (not a public header).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vm/command_contract.h"

namespace kavro::commands {

// Stores a number into the element a result parameter named: an integer
// variable takes it as an integer, a floating one as a double. A text
// variable reports 101140 and gives -1; an element outside the array is
// skipped silently (0).
int StoreNumber(const vm::ArgVarRef& ref, int64_t value);
int StoreDouble(const vm::ArgVarRef& ref, double value);
// Stores a text; a numeric variable reports 101140 and gives -1.
int StoreText(const vm::ArgVarRef& ref, const std::string& text);

// The clipboard text as CLIPBOARD_GET keeps it: the first 1024 bytes without
// control characters, double-byte characters whole.
std::string ClipboardCopy(const std::string& text);
// Cuts a CP932 text to at most `limit` bytes without splitting a character.
std::string CutAtCharacter(const std::string& s, size_t limit);

}  // namespace kavro::commands
