// Fonts on fontconfig (finding families and faces), FreeType (1-bit glyphs)
// and HarfBuzz (vertical forms of the "@" faces).
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SIZES_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/cp932.h"

namespace kavro::platform {

namespace {

// ---- CP932 to Unicode, built once through the code-page converter ----

uint32_t DecodeUtf8(const std::string& s) {
  // The string must hold exactly one UTF-8 character. An empty string, a second character or a bad
  // lead byte gives 0, which Cp932Table stores as "no Unicode value".
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (p[0] < 0x80) return n == 1 ? p[0] : 0;
  int len = (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3 : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || static_cast<size_t>(len) != n) return 0;
  // The shift leaves the payload bits of the lead byte: for E3 81 82, 0x7F >> 3 is 0x0F, so u
  // starts at 3, becomes 0xC1 after 81 and 0x3042 after 82.
  uint32_t u = p[0] & (0x7F >> len);
  for (int i = 1; i < len; ++i) u = (u << 6) | (p[i] & 0x3F);
  return u;
}

// Indexed by the whole 16-bit code, so no uint16_t can reach past the end. Codes that are neither
// a single byte set here nor a convertible pair stay 0. The table is built on the first call and
// kept for the life of the process.
const std::vector<uint32_t>& Cp932Table() {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(65536, 0);
    for (int b = 0; b < 0x80; ++b) t[b] = static_cast<uint32_t>(b);
    for (int b = 0xA1; b <= 0xDF; ++b) t[b] = 0xFF61 + (b - 0xA1);  // half-width katakana
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
      if (!IsCp932LeadByte(static_cast<uint8_t>(lead))) continue;
      for (int trail = 0x40; trail <= 0xFC; ++trail) {
        if (trail == 0x7F) continue;
        char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        bool ok = true;
        std::string u = Cp932ToUtf8(std::string_view(pair, 2), &ok);
        // The index puts the lead byte high, the same form DrawFontChar receives: lead 0x82 with
        // trail 0xA0 fills t[0x82A0] with 0x3042.
        if (ok) t[(lead << 8) | trail] = DecodeUtf8(u);
      }
    }
    return t;
  }();
  return table;
}

// ---- fontconfig ----

FcConfig* g_config = nullptr;

// Loads the system configuration on first use, unless SetFontFolders has already put one in place.
// A failed load leaves nullptr, so callers check the result and the next call tries again.
FcConfig* Config() {
  if (!g_config) g_config = FcInitLoadConfigAndFonts();
  return g_config;
}

// Copies the value out, because the string belongs to the pattern and dies with it. A missing
// value gives "", which ListFontFamilies uses to find the end of a list of names.
std::string PatternString(FcPattern* p, const char* object, int n = 0) {
  FcChar8* s = nullptr;
  return FcPatternGetString(p, object, n, &s) == FcResultMatch && s ? reinterpret_cast<const char*>(s) : "";
}
int PatternInt(FcPattern* p, const char* object, int fallback) {
  int v = 0;
  return FcPatternGetInteger(p, object, 0, &v) == FcResultMatch ? v : fallback;
}
// fontconfig also has an answer for "same language, other territory"; comparing against
// FcLangDifferentLang accepts that one as well as an exact match.
bool CoversJapanese(FcPattern* p) {
  FcLangSet* ls = nullptr;
  if (FcPatternGetLangSet(p, FC_LANG, 0, &ls) != FcResultMatch || !ls) return false;
  return FcLangSetHasLang(ls, reinterpret_cast<const FcChar8*>("ja")) != FcLangDifferentLang;
}
bool FixedSpacing(FcPattern* p) {
  int s = PatternInt(p, FC_SPACING, FC_PROPORTIONAL);
  return s == FC_MONO || s == FC_DUAL || s == FC_CHARCELL;
}

// ---- FreeType ----

FT_Library g_ft = nullptr;
// Faces by (file, index); each FontFace adds its own size object.
std::map<std::pair<std::string, int>, FT_Face> g_faces;
// Counts the FontFace handles given out and not yet closed. SetFontFolders frees the shared faces
// only at 0, since an open handle still points into them.
int g_open_handles = 0;

FT_Library Library() {
  if (!g_ft && FT_Init_FreeType(&g_ft) != 0) g_ft = nullptr;
  return g_ft;
}

