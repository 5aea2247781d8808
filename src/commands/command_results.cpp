/*
 * Stores a command's result in the script variable a parameter named, and shortens CP932 text on a
 * character boundary. The store functions try the store first and look the variable up only to
 * judge a failure: a variable of the wrong type gives -1, while an unknown variable or another
 * failed store gives 0.
 */
#include "commands/command_results.h"

#include "common/cp932.h"
#include "vm/variables.h"

namespace kavro::commands {

int StoreNumber(const vm::ArgVarRef& ref, int64_t value) {
  auto number = static_cast<uint32_t>(ref.number);
  int rc = vm::StoreIntElement(number, ref.element, value);
  const vm::VariableRecord* r = vm::FindVariable(number);
  return rc != 0 && r && r->type == vm::kVarText ? -1 : 0;
}

int StoreDouble(const vm::ArgVarRef& ref, double value) {
  auto number = static_cast<uint32_t>(ref.number);
  int rc = vm::StoreNumberElement(number, ref.element, value);
  const vm::VariableRecord* r = vm::FindVariable(number);
  return rc != 0 && r && r->type == vm::kVarText ? -1 : 0;
}

int StoreText(const vm::ArgVarRef& ref, const std::string& text) {
  auto number = static_cast<uint32_t>(ref.number);
  int rc = vm::StoreTextBytes(number, ref.element, text.data(), text.size());
  const vm::VariableRecord* r = vm::FindVariable(number);
  return rc != 0 && r && (r->type == vm::kVarInt || r->type == vm::kVarDouble) ? -1 : 0;
}

std::string CutAtCharacter(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t i = 0;
  while (i < limit) {
    size_t len = Cp932CharLength(s, i);
    // Two double-byte characters with limit 3 stop at i = 2, since 2 + 2 passes 3.
    if (i + len > limit) break;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace kavro::commands
