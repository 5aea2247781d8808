// System variables, expanded from sysvars.def.
//
//   kavro::sysvar::sys_date                 = 0 (constexpr int, the number)
//   kavro::sysvar::kSysVars[]               {number, name, type, elements, assignable}
//   kavro::sysvar::FindSysVar(number)       row or nullptr
//   kavro::sysvar::FindSysVarByName(name)   row or nullptr
#pragma once
#include <cstdint>
#include <iterator>
#include <string_view>

namespace kavro::sysvar {

// Value type byte of a variable definition.
enum class Type : uint8_t { INT = 1, DBL = 2, STR = 3 };

constexpr int kSysVarLimit = 1000;  // numbers below this are system variables

#define KV_SYSVAR(number, name, TYPE, elements, assignable) constexpr int name = number;
#include "sysvars.def"
#undef KV_SYSVAR

struct SysVarDef {
  int number;
  std::string_view name;
  Type type;
  int elements;     // 0: plain variable; n: one dimension of n elements
  bool assignable;  // LET reaches engine state
};

inline constexpr SysVarDef kSysVars[] = {
#define KV_SYSVAR(number, name, TYPE, elements, assignable) {number, #name, Type::TYPE, elements, assignable != 0},
#include "sysvars.def"
#undef KV_SYSVAR
};
constexpr int kSysVarCount = static_cast<int>(std::size(kSysVars));

namespace detail {
constexpr bool SysVarsWellFormed() {
  for (int i = 0; i < kSysVarCount; ++i) {
    const SysVarDef& v = kSysVars[i];
    if (v.number < 0 || v.number >= kSysVarLimit || v.elements < 0 || v.elements > 4000000) return false;
    if (i > 0 && kSysVars[i - 1].number >= v.number) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::SysVarsWellFormed(), "sysvars.def rows must ascend, numbers below 1000");

constexpr const SysVarDef* FindSysVar(int number) {
  for (const SysVarDef& v : kSysVars)
    if (v.number == number) return &v;
  return nullptr;
}

constexpr const SysVarDef* FindSysVarByName(std::string_view name) {
  for (const SysVarDef& v : kSysVars)
    if (v.name == name) return &v;
  return nullptr;
}

}  // namespace kavro::sysvar