// The cache owns the face, so callers must not free it. Several FontFace handles can share one
// face at different heights, each with its own FT_Size. Failures are not cached and are tried
// again next time.
FT_Face SharedFace(const std::string& file, int index) {
  auto key = std::make_pair(file, index);
  auto it = g_faces.find(key);
  if (it != g_faces.end()) return it->second;
  FT_Library lib = Library();
  FT_Face face = nullptr;
  if (!lib || FT_New_Face(lib, file.c_str(), index, &face) != 0) return nullptr;
  // A bitmap-only face has no em size to scale by, and MakeSized depends on one, so it is turned
  // away here.
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    return nullptr;
  }
  FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  g_faces[key] = face;
  return face;
}

// Windows cell metrics of a face: the ascent and descent that GDI's height
// divides by (usWinAscent and usWinDescent, else the face's own).
void WinMetrics(FT_Face face, int32_t* win_ascent, int32_t* win_descent, int32_t* typo_descender) {
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  int32_t a = 0, d = 0, td = face->descender;
  // FreeType marks an absent OS/2 table with version 0xFFFF, so the fields are read only when the
  // table is real.
  if (os2 && os2->version != 0xFFFF) {
    a = os2->usWinAscent;
    d = os2->usWinDescent;
    td = os2->sTypoDescender;
  }
  // Each step is tried only while the sum is not positive: the face's own ascender and descender
  // (the latter negative below the baseline), then the bounding box, then the bare em. MakeSized
  // divides by this sum, so it must not stay 0.
  if (a + d <= 0) {
    a = face->ascender;
    d = -face->descender;
  }
  if (a + d <= 0) {
    a = static_cast<int32_t>(face->bbox.yMax);
    d = static_cast<int32_t>(-face->bbox.yMin);
  }
  if (a + d <= 0) {
    a = face->units_per_EM;
    d = 0;
  }
  *win_ascent = a;
  *win_descent = d;
  *typo_descender = td;
}

// Integer division rounded to nearest with halves going up, for num >= 0 and den > 0: 5 / 2
// becomes (10 + 2) / 4 = 3.
int32_t RoundDiv(int64_t num, int64_t den) { return static_cast<int32_t>((2 * num + den) / (2 * den)); }

// A shared face at one pixel size. The size object belongs to this struct and is released by
// DoneSized; the face stays with g_faces.
struct SizedFace {
  FT_Face face = nullptr;
  FT_Size size = nullptr;
  int32_t ppem = 0;
  int32_t ascent = 0;
  int32_t em_centre_y = 0;  // 26.6, above the baseline
};

// With 1000 units per em, Windows ascent 900 and descent 300, a height of 24 gives ppem 20, ascent
// 18, descent 6 and internal leading 4. On failure *out is left untouched and the new size object
// is released.
bool MakeSized(FT_Face face, int32_t height, SizedFace* out, FontMetrics* metrics) {
  int32_t wa = 0, wd = 0, td = 0;
  WinMetrics(face, &wa, &wd, &td);
  int64_t sum = wa + wd;
  FT_Size size = nullptr;
  if (FT_New_Size(face, &size) != 0) return false;
  // FT_Set_Pixel_Sizes changes whichever size is active on the face. Without this step it would
  // rescale another handle that shares the face.
  FT_Activate_Size(size);
  int32_t ppem = std::max(1, RoundDiv(static_cast<int64_t>(height) * face->units_per_EM, sum));
  if (FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(ppem), static_cast<FT_UInt>(ppem)) != 0) {
    FT_Done_Size(size);
    return false;
  }
  out->face = face;
  out->size = size;
  out->ppem = ppem;
  out->ascent = RoundDiv(static_cast<int64_t>(height) * wa, sum);
  // The em square runs from the typographic descender up one em.
  int64_t upem = face->units_per_EM;
  // In 1/64 pixel: a typographic descender of -120 with 1000 units per em at ppem 20 gives 760 *
  // 20 * 64 / 2000 = 486, about 7.6 pixels above the baseline. DrawFontChar turns vertical glyphs
  // about this height.
  out->em_centre_y = static_cast<int32_t>((2 * td + upem) * ppem * 64 / (2 * upem));
  if (metrics) {
    metrics->ppem = ppem;
    metrics->ascent = out->ascent;
    metrics->descent = height - out->ascent;
    metrics->internal_leading = height - ppem;
  }
  return true;
}

}  // namespace

