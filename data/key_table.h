// The two tables that close kvc.kbn: the key table (key constant -> input
// number, 256 bytes) from keys.def and the 37 C library error texts from
// clib_errors.def.
//
//   kavro::keys::kKeys[]           {constant, name, input}
//   kavro::keys::kKeyTable         the 256 bytes as written to kvc.kbn
//   kavro::keys::FindKeyByName     row or nullptr
//   kavro::clib::kErrorTexts[37]   UTF-8 texts (CP932 in the file)
#pragma once
#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace kavro::keys {

constexpr int kKeyTableSize = 256;
constexpr int kKeyConstantsUsed = 129;  // constants 0..128 have system variables
constexpr uint8_t kNoKeyInput = 255;    // an input the engine never updates

struct KeyDef {
  int constant;
  std::string_view name;
  int input;  // index of the input table (0..255)
};

inline constexpr KeyDef kKeys[] = {
#define KV_KEY(constant, name, input) {constant, #name, input},
#include "keys.def"
#undef KV_KEY
};
constexpr int kKeyCount = static_cast<int>(std::size(kKeys));

namespace detail {
constexpr bool KeysWellFormed() {
  for (int i = 0; i < kKeyCount; ++i) {
    if (kKeys[i].constant != i) return false;  // dense from 0, in order
    if (kKeys[i].input < 0 || kKeys[i].input >= kKeyTableSize || kKeys[i].input == kNoKeyInput) return false;
  }
  return kKeyCount <= kKeyConstantsUsed;
}
constexpr std::array<uint8_t, kKeyTableSize> BuildKeyTable() {
  std::array<uint8_t, kKeyTableSize> t{};
  for (auto& b : t) b = kNoKeyInput;
  for (const KeyDef& k : kKeys) t[k.constant] = static_cast<uint8_t>(k.input);
  return t;
}
}  // namespace detail
static_assert(detail::KeysWellFormed(), "keys.def rows must be constants 0, 1, 2, ... with inputs below 255");

inline constexpr std::array<uint8_t, kKeyTableSize> kKeyTable = detail::BuildKeyTable();

constexpr const KeyDef* FindKeyByName(std::string_view name) {
  for (const KeyDef& k : kKeys)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace kavro::keys

namespace kavro::clib {

constexpr int kErrorTextCount = 37;

namespace detail {
inline constexpr int kNumbers[] = {
#define KV_CLIB_ERROR(number, text) number,
#include "clib_errors.def"
#undef KV_CLIB_ERROR
};
constexpr bool InOrder() {
  for (int i = 0; i < static_cast<int>(std::size(kNumbers)); ++i)
    if (kNumbers[i] != i) return false;
  return true;
}
}  // namespace detail

inline constexpr std::string_view kErrorTexts[] = {
#define KV_CLIB_ERROR(number, text) text,
#include "clib_errors.def"
#undef KV_CLIB_ERROR
};
static_assert(std::size(kErrorTexts) == kErrorTextCount && detail::InOrder(),
              "clib_errors.def must list numbers 0..36 in order");

}  // namespace kavro::clib
