// CP932 width and case conversion tables.
#include "vm/cp932_convert.h"

#include <cstdint>

#include "common/cp932.h"

namespace kavro::vm {

namespace {

// Full-width forms of 0x20..0x7E (the backslash's is the yen sign, the
// tilde's the overline, as Japanese fonts show them).
constexpr uint16_t kFullAscii[95] = {
    0x8140, 0x8149, 0x8168, 0x8194, 0x8190, 0x8193, 0x8195, 0x8166,  // 20
    0x8169, 0x816A, 0x8196, 0x817B, 0x8143, 0x817C, 0x8144, 0x815E,  // 28
    0x824F, 0x8250, 0x8251, 0x8252, 0x8253, 0x8254, 0x8255, 0x8256,  // 30
    0x8257, 0x8258, 0x8146, 0x8147, 0x8183, 0x8181, 0x8184, 0x8148,  // 38
    0x8197, 0x8260, 0x8261, 0x8262, 0x8263, 0x8264, 0x8265, 0x8266,  // 40
    0x8267, 0x8268, 0x8269, 0x826A, 0x826B, 0x826C, 0x826D, 0x826E,  // 48
    0x826F, 0x8270, 0x8271, 0x8272, 0x8273, 0x8274, 0x8275, 0x8276,  // 50
    0x8277, 0x8278, 0x8279, 0x816D, 0x818F, 0x816E, 0x814F, 0x8151,  // 58
    0x814D, 0x8281, 0x8282, 0x8283, 0x8284, 0x8285, 0x8286, 0x8287,  // 60
    0x8288, 0x8289, 0x828A, 0x828B, 0x828C, 0x828D, 0x828E, 0x828F,  // 68
    0x8290, 0x8291, 0x8292, 0x8293, 0x8294, 0x8295, 0x8296, 0x8297,  // 70
    0x8298, 0x8299, 0x829A, 0x816F, 0x8162, 0x8170, 0x8150,          // 78
};

// Full-width forms of the half-width katakana 0xA1..0xDF.
constexpr uint16_t kFullKana[63] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342,  // A1 。「」、・ヲァィ
    0x8344, 0x8346, 0x8348, 0x8383, 0x8385, 0x8387, 0x8362, 0x815B,  // A9 ゥェォャュョッー
    0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C, 0x834E,  // B1 アイウエオカキク
    0x8350, 0x8352, 0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E,  // B9 ケコサシスセソタ
    0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B, 0x836C,  // C1 チツテトナニヌネ
    0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D, 0x837E,  // C9 ノハヒフヘホマミ
    0x8380, 0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389, 0x838A,  // D1 ムメモヤユヨラリ
    0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,          // D9 ルレロワン゛゜
};

// These marks are ordinary entries of kFullKana as well, so a mark that does not join the kana
// before it still converts on its own, 0xDE to 0x814A and 0xDF to 0x814B.
constexpr uint8_t kVoicedMark = 0xDE;
constexpr uint8_t kSemiVoicedMark = 0xDF;

// Half-width kana that take the voiced mark (カ..ト, ハ..ホ, ウ) and the
// semi-voiced mark (ハ..ホ); the voiced form is the next code (ウ: ヴ 0x8394),
// the semi-voiced one the code after that.
bool TakesVoiced(uint8_t b) { return (b >= 0xB6 && b <= 0xC4) || (b >= 0xCA && b <= 0xCE) || b == 0xB3; }
bool TakesSemiVoiced(uint8_t b) { return b >= 0xCA && b <= 0xCE; }
// Call this only for a byte TakesVoiced accepts: the index is not checked, and adding 1 gives the
// voiced kana for those bytes alone. カ 0xB6 is index 21, 0x834A, so ガ is 0x834B. ウ needs its own
// case because 0x8345 + 1 is 0x8346, the small ェ.
uint16_t VoicedForm(uint8_t b) { return b == 0xB3 ? 0x8394 : static_cast<uint16_t>(kFullKana[b - 0xA1] + 1); }

// Reverse lookup: the single-byte form(s) of a double-byte code; 0 when none.
// second: the mark that follows the kana, or 0.
bool HalfForm(uint16_t code, uint8_t* first, uint8_t* second) {
  *second = 0;
  // On a match *first is set; when the function returns false it is left unwritten, so callers
  // must test the result before reading it.
  for (int k = 0; k < 95; ++k)
    if (kFullAscii[k] == code) { *first = static_cast<uint8_t>(0x20 + k); return true; }
  for (int k = 0; k < 63; ++k)
    if (kFullKana[k] == code) { *first = static_cast<uint8_t>(0xA1 + k); return true; }
  // Only codes missing from both tables get here. The range runs from the lowest to the highest
  // kana that takes a mark, and each one is composed again and compared: 0x8370 matches at 0xCA,
  // since 0x836E + 2 is 0x8370, and gives 0xCA 0xDF.
  for (uint8_t b = 0xB3; b <= 0xCE; ++b) {
    if (TakesVoiced(b) && VoicedForm(b) == code) { *first = b; *second = kVoicedMark; return true; }
    if (TakesSemiVoiced(b) && kFullKana[b - 0xA1] + 2 == code) { *first = b; *second = kSemiVoicedMark; return true; }
  }
  return false;
}

inline bool Put(char* out, size_t capacity, size_t* n, const uint8_t* bytes, size_t w) {
  // The >= keeps one byte free for the terminator. With capacity 5 and *n at 2, a pair fits (4 <
  // 5) and the terminator goes to index 4; at *n = 3 the pair is refused whole. A capacity of 0
  // refuses everything.
  if (*n + w >= capacity) return false;
  for (size_t k = 0; k < w; ++k) out[(*n)++] = static_cast<char>(bytes[k]);
  return true;
}

// Double-byte letter case pairs: (first upper, first lower, count).
struct CaseRange { uint16_t upper, lower, count; };
// A range can be listed here only if both of its runs are contiguous, because MapCase carries the
// offset over unchanged. Cyrillic has a gap in its lower-case run and is therefore handled by
// functions.
constexpr CaseRange kCaseRanges[] = {
    {0x8260, 0x8281, 26},  // full-width Latin
    {0x839F, 0x83BF, 24},  // Greek
};
// Cyrillic: А..Я 0x8440..0x8460, а..я 0x8470..0x8491 skipping 0x847F.
uint16_t CyrillicLower(uint16_t up) { int i = up - 0x8440; return static_cast<uint16_t>(0x8470 + i + (i >= 15 ? 1 : 0)); }
// Inverse of CyrillicLower. *up is written only when the result is true; the gap 0x847F counts as
// no letter.
bool CyrillicUpperOf(uint16_t low, uint16_t* up) {
  if (low < 0x8470 || low > 0x8491 || low == 0x847F) return false;
  // Codes above the gap lose one position: 0x8480 is 16 past 0x8470, becomes index 15 and maps to
  // 0x844F, while 0x847E stays at index 14 and maps to 0x844E.
  int i = low - 0x8470 - (low > 0x847F ? 1 : 0);
  *up = static_cast<uint16_t>(0x8440 + i);
  return true;
}

// Returns the code itself when it is no letter or already has the wanted case, so the caller can
// store the result without a test. For example 0x8283 to upper is offset 2 in the Latin range and
// gives 0x8262.
uint16_t MapCase(uint16_t code, bool to_upper) {
  for (const auto& r : kCaseRanges) {
    if (to_upper && code >= r.lower && code < r.lower + r.count) return static_cast<uint16_t>(r.upper + (code - r.lower));
    if (!to_upper && code >= r.upper && code < r.upper + r.count) return static_cast<uint16_t>(r.lower + (code - r.upper));
  }
  uint16_t up;
  if (to_upper && CyrillicUpperOf(code, &up)) return up;
  if (!to_upper && code >= 0x8440 && code <= 0x8460) return CyrillicLower(code);
  return code;
}

// Each replacement has as many bytes as the character it replaces, so the string keeps its length
// and the index stays valid while the text is edited in place.
void CaseConvert(std::string& t, bool to_upper, bool double_byte) {
  for (size_t i = 0; i < t.size();) {
    uint8_t b = static_cast<uint8_t>(t[i]);
    size_t w = Cp932CharLength(t, i);
    if (w == 2) {
      // Without double_byte the pair is still skipped as a unit. The second byte can look like a
      // letter: ア is 0x83 0x41, and treating its 0x41 as 'A' would turn it into another character.
      if (double_byte) {
        uint16_t c = MapCase(static_cast<uint16_t>((b << 8) | static_cast<uint8_t>(t[i + 1])), to_upper);
        t[i] = static_cast<char>(c >> 8);
        t[i + 1] = static_cast<char>(c & 0xFF);
      }
    } else if (to_upper && b >= 'a' && b <= 'z') {
      t[i] = static_cast<char>(b - 32);
    } else if (!to_upper && b >= 'A' && b <= 'Z') {
      t[i] = static_cast<char>(b + 32);
    }
    i += w;
  }
}

}  // namespace