// What a caller holds as an open font. The glyph and fallback caches fill as characters are drawn,
// so even drawing changes the handle.
struct FontFace {
  SizedFace main;
  FontMetrics metrics;
  int32_t height = 0;
  bool embolden = false;
  bool yen = false;
  bool vertical = false;
  hb_font_t* hb = nullptr;
  std::unordered_map<uint32_t, uint32_t> vertical_glyphs;  // Unicode -> vertical glyph
  // FallbackFor hands out pointers to these values and keeps them in fallback_of. That works
  // because inserting into a std::map does not move its existing elements.
  std::map<std::pair<std::string, int>, SizedFace> fallbacks;  // faces found for missing characters
  std::unordered_map<uint32_t, const SizedFace*> fallback_of;  // nullptr: none has it
};

namespace {

void DoneSized(SizedFace& s) {
  if (s.size) FT_Done_Size(s.size);
  s.size = nullptr;
}

// Frees the shared faces, and FreeType frees their size objects along with them. No FontFace may
// be open at this point, or its pointers would dangle.
void ResetAll() {
  for (auto& [key, face] : g_faces) FT_Done_Face(face);
  g_faces.clear();
}

// The glyph of the vertical form of u (HarfBuzz's vert/vrt2), or gi.
uint32_t VerticalGlyph(FontFace* f, uint32_t u, uint32_t gi) {
  // A character without a vertical form is cached too, with its ordinary glyph, so each character
  // is shaped once per handle.
  auto it = f->vertical_glyphs.find(u);
  if (it != f->vertical_glyphs.end()) return it->second;
  uint32_t out = gi;
  if (!f->hb) f->hb = hb_ft_font_create_referenced(f->main.face);
  if (f->hb) {
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf32(buf, &u, 1, 0, 1);
    hb_buffer_guess_segment_properties(buf);
    // Set after the guess, which would otherwise leave the direction that is usual for the script.
    // Vertical forms are wanted, so the run must go top to bottom.
    hb_buffer_set_direction(buf, HB_DIRECTION_TTB);
    hb_buffer_set_language(buf, hb_language_from_string("ja", -1));
    const hb_feature_t features[2] = {{HB_TAG('v', 'e', 'r', 't'), 1, 0, static_cast<unsigned>(-1)},
                                      {HB_TAG('v', 'r', 't', '2'), 1, 0, static_cast<unsigned>(-1)}};
    hb_shape(f->hb, buf, features, 2);
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    // Only a single real glyph is taken. If shaping splits the character or ends in glyph 0, the
    // ordinary glyph stays.
    if (n == 1 && info[0].codepoint != 0) out = info[0].codepoint;
    hb_buffer_destroy(buf);
  }
  f->vertical_glyphs[u] = out;
  return out;
}

// fontconfig's best face that has u, at this face's cell height.
const SizedFace* FallbackFor(FontFace* f, uint32_t u) {
  // A miss is remembered as nullptr, so a character that no font has costs one fontconfig search
  // per handle and not one per drawing.
  auto it = f->fallback_of.find(u);
  if (it != f->fallback_of.end()) return it->second;
  const SizedFace* found = nullptr;
  FcPattern* pat = FcPatternCreate();
  FcCharSet* cs = FcCharSetCreate();
  FcCharSetAddChar(cs, u);
  FcPatternAddCharSet(pat, FC_CHARSET, cs);
  FcPatternAddString(pat, FC_LANG, reinterpret_cast<const FcChar8*>("ja"));
  FcConfigSubstitute(Config(), pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult r = FcResultNoMatch;
  FcPattern* m = FcFontMatch(Config(), pat, &r);
  if (m) {
    FcCharSet* mcs = nullptr;
    // FcFontMatch returns the nearest font even when it lacks the character, so coverage has to be
    // checked on the result.
    if (FcPatternGetCharSet(m, FC_CHARSET, 0, &mcs) == FcResultMatch && FcCharSetHasChar(mcs, u)) {
      auto key = std::make_pair(PatternString(m, FC_FILE), PatternInt(m, FC_INDEX, 0));
      auto fit = f->fallbacks.find(key);
      if (fit != f->fallbacks.end()) {
        found = &fit->second;
      } else if (FT_Face face = SharedFace(key.first, key.second)) {
        SizedFace s;
        if (MakeSized(face, f->height, &s, nullptr)) {
          s.ascent = f->main.ascent;  // one baseline for the whole cell
          found = &(f->fallbacks[key] = s);
        }
      }
    }
    FcPatternDestroy(m);
  }
  FcCharSetDestroy(cs);
  FcPatternDestroy(pat);
  f->fallback_of[u] = found;
  return found;
}

// Clears the destination bit under each set glyph bit, since ink is 0, and leaves the others
// alone. Rows above or below the bitmap are skipped.
void BlitMono(const FT_Bitmap& bm, int32_t x0, int32_t y0, uint8_t* bits, int32_t edge) {
  const int32_t row_bytes = edge / 8;
  const unsigned src_bytes = (bm.width + 7) / 8;
  for (unsigned r = 0; r < bm.rows; ++r) {
    int32_t y = y0 + static_cast<int32_t>(r);
    if (y < 0 || y >= edge) continue;
    const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
    uint8_t* dst = bits + static_cast<ptrdiff_t>(y) * row_bytes;
    for (unsigned k = 0; k < src_bytes; ++k) {
      // FreeType pads a row with clear bits, so whole bytes can be laid down.
      const unsigned sb = src[k];
      if (!sb) continue;
      const int32_t x = x0 + static_cast<int32_t>(8 * k);
      if (x >= 0 && x + 8 <= edge) {
        // An unaligned glyph byte spreads over two destination bytes: at x = 13 the shift is 5, so
        // its top three bits go into byte 1 and the low five into byte 2.
        const int shift = x & 7;
        dst[x >> 3] &= static_cast<uint8_t>(~(sb >> shift));
        if (shift) dst[(x >> 3) + 1] &= static_cast<uint8_t>(~(sb << (8 - shift)));
        continue;
      }
      // A byte that crosses the left or right edge is laid down pixel by pixel, so only its inside
      // part is drawn and nothing spills into a neighbouring row.
      for (int b = 0; b < 8; ++b) {
        const int32_t px = x + b;
        if ((sb & (0x80u >> b)) && px >= 0 && px < edge) dst[px >> 3] &= static_cast<uint8_t>(~(0x80 >> (px & 7)));
      }
    }
  }
}

}  // namespace

int SetFontFolders(const std::vector<std::string>& folders) {
  if (g_open_handles == 0) ResetAll();
  if (g_config) FcConfigDestroy(g_config);
  g_config = nullptr;
  // Loading the system configuration here, and not at first use, lets a failure show in the return
  // value.
  if (folders.empty()) return Config() ? 0 : -1;
  FcConfig* c = FcConfigCreate();
  if (!c) return -1;
  // The user's cache folder, so that scanning the folders can be kept.
  FcConfigParseAndLoadFromMemory(
      c, reinterpret_cast<const FcChar8*>("<fontconfig><cachedir prefix=\"xdg\">fontconfig</cachedir></fontconfig>"),
      FcFalse);
  for (const std::string& d : folders) FcConfigAppFontAddDir(c, reinterpret_cast<const FcChar8*>(d.c_str()));
  g_config = c;
  return 0;
}

// The order matters: faces go before the library that made them, and the configuration before
// FcFini. The pointers are cleared because Library and Config test them to decide whether to load.
void ShutdownFonts() {
  ResetAll();
  if (g_ft) FT_Done_FreeType(g_ft);
  g_ft = nullptr;
  if (g_config) FcConfigDestroy(g_config);
  g_config = nullptr;
  FcFini();
}

std::vector<FontFamilyInfo> ListFontFamilies() {
  std::vector<FontFamilyInfo> out;
  FcConfig* config = Config();
  if (!config) return out;
  FcPattern* pat = FcPatternCreate();
  // fontconfig returns only the properties named here. One that is read below but not listed would
  // silently come back as its fallback value.
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, FC_WIDTH,
                                     FC_SPACING, FC_LANG, FC_OUTLINE, nullptr);
  FcFontSet* fs = FcFontList(config, pat, os);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  if (!fs) return out;

