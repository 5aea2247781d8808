// The compiler's view of the engine data in data/: error texts, C library
// error texts, the key table and the system variables.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavro::kavroc {

struct ErrorMessage {
  int32_t number;
  std::string_view text;  // UTF-8
};
// The messages shipped in kve.kbn (the engine's built-in texts excluded), ascending.
const std::vector<ErrorMessage>& ErrorMessages();

constexpr int kCLibErrorCount = 37;
std::string_view CLibErrorText(int index);  // UTF-8; "" when data/ gives none
uint8_t KeyTableEntry(int key);             // input number of key constant `key`

// A system variable as scripts see it.
struct SystemVariable {
  std::string_view name;
  uint16_t number;   // below 1000
  uint8_t type;      // 1 integer, 2 double, 3 text
  std::vector<uint32_t> dims;  // empty: one element
  bool assignable = false;     // an assignment reaches engine state
  bool indirect = false;       // indexed by a reference value, any index count
};
const std::vector<SystemVariable>& SystemVariables();

}  // namespace kavro::kavroc
