/*
 * Turns "key = value" text into a GameConfig, changing only the fields whose keys appear with a
 * valid value. Each line is trimmed, split at its first '=' and matched against a table of integer
 * keys, then against the title and the two file-type lists. A bad line adds a diagnostic and
 * parsing goes on, so one run reports many problems. The window size is checked after the last
 * line, because it depends on two keys.
 */
#include "game_config.h"

#include <cstdlib>
#include <cstring>

#include "common/cp932.h"

namespace kavro::kavroc {

namespace {

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

bool ParseInt(const std::string& s, int32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // Base 0 also takes 0x10 as 16 and 010 as octal 8. Values too large for long long saturate, so
  // the range test below still rejects them.
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (*end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// A list of file-type names ("png, jpg") into codes, at most `max` of them.
bool ParseOrder(const std::string& s, const char* const* names, int name_count, uint8_t* out, int max,
                std::string* bad) {
  // Clears one byte more than `max`, so `out` needs room for max + 1 and a full list still ends in
  // 0.
  std::memset(out, 0, static_cast<size_t>(max) + 1);
  int n = 0;
  size_t start = 0;
  // Empty items are skipped, so an empty value gives an all-zero list. `<=` is enough to end the
  // loop: after the last item `start` is size + 1.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = Trim(std::string_view(s).substr(start, comma - start));
    if (!item.empty()) {
      int code = 0;
      for (int i = 0; i < name_count; ++i)
        if (item == names[i]) code = i + 1;
      // Code 0 means no name matched. Repeated names are accepted and each takes a place.
      if (!code || n >= max) {
        *bad = item;
        return false;
      }
      out[n++] = static_cast<uint8_t>(code);
    }
    start = comma + 1;
  }
  return true;
}

// The position is the stored code, counted from 1: "jpg, png" becomes 3, 1. Reordering the names
// changes the compiled file.
const char* const kImageTypes[] = {"png", "bmp", "jpg", "gif", "psb", "webp"};
const char* const kSoundTypes[] = {"ogg", "wav"};

}  // namespace

void ParseGameConfig(std::string_view text, const std::string& file, GameConfig* c, std::vector<Diagnostic>* errors) {
  int line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    // A UTF-8 byte order mark would otherwise become part of the first key.
    if (line_no == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    const std::string t = Trim(line);
    // Comments take a whole line; a ';' or '#' after a value belongs to that value.
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    const size_t eq = line.find('=');
    const int key_col = static_cast<int>(line.find_first_not_of(" \t")) + 1;
    auto error = [&](int col, const std::string& msg) { errors->push_back({file, line_no, col, msg}); };
    if (eq == std::string_view::npos) {
      error(key_col, "expected key = value");
      continue;
    }
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    // The 1-based column just after '=': in "width=5" `eq` is 5 and the column is 7.
    const int value_col = static_cast<int>(eq) + 2;

    struct IntKey {
      const char* name;
      int32_t* field;
      int32_t lo, hi;
    };
    const IntKey int_keys[] = {
        {"width", &c->width, 0, 8192},         {"height", &c->height, 0, 8192},
        {"show_window", &c->show_window, 0, 1}, {"game_thread", &c->game_thread, 0, 1},
        {"debug", &c->debug, 0, 1},            {"sound", &c->sound, 0, 2},
        {"resizable", &c->resizable, 0, 1},    {"framed", &c->framed, 0, 1},
        {"lookup_a", &c->lookup_a, INT32_MIN, INT32_MAX}, {"lookup_b", &c->lookup_b, INT32_MIN, INT32_MAX},
        {"stored", &c->stored, INT32_MIN, INT32_MAX},     {"script_number", &c->kept_number, INT32_MIN, INT32_MAX},
    };
    bool known = false;
    for (const IntKey& k : int_keys) {
      if (key != k.name) continue;
      known = true;
      int32_t v;
      // A rejected value leaves the field as it was; when a key is repeated, the last valid value
      // wins.
      if (!ParseInt(value, &v) || v < k.lo || v > k.hi)
        error(value_col, key + " takes an integer from " + std::to_string(k.lo) + " to " + std::to_string(k.hi));
      else
        *k.field = v;
    }
    if (known) continue;
    if (key == "title") {
      bool ok = true;
      std::string cp = Utf8ToCp932(value, &ok);
      if (!ok) error(value_col, "the title holds a character that has no CP932 form");
      else if (cp.size() > 128) error(value_col, "the title may be at most 128 bytes in CP932");
      else c->title = cp;
    } else if (key == "image_order" || key == "sound_order") {
      const bool image = key == "image_order";
      std::string bad;
      // Parsed into a scratch buffer, so a bad list leaves the configured order untouched.
      uint8_t codes[8];
      if (!ParseOrder(value, image ? kImageTypes : kSoundTypes, image ? 6 : 2, codes, image ? 7 : 2, &bad)) {
        error(value_col, "unknown or surplus file type '" + bad + "' in " + key);
      } else if (image) {
        std::memcpy(c->image_order, codes, 8);
      } else {
        // Only two codes can be set, so the other two bytes are zeroed here.
        std::memset(c->sound_order, 0, 4);
        std::memcpy(c->sound_order, codes, 2);
      }
    } else {
      error(key_col, "unknown key '" + key + "'");
    }
  }
  // The engine accepts 0 x 0 (screen size) or 128..8192 x 16..8192.
  const bool screen = c->width == 0 && c->height == 0;
  if (!screen && (c->width < 128 || c->width > 8192 || c->height < 16 || c->height > 8192))
    errors->push_back({file, 0, 0, "width must be 128 to 8192 and height 16 to 8192 (or both 0)"});
}

}  // namespace kavro::kavroc