  // p is borrowed from the font set, so fs must outlive by_family's use of it and is destroyed
  // only after the loop.
  struct Face {
    FcPattern* p;
    std::string file;
    int index, weight, slant, width;
  };
  std::map<std::string, std::vector<Face>> by_family;  // first family name -> faces
  for (int i = 0; i < fs->nfont; ++i) {
    FcPattern* p = fs->fonts[i];
    FcBool outline = FcFalse;
    // Only a font that says it has no outlines is skipped; one without the property is kept.
    if (FcPatternGetBool(p, FC_OUTLINE, 0, &outline) == FcResultMatch && !outline) continue;
    std::string family = PatternString(p, FC_FAMILY, 0);
    std::string file = PatternString(p, FC_FILE);
    if (family.empty() || file.empty()) continue;
    by_family[family].push_back({p, file, PatternInt(p, FC_INDEX, 0), PatternInt(p, FC_WEIGHT, FC_WEIGHT_REGULAR),
                                 PatternInt(p, FC_SLANT, FC_SLANT_ROMAN), PatternInt(p, FC_WIDTH, FC_WIDTH_NORMAL)});
  }
  for (auto& [family, faces] : by_family) {
    // The face closest to normal width, upright, regular weight (then by
    // file name, so two copies of a font give the same choice every run).
    auto score = [](const Face& f, int want_weight) {
      // Tuples compare from left to right, so width outranks slant and slant outranks weight: at
      // equal width an upright semibold beats a bold italic for the bold face.
      return std::make_tuple(std::abs(f.width - FC_WIDTH_NORMAL), f.slant != FC_SLANT_ROMAN,
                             std::abs(f.weight - want_weight), f.file, f.index);
    };
    const Face* regular = &faces[0];
    const Face* bold = nullptr;
    for (const Face& f : faces) {
      if (score(f, FC_WEIGHT_REGULAR) < score(*regular, FC_WEIGHT_REGULAR)) regular = &f;
      if (f.weight >= FC_WEIGHT_DEMIBOLD && (!bold || score(f, FC_WEIGHT_BOLD) < score(*bold, FC_WEIGHT_BOLD))) bold = &f;
    }
    FontFamilyInfo info;
    FcPattern* p = regular->p;
    // Name n and language n belong together in fontconfig's lists. The first name in each language
    // wins.
    for (int n = 0;; ++n) {
      std::string name = PatternString(p, FC_FAMILY, n);
      if (name.empty()) break;
      std::string lang = PatternString(p, FC_FAMILYLANG, n);
      info.all_names.push_back(name);
      if (lang == "ja" && info.name_ja.empty()) info.name_ja = name;
      if (lang == "en" && info.name_en.empty()) info.name_en = name;
    }
    if (info.name_en.empty()) info.name_en = family;
    info.file = regular->file;
    info.index = regular->index;
    // A family with only a bold face has it as its regular one too. No bold file is recorded then,
    // and OpenFontFace emboldens for bold requests.
    if (bold && bold->weight > regular->weight) {
      info.bold_file = bold->file;
      info.bold_index = bold->index;
    }
    info.japanese = CoversJapanese(p);
    info.fixed_pitch = FixedSpacing(p);
    out.push_back(std::move(info));
  }
  FcFontSetDestroy(fs);
  return out;
}

