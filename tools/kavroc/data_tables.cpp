/*
 * Exposes the engine's built-in data arrays to the compiler as lists and bounds-checked lookups.
 * The two list functions build their vector on the first call and return that same vector
 * afterwards, so references to it stay valid for the rest of the run. The two lookups answer an
 * index outside the array with an empty text or 0.
 */
#include "data_tables.h"

#include "error_ids.h"
#include "key_table.h"
#include "sysvar_ids.h"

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
  return index >= 0 && index < clib::kErrorTextCount ? clib::kErrorTexts[index] : std::string_view();
}

uint8_t KeyTableEntry(int key) { return key >= 0 && key < keys::kKeyTableSize ? keys::kKeyTable[key] : 0; }

const std::vector<SystemVariable>& SystemVariables() {
  static const std::vector<SystemVariable> table = [] {
    std::vector<SystemVariable> out;
    for (const sysvar::SysVarDef& v : sysvar::kSysVars) {
      SystemVariable s;
      s.name = v.name;
      s.number = static_cast<uint16_t>(v.number);
      s.type = static_cast<uint8_t>(v.type);
      // A count of zero or less leaves dims empty, which readers take as one element.
      if (v.elements > 0) s.dims.push_back(static_cast<uint32_t>(v.elements));
      s.assignable = v.assignable;
      // The indirect variables take a reference value as their first index
      // and as many further indices as the referenced variable needs.
      s.indirect = v.number == 50 || v.number == 51 || v.number == 52 || v.number == 70;
      out.push_back(s);
    }
    return out;
  }();
  return table;
}

}  // namespace kavro::kavroc
