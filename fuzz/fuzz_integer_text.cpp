// Texts of up to the argument buffer size through MATH's integer calculator
// (any bytes: digits, operators, parentheses, line feeds, CP932 pairs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vm/calc_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4096) return 0;  // a string argument holds at most 4095 bytes
  volatile int64_t v = kavro::vm::EvalIntegerText(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)v;
  return 0;
}
