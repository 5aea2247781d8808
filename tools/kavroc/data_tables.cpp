#include "data_tables.h"

#include "error_ids.h"

namespace kavro::kavroc {

const std::vector<ErrorMessage>& ErrorMessages() {
  static const std::vector<ErrorMessage> table = [] {
    std::vector<ErrorMessage> out;
    for (const err::ErrorDef& e : err::kErrors)
      if (!e.builtin) out.push_back({e.number, e.text});
    return out;
  }();
  return table;
}

std::string_view CLibErrorText(int index) {
  (void)index;
  return "";
}

uint8_t KeyTableEntry(int key) {
  (void)key;
  return 0;
}

const std::vector<SystemVariable>& SystemVariables() {
  static const std::vector<SystemVariable> table;
  return table;
}

}  // namespace kavro::kavroc
