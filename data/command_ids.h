// Command codes, parameter identifiers and the catalogue table, all expanded
// from commands.def (do not write an identifier anywhere else).
//
//   kavro::cmd::LAYER_LOAD            the command code (enum kavro::cmd::Code)
//   kavro::arg::LAYER_LOAD::file      a parameter identifier (constexpr int)
//   kavro::cmd::kCommands[code]       {code, name, first parameter row, row count}
//   kavro::cmd::kParams[...]          {code, id, name, kind, range}, grouped by
//                                     command in identifier order
//   kavro::cmd::ParamsOf(code)        the rows of one command
//   kavro::cmd::ParamSlotCount(code)  highest identifier + 1 (0 without params):
//                                     the parameter count written to kvc.kbn,
//                                     identifiers without a row are fillers
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavro::cmd {

enum Code : int {
#define KV_CMD(code, NAME) NAME = code,
#define KV_ARG(NAME, id, pname, KIND, range)
#include "commands.def"
#undef KV_CMD
#undef KV_ARG
};

constexpr int kCommandCount = 117;   // codes 0..116
constexpr int kParamIdLimit = 124;   // identifiers 0..123
constexpr int kRangeCodeLimit = 29;  // range codes 0..28

// Parameter kind byte of kvc.kbn.
enum class ParamKind : uint8_t { NUM = 0, STR = 1, RAW = 2 };

// Filler for identifiers below a command's highest one that have no row:
// an empty name (no script can write it), number kind, no range check.
constexpr std::string_view kFillerParamName = "";

struct ParamDef {
  int code;               // command code
  int id;                 // parameter identifier
  std::string_view name;  // script name
  ParamKind kind;
  int range;              // range code
};

inline constexpr ParamDef kParams[] = {
#define KV_CMD(code, NAME)
#define KV_ARG(NAME, id, pname, KIND, range) {NAME, id, #pname, ParamKind::KIND, range},
#include "commands.def"
#undef KV_CMD
#undef KV_ARG
};
constexpr int kParamRowCount = static_cast<int>(std::size(kParams));

namespace detail {
// One entry per row of the .def file, in file order: the code of a command
// row, or -1 - code for a parameter row (used only by the order checks).
inline constexpr int kRowSequence[] = {
#define KV_CMD(code, NAME) code,
#define KV_ARG(NAME, id, pname, KIND, range) -1 - NAME,
#include "commands.def"
#undef KV_CMD
#undef KV_ARG
};
inline constexpr std::string_view kNames[] = {
#define KV_CMD(code, NAME) #NAME,
#define KV_ARG(NAME, id, pname, KIND, range)
#include "commands.def"
#undef KV_CMD
#undef KV_ARG
};

// Command rows are 0, 1, 2, ... with no gap; every parameter row belongs to
// the command row above it.
constexpr bool RowsInCodeOrder() {
  int next = 0;
  for (int v : kRowSequence) {
    if (v >= 0) {
      if (v != next) return false;
      ++next;
    } else if (-1 - v != next - 1) {
      return false;
    }
  }
  return next == kCommandCount;
}

// Within a command identifiers ascend strictly and stay below the limit;
// range codes and kinds are valid; names are non-empty and unique.
constexpr bool ParamRowsWellFormed() {
  for (int i = 0; i < kParamRowCount; ++i) {
    const ParamDef& p = kParams[i];
    if (p.id < 0 || p.id >= kParamIdLimit || p.range < 0 || p.range >= kRangeCodeLimit) return false;
    if (p.name.empty()) return false;
    if (i > 0 && kParams[i - 1].code == p.code && kParams[i - 1].id >= p.id) return false;
    for (int j = i + 1; j < kParamRowCount && kParams[j].code == p.code; ++j)
      if (kParams[j].name == p.name) return false;
  }
  return true;
}
}  // namespace detail

static_assert(std::size(detail::kNames) == kCommandCount, "commands.def must define codes 0..116");
static_assert(detail::RowsInCodeOrder(), "commands.def rows out of code order");
static_assert(detail::ParamRowsWellFormed(), "commands.def parameter row malformed");

struct CommandDef {
  int code;
  std::string_view name;
  int first_param;  // index into kParams
  int param_rows;   // number of rows in kParams
};

namespace detail {
constexpr std::array<CommandDef, kCommandCount> BuildCommands() {
  std::array<CommandDef, kCommandCount> out{};
  int row = 0;
  for (int c = 0; c < kCommandCount; ++c) {
    int first = row;
    while (row < kParamRowCount && kParams[row].code == c) ++row;
    out[c] = CommandDef{c, kNames[c], first, row - first};
  }
  return out;
}
}  // namespace detail

inline constexpr std::array<CommandDef, kCommandCount> kCommands = detail::BuildCommands();

constexpr std::span<const ParamDef> ParamsOf(int code) {
  if (code < 0 || code >= kCommandCount) return {};
  return std::span<const ParamDef>(kParams).subspan(kCommands[code].first_param, kCommands[code].param_rows);
}

// The parameter count P of kvc.kbn: highest identifier + 1.
constexpr int ParamSlotCount(int code) {
  auto ps = ParamsOf(code);
  return ps.empty() ? 0 : ps.back().id + 1;
}

// Row of (code, id), or nullptr for a filler or unknown identifier.
constexpr const ParamDef* FindParamById(int code, int id) {
  for (const ParamDef& p : ParamsOf(code))
    if (p.id == id) return &p;
  return nullptr;
}

// Row of a parameter by its script name, or nullptr.
constexpr const ParamDef* FindParamByName(int code, std::string_view name) {
  if (name.empty()) return nullptr;
  for (const ParamDef& p : ParamsOf(code))
    if (p.name == name) return &p;
  return nullptr;
}

// Command code by name (exact, case-sensitive), or -1.
constexpr int FindCommand(std::string_view name) {
  for (const CommandDef& c : kCommands)
    if (c.name == name) return c.code;
  return -1;
}

}  // namespace kavro::cmd

// kavro::arg::NAME::pname = identifier.
namespace kavro::arg {
#define KV_CMD(code, NAME)
#define KV_ARG(NAME, id, pname, KIND, range) \
  namespace NAME {                           \
  constexpr int pname = id;                  \
  }
#include "commands.def"
#undef KV_CMD
#undef KV_ARG
}  // namespace kavro::arg