bool MatchFontPattern(const std::string& pattern, bool need_japanese, FontFamilyInfo* out) {
  FcConfig* config = Config();
  if (!config) return false;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (!pat) return false;
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult r = FcResultNoMatch;
  FcPattern* m = FcFontMatch(config, pat, &r);
  FcPatternDestroy(pat);
  if (!m) return false;
  // fontconfig nearly always finds some nearest font, so the Japanese requirement is tested on the
  // result. On failure *out is not touched. Neither all_names nor the bold file is filled in on
  // success.
  bool ok = !PatternString(m, FC_FILE).empty() && (!need_japanese || CoversJapanese(m));
  if (ok && out) {
    *out = FontFamilyInfo{};
    out->name_en = PatternString(m, FC_FAMILY, 0);
    out->file = PatternString(m, FC_FILE);
    out->index = PatternInt(m, FC_INDEX, 0);
    out->japanese = CoversJapanese(m);
    out->fixed_pitch = FixedSpacing(m);
  }
  FcPatternDestroy(m);
  return ok;
}

FontFace* OpenFontFace(const FontFaceRequest& req) {
  if (req.height <= 0) return nullptr;
  std::string file = req.file;
  int index = req.index;
  if (file.empty()) {
    FontFamilyInfo def;
    if (!MatchFontPattern("sans-serif", false, &def)) return nullptr;
    file = def.file;
    index = def.index;
  }
  bool bold = req.weight >= 700;
  bool use_bold_file = bold && !req.bold_file.empty();
  FT_Face face = use_bold_file ? SharedFace(req.bold_file, req.bold_index) : SharedFace(file, index);
  // A bold file that does not open is not fatal: the regular face is used and embolden is set
  // below to make up for it.
  if (!face && use_bold_file) {
    use_bold_file = false;
    face = SharedFace(file, index);
  }
  if (!face) return nullptr;
  auto f = std::make_unique<FontFace>();
  if (!MakeSized(face, req.height, &f->main, &f->metrics)) return nullptr;
  f->height = req.height;
  f->embolden = bold && !use_bold_file;
  f->yen = req.yen;
  f->vertical = req.vertical;
  ++g_open_handles;
  // Ownership passes to the caller, who gives the handle back through CloseFontFace.
  return f.release();
}

