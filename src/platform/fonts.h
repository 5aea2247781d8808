// Fonts: the font families of the system (fontconfig) and one-character
// rasterising into a 1-bit bitmap (FreeType), at the cell geometry a Windows
// font of height H has. The only place that includes fontconfig, FreeType or
// HarfBuzz; both backends share it (fonts are files).
//
// Geometry for a cell height H > 0 (see docs/text.md):
//   ppem    = round(H * unitsPerEm / (usWinAscent + usWinDescent))
//   ascent  = round(H * usWinAscent / (usWinAscent + usWinDescent))
//   descent = H - ascent, internal leading = H - ppem.
// A character drawn at (0, 0) has its baseline at row `ascent`; its 1-bit
// rendering (FreeType mono at ppem) lands at (bitmap_left, ascent - bitmap_top),
// clipped to the caller's bitmap.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::platform {

// One family as fontconfig lists it (names and paths UTF-8).
struct FontFamilyInfo {
  std::string name_ja;        // the family name in Japanese ("" when the family has none)
  std::string name_en;        // the family name in English (or the first name listed)
  std::vector<std::string> all_names;  // every family name (for matching substitutes)
  std::string file;           // the regular face
  int index = 0;              // face index in the file
  std::string bold_file;      // the family's bold face ("" none: bold is emboldened)
  int bold_index = 0;
  bool japanese = false;      // covers lang=ja
  bool fixed_pitch = false;   // spacing mono, dual or charcell
};

// Restricts fontconfig to these folders (none: the system configuration).
// Call before ListFontFamilies; a later call rebuilds the configuration and
// closes every open face. Returns 0, or -1 when fontconfig cannot start.
int SetFontFolders(const std::vector<std::string>& folders);

// Closes every face and releases fontconfig and FreeType (shutdown; every
// FontFace must be closed first).
void ShutdownFonts();

// Every family with an outline face, one entry per family name (a font
// installed twice is listed once), ordered by English name.
std::vector<FontFamilyInfo> ListFontFamilies();

// The face fontconfig chooses for a pattern such as "monospace:lang=ja" or
// "IPAGothic"; false when nothing matches. `need_japanese`: the match must
// cover lang=ja.
bool MatchFontPattern(const std::string& pattern, bool need_japanese, FontFamilyInfo* out);

struct FontFace;  // an open face at one height and weight

struct FontFaceRequest {
  std::string file;           // "" : fontconfig's default face
  int index = 0;
  std::string bold_file;      // used for weight 700 when set
  int bold_index = 0;
  int32_t height = 0;         // H, the cell height in pixels (> 0)
  int32_t weight = 400;       // 700: bold
  bool yen = false;           // draw 0x5C as U+00A5
  bool vertical = false;      // "@" face: double-byte characters in vertical form, turned
};
// Opens a face; nullptr when no face can be opened.
FontFace* OpenFontFace(const FontFaceRequest& request);
void CloseFontFace(FontFace* face);

struct FontMetrics {
  int32_t ppem = 0, ascent = 0, descent = 0, internal_leading = 0;
};
FontMetrics FaceMetrics(const FontFace* face);

// Draws one CP932 character (`code` is the byte, or lead << 8 | trail) at
// (0, 0) into `bits`: edge x edge pixels, rows of edge / 8 bytes, bit 7 the
// leftmost pixel, ink 0 (the caller filled it with 1s). A character the face
// lacks is drawn with the face fontconfig finds for it, else as .notdef.
// Returns the hinted advance in pixels, or -1 when nothing could be drawn.
int32_t DrawFontChar(FontFace* face, uint16_t code, uint8_t* bits, int32_t edge);

// Unicode of a CP932 character (0 when it has none).
uint32_t Cp932CodeToUnicode(uint16_t code);

}  // namespace kavro::platform
