// Error numbers and message texts, expanded from errors.def.
//
//   kavro::err::kErrLabelNotFound        = 108180 (constexpr int32_t)
//   kavro::err::kErrors[]                {number, name, args, text (UTF-8), builtin}
//   kavro::err::FindError(number)        row or nullptr
//
// args lists the printf arguments of the raising calls: 's' const char*,
// 'd' int, 'L' int64_t (passed to %lld).
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace kavro::err {

#define KV_ERROR(number, Name, args, text) constexpr int32_t kErr##Name = number;
#define KV_BUILTIN_ERROR(number, Name, args, text) constexpr int32_t kErr##Name = number;
#include "errors.def"
#undef KV_ERROR
#undef KV_BUILTIN_ERROR

struct ErrorDef {
  int32_t number;
  std::string_view name;  // Name without the kErr prefix
  std::string_view args;  // printf argument kinds, see above
  std::string_view text;  // UTF-8; converted to CP932 when written or shown
  bool builtin;           // text built into the engine, not written to kve.kbn
};

inline constexpr ErrorDef kErrors[] = {
#define KV_ERROR(number, Name, args, text) {number, #Name, args, text, false},
#define KV_BUILTIN_ERROR(number, Name, args, text) {number, #Name, args, text, true},
#include "errors.def"
#undef KV_ERROR
#undef KV_BUILTIN_ERROR
};
constexpr int kErrorCount = static_cast<int>(std::size(kErrors));

// The message file holds at most this many entries.
constexpr int kMaxMessageEntries = 256;

namespace detail {
constexpr bool ErrorsAscending() {
  for (int i = 1; i < kErrorCount; ++i)
    if (kErrors[i - 1].number >= kErrors[i].number) return false;
  return true;
}
}  // namespace detail
static_assert(detail::ErrorsAscending(), "errors.def rows must ascend by number without repeats");
static_assert(kErrorCount <= kMaxMessageEntries, "more error texts than the message file can hold");

constexpr const ErrorDef* FindError(int32_t number) {
  for (const ErrorDef& e : kErrors)
    if (e.number == number) return &e;
  return nullptr;
}

}  // namespace kavro::err
