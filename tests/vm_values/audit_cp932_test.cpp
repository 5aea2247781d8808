// Width and case conversion over every character they cover: the half-width
// conversion is the reverse of the full-width one, and each double-byte
// letter's upper and lower forms map onto each other.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/cp932.h"
#include "vm/cp932_convert.h"

using namespace kavro::vm;

namespace {

std::string Full(const std::string& s) {
  char buf[4096];
  return std::string(buf, ToFullWidth(s.data(), s.size(), buf, sizeof buf));
}
std::string Half(const std::string& s) {
  char buf[4096];
  return std::string(buf, ToHalfWidth(s.data(), s.size(), buf, sizeof buf));
}
std::string Pair(int code) { return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

// Every printable ASCII character and every half-width katakana, alone and
// with each sound mark, becomes one double-byte character per converted
// character, no two the same, and comes back unchanged.
TEST(AuditCp932, FullWidthIsOneToOneAndHalfWidthReversesIt) {
  std::set<std::string> seen;
  int voiced = 0, semi_voiced = 0;
  for (int b = 0x20; b <= 0xDF; ++b) {
    if (b > 0x7E && b < 0xA1) continue;
    SCOPED_TRACE(b);
    const std::string one(1, static_cast<char>(b));
    const std::string full = Full(one);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_TRUE(kavro::IsCp932LeadByte(static_cast<uint8_t>(full[0])));
    EXPECT_TRUE(seen.insert(full).second) << "two characters share a full-width form";
    EXPECT_EQ(Half(full), one);
    if (b < 0xA1 || b > 0xDD) continue;
    for (char mark : {'\xDE', '\xDF'}) {
      const std::string with_mark = one + mark;
      const std::string f = Full(with_mark);
      if (f.size() == 2) {  // the kana took the mark: one voiced character
        EXPECT_TRUE(seen.insert(f).second) << "a voiced form repeats another form";
        (mark == '\xDE' ? voiced : semi_voiced)++;
      } else {
        EXPECT_EQ(f, full + Full(std::string(1, mark)));
      }
      EXPECT_EQ(Half(f), with_mark);
    }
  }
  // Ka to To (15), Ha to Ho (5) and U take the voiced mark;
  // Ha to Ho the semi-voiced one.
  EXPECT_EQ(voiced, 21);
  EXPECT_EQ(semi_voiced, 5);
  // Characters without such forms pass unchanged both ways.
  for (const std::string& keep : {std::string("\x7F\xA0\xFD"), Pair(0x88A0), Pair(0x82A0), Pair(0x8394 + 1)}) {
    EXPECT_EQ(Full(keep), keep);
    EXPECT_EQ(Half(keep), keep);
  }
}

struct LetterRange {
  const char* name;
  int upper_first, lower_first, count;
  int skip_lower;  // a code inside the lower range that is not a letter (0: none)
};
constexpr LetterRange kLetters[] = {
    {"full-width Latin", 0x8260, 0x8281, 26, 0},
    {"Greek", 0x839F, 0x83BF, 24, 0},
    {"Cyrillic", 0x8440, 0x8470, 33, 0x847F},
};

TEST(AuditCp932, DoubleByteLettersPairUp) {
  for (const auto& r : kLetters) {
    SCOPED_TRACE(r.name);
    int lower = r.lower_first;
    for (int k = 0; k < r.count; ++k, ++lower) {
      if (lower == r.skip_lower) ++lower;
      const std::string up = Pair(r.upper_first + k), low = Pair(lower);
      std::string s = up;
      Cp932Lower(s);
      EXPECT_EQ(s, low) << k;
      Cp932Upper(s);
      EXPECT_EQ(s, up) << k;
      Cp932Upper(s);
      EXPECT_EQ(s, up) << k;  // already upper
      // The ASCII-only forms leave every double-byte letter alone.
      s = low;
      AsciiUpper(s);
      EXPECT_EQ(s, low);
      s = up;
      AsciiLower(s);
      EXPECT_EQ(s, up);
    }
  }
  // Double-byte characters between and around the ranges keep their case.
  for (int code : {0x825F, 0x827A, 0x8280, 0x829B, 0x839E, 0x83B7, 0x83D7, 0x843F, 0x8461, 0x847F, 0x8492}) {
    SCOPED_TRACE(code);
    std::string s = Pair(code);
    Cp932Upper(s);
    EXPECT_EQ(s, Pair(code));
    Cp932Lower(s);
    EXPECT_EQ(s, Pair(code));
  }
  // ASCII letters change in both forms.
  std::string s = "aZ";
  Cp932Upper(s);
  EXPECT_EQ(s, "AZ");
  Cp932Lower(s);
  EXPECT_EQ(s, "az");
}

}  // namespace
