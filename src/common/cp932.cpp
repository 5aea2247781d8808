/*
 * Searches CP932 text for single-byte characters and converts between CP932 and UTF-8 with iconv.
 * Both searches step over whole characters from the start of the string. Both conversions share
 * one routine, which locks the converter of its direction, opens it when needed and puts '?' for
 * input it cannot convert.
 */
#include "common/cp932.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

namespace kavro {

size_t Cp932Find(std::string_view s, char c, size_t pos) {
  // The walk starts at 0 even for a larger pos, because only the characters before a byte tell
  // whether it is a trail byte. In 83 5C, a search for 5C from pos 1 steps from 0 to 2 and finds
  // nothing.
  size_t i = 0;
  while (i < s.size()) {
    if (i >= pos && s[i] == c) return i;
    i += Cp932CharLength(s, i);
  }
  return std::string_view::npos;
}

size_t Cp932FindLast(std::string_view s, char c) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < s.size(); i += Cp932CharLength(s, i))
    if (s[i] == c) found = i;
  return found;
}

namespace {

// One iconv converter per direction, opened on first use. iconv_t is not
// thread-safe, so each use holds its converter's mutex.
struct Converter {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  std::mutex mu;
};

std::string Convert(Converter& conv, const char* to, const char* from, std::string_view in, bool* ok) {
  std::lock_guard<std::mutex> lock(conv.mu);
  if (conv.cd == reinterpret_cast<iconv_t>(-1)) conv.cd = iconv_open(to, from);
  if (ok) *ok = true;
  std::string out;
  if (conv.cd == reinterpret_cast<iconv_t>(-1)) {  // no converter: pass ASCII through
    for (char ch : in) out.push_back(static_cast<uint8_t>(ch) < 0x80 ? ch : '?');
    if (ok) *ok = false;
    return out;
  }
  // Clears any conversion state left by the previous call on this shared converter.
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (src_left > 0) {
    size_t r = iconv(conv.cd, &src, &src_left, &dst, &dst_left);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      // The offset is kept because resize may move the buffer and leave dst dangling.
      size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL: replace one input byte and go on.
    if (ok) *ok = false;
    if (dst_left == 0) {
      size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
    }
    *dst++ = '?';
    --dst_left;
    // Only one byte is skipped, so a three-byte UTF-8 character that CP932 lacks can become three
    // '?'.
    ++src;
    --src_left;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

Converter g_to_utf8;
Converter g_to_cp932;

}  // namespace

std::string Cp932ToUtf8(std::string_view cp932, bool* ok) { return Convert(g_to_utf8, "UTF-8", "CP932", cp932, ok); }
std::string Utf8ToCp932(std::string_view utf8, bool* ok) { return Convert(g_to_cp932, "CP932", "UTF-8", utf8, ok); }

}  // namespace kavro
