// The font list: the Windows names games ask for (resolved to installed
// families), then every family of the system by name bytes; each Japanese
// entry is followed by its "@" twin for vertical text.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

#include "common/cp932.h"
#include "platform/fonts.h"
#include "text/text_internal.h"

namespace kavro::text {

namespace {

// Builds the global font list in two parts, substitute names resolved to installed families and
// then the system's own families sorted by name. BuildFontList replaces the list as a whole, picks
// a fallback font by its index, and then resets the contexts, glyph cache and message buffer.
// FontList and PrintFontList show the last list built, which is empty until then.
struct Substitute {
  const char* name;   // UTF-8
  uint8_t pitch;
  const char* target;
};
// Each KV_FONT_SUB line of the included file becomes one row; row order decides both list order
// and which row wins a shared name.
constexpr Substitute kSubstitutes[] = {
#define KV_FONT_SUB(name, pitch, target) {name, pitch, target},
#include "font_substitutes.def"
#undef KV_FONT_SUB
};

// Tried in this order for every context; the first name in the list wins.
constexpr const char* kFallbackFonts[] = {"ＭＳ ゴシック", "標準ゴシック", "ＭＳ Ｐゴシック", "ＭＳ 明朝", "標準明朝"};

std::vector<FontEntry> g_fonts;

bool Resolve(const Substitute& sub, const std::vector<platform::FontFamilyInfo>& families, FontEntry* out) {
  std::string_view target = sub.target;
  platform::FontFamilyInfo found;
  bool ok = false;
  // A target with a colon is matched as a font pattern; any other must equal one of a family's
  // names exactly, and the first such family is taken.
  if (target.find(':') != std::string_view::npos) {
    ok = platform::MatchFontPattern(sub.target, true, &found);
  } else {
    for (const platform::FontFamilyInfo& f : families) {
      if (std::find(f.all_names.begin(), f.all_names.end(), target) != f.all_names.end()) {
        found = f;
        ok = true;
        break;
      }
    }
  }
  if (!ok) return false;
  // The entry keeps the name that games ask for, while its files come from the family found.
  out->name = Utf8ToCp932(sub.name);
  out->file = found.file;
  out->index = found.index;
  out->bold_file = found.bold_file;
  out->bold_index = found.bold_index;
  out->script_flag = 0;
  out->pitch = sub.pitch;
  out->yen = true;
  return true;
}

void AddWithTwin(std::vector<FontEntry>& list, const FontEntry& e) {
  list.push_back(e);
  if (e.script_flag != 0) return;
  // The twin shares the font files and differs only in its name and vertical flag.
  FontEntry twin = e;
  twin.name = "@" + e.name;
  twin.vertical = true;
  list.push_back(std::move(twin));
}

}  // namespace

int BuildFontList(const std::vector<std::string>& folders) {
  platform::SetFontFolders(folders);
  std::vector<platform::FontFamilyInfo> families = platform::ListFontFamilies();

  std::vector<FontEntry> list;
  std::set<std::string> taken;
  for (size_t i = 0; i < std::size(kSubstitutes); ++i) {
    const Substitute& sub = kSubstitutes[i];
    std::string name = Utf8ToCp932(sub.name);
    if (taken.count(name)) continue;
    FontEntry e;
    if (!Resolve(sub, families, &e)) continue;
    // Recorded only after success, so a row that fails leaves its name free for a later row.
    taken.insert(name);
    AddWithTwin(list, e);
  }

  std::vector<FontEntry> system;
  // Separate from taken: a system family may repeat a substitute's name, and a search from the
  // front meets the substitute first.
  std::set<std::string> seen;
  for (const platform::FontFamilyInfo& f : families) {
    bool ok = false;
    std::string name;
    if (!f.name_ja.empty()) name = Utf8ToCp932(f.name_ja, &ok);
    // Falls back to the English name when the Japanese one is missing or does not convert to
    // CP932.
    if (!ok) name = Utf8ToCp932(f.name_en, &ok);
    if (!ok || name.empty() || !seen.insert(name).second) continue;
    FontEntry e;
    e.name = name;
    e.file = f.file;
    e.index = f.index;
    e.bold_file = f.bold_file;
    e.bold_index = f.bold_index;
    e.script_flag = f.japanese ? 0 : 1;
    e.pitch = f.fixed_pitch ? 0 : 1;
    system.push_back(std::move(e));
  }
  // Sorted before twins are added, so each "@" entry stays right behind its base.
  std::sort(system.begin(), system.end(), [](const FontEntry& a, const FontEntry& b) { return a.name < b.name; });
  for (const FontEntry& e : system) AddWithTwin(list, e);
  g_fonts = std::move(list);

  bool japanese = std::any_of(g_fonts.begin(), g_fonts.end(), [](const FontEntry& e) { return e.script_flag == 0; });
  if (!japanese)
    std::fprintf(stderr,
                 "kavro: no Japanese font found; text is drawn with fontconfig's default face "
                 "(install fonts-ipafont-gothic, fonts-noto-cjk or fonts-vlgothic)\n");

  // Stays -1 when none of the fallback names is in the list.
  int32_t font = -1;
  for (const char* want : kFallbackFonts) {
    std::string name = Utf8ToCp932(want);
    for (size_t i = 0; i < g_fonts.size() && font < 0; ++i)
      if (g_fonts[i].name == name) font = static_cast<int32_t>(i);
    if (font >= 0) break;
  }
  ResetContexts(font);
  ClearGlyphCache();
  Message() = MessageBuffer{};
  return static_cast<int>(g_fonts.size());
}

const std::vector<FontEntry>& FontList() { return g_fonts; }

void PrintFontList(std::FILE* out) {
  for (size_t i = 0; i < g_fonts.size(); ++i) {
    const FontEntry& e = g_fonts[i];
    // Numbers are printed from 1, whereas the index given to ResetContexts counts from 0.
    std::fprintf(out, "%zu\t%d\t%d\t%s\t%s\n", i + 1, e.script_flag, e.pitch, Cp932ToUtf8(e.name).c_str(),
                 e.file.c_str());
  }
}

}  // namespace kavro::text