// Releases what the handle owns: the HarfBuzz font and its size objects. The faces stay in g_faces
// for the next OpenFontFace. A null handle is ignored and not counted.
void CloseFontFace(FontFace* f) {
  if (!f) return;
  if (f->hb) hb_font_destroy(f->hb);
  DoneSized(f->main);
  for (auto& [key, s] : f->fallbacks) DoneSized(s);
  delete f;
  --g_open_handles;
}

FontMetrics FaceMetrics(const FontFace* f) { return f ? f->metrics : FontMetrics{}; }

uint32_t Cp932CodeToUnicode(uint16_t code) { return Cp932Table()[code]; }

int32_t DrawFontChar(FontFace* f, uint16_t code, uint8_t* bits, int32_t edge) {
  if (!f || !bits || edge <= 0) return -1;
  uint32_t u = Cp932CodeToUnicode(code);
  if (code == 0x5C && f->yen) u = 0xA5;
  const SizedFace* s = &f->main;
  // A code without a Unicode value goes straight to glyph 0, the .notdef shape, with no fallback
  // search.
  FT_UInt gi = u ? FT_Get_Char_Index(s->face, u) : 0;
  if (gi == 0 && u != 0) {
    if (const SizedFace* fb = FallbackFor(f, u)) {
      s = fb;
      gi = FT_Get_Char_Index(s->face, u);
    }
  }
  const bool turn = f->vertical && code > 0xFF;
  // Glyph numbers mean something only within their own face, and the HarfBuzz font is built on the
  // main one. A glyph from a fallback face therefore keeps its ordinary form, but is still turned.
  if (turn && gi != 0 && s == &f->main) gi = VerticalGlyph(f, u, gi);
  // Handles share faces, so another height may have been active last. The glyph must be loaded at
  // this handle's size.
  FT_Activate_Size(s->size);
  FT_Face face = s->face;
  if (FT_Load_Glyph(face, gi, FT_LOAD_TARGET_MONO) != 0) return -1;
  FT_GlyphSlot slot = face->glyph;
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    if (f->embolden) {
      // In 1/64 pixel: at ppem 24 the strength is 64, one whole pixel.
      FT_Pos strength = s->ppem * 64 / 24;  // as FreeType's own synthetic bold
      FT_Outline_EmboldenXY(&slot->outline, strength, strength);
    }
    if (turn) {
      // A quarter turn anticlockwise about the em centre.
      FT_Pos cx = s->ppem * 32, cy = s->em_centre_y;
      FT_Outline_Translate(&slot->outline, -cx, -cy);
      // Maps (x, y) to (-y, x), so a point to the right of the centre moves above it. The two
      // translations put the em centre at the origin and back.
      FT_Matrix m{0, -0x10000, 0x10000, 0};
      FT_Outline_Transform(&slot->outline, &m);
      FT_Outline_Translate(&slot->outline, cx, cy);
    }
  }
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0) return -1;
  if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_MONO)
    BlitMono(slot->bitmap, slot->bitmap_left, s->ascent - slot->bitmap_top, bits, edge);
  // The advance is in 1/64 pixel and is rounded to nearest: 650 gives 682 >> 6 = 10.
  return static_cast<int32_t>((slot->advance.x + 32) >> 6);
}

}  // namespace kavro::platform