// Reads one character per round and stops at the first one Put refuses, so the output ends on a
// whole character.
size_t ToFullWidth(const char* in, size_t length, char* out, size_t capacity) {
  size_t n = 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(in);
  for (size_t i = 0; i < length;) {
    uint8_t b = s[i];
    uint16_t code = 0;
    size_t used = 1;
    // Pairs are copied as they are. A lead byte that is the last input byte has no partner and is
    // handled below as a single byte.
    if (IsCp932LeadByte(b) && i + 1 < length) {
      if (!Put(out, capacity, &n, s + i, 2)) break;
      i += 2;
      continue;
    }
    if (b >= 0x20 && b <= 0x7E) {
      code = kFullAscii[b - 0x20];
    } else if (b >= 0xA1 && b <= 0xDF) {
      code = kFullKana[b - 0xA1];
      // Looks one byte ahead for a mark. 0xB6 0xDE becomes the single code 0x834B and uses two
      // input bytes; 0xB1 0xDE does not combine, so ア is written now and the mark gets its own
      // full-width form in the next round.
      if (i + 1 < length) {
        uint8_t m = s[i + 1];
        if (m == kVoicedMark && TakesVoiced(b)) { code = VoicedForm(b); used = 2; }
        else if (m == kSemiVoicedMark && TakesSemiVoiced(b)) { code = static_cast<uint16_t>(kFullKana[b - 0xA1] + 2); used = 2; }
      }
    }
    // A code of 0 means the byte has no full-width form, as with control characters, and it is
    // copied unchanged.
    if (code) {
      const uint8_t pair[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
      if (!Put(out, capacity, &n, pair, 2)) break;
    } else if (!Put(out, capacity, &n, s + i, 1)) {
      break;
    }
    i += used;
  }
  // Put keeps n below any non-zero capacity, so this write stays inside the buffer; with capacity
  // 0 there is no room even for the terminator.
  if (capacity) out[n] = 0;
  return n;
}

// Only double-byte characters are looked up. Single bytes, including kana that are already
// half-width, pass through unchanged.
size_t ToHalfWidth(const char* in, size_t length, char* out, size_t capacity) {
  size_t n = 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(in);
  for (size_t i = 0; i < length;) {
    uint8_t b = s[i];
    if (IsCp932LeadByte(b) && i + 1 < length) {
      uint8_t first, second;
      if (HalfForm(static_cast<uint16_t>((b << 8) | s[i + 1]), &first, &second)) {
        const uint8_t half[2] = {first, second};
        // Kana and mark go out in one call, so a full buffer never keeps the kana and loses its
        // mark: 0x834B needs room for both 0xB6 and 0xDE.
        if (!Put(out, capacity, &n, half, second ? 2 : 1)) break;
      } else if (!Put(out, capacity, &n, s + i, 2)) {
        break;
      }
      i += 2;
      continue;
    }
    if (!Put(out, capacity, &n, s + i, 1)) break;
    ++i;
  }
  if (capacity) out[n] = 0;
  return n;
}

void AsciiUpper(std::string& text) { CaseConvert(text, true, false); }
void AsciiLower(std::string& text) { CaseConvert(text, false, false); }
void Cp932Upper(std::string& text) { CaseConvert(text, true, true); }
void Cp932Lower(std::string& text) { CaseConvert(text, false, true); }

}  // namespace kavro::vm
