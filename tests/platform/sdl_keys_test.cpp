// The SDL backend's scan code to virtual-key table, against the USB HID
// usage numbers (the scan codes SDL reports) and the Windows key codes.
#include <gtest/gtest.h>

#include "platform/sdl/sdl_keys.h"

namespace kavro::platform {
namespace {

// Checks the ends of each run of keys and the single keys between them. The two numberings do not
// run in parallel, so no single offset fits.
TEST(SdlKeys, ScanCodesToVirtualKeys) {
  struct Case {
    const char* key;
    int scancode;  // USB HID usage
    int vk;
  };
  // F1 to F12 are 54 apart (58 to 112) but F13 to F24 only 20 (104 to 124). The digit 0 follows 9
  // in the scan codes and comes before 1 in the key codes, on the keypad as well. Both Enter keys
  // give 13, and the ISO and JIS extra keys share 226. A scan code without a key, below zero or
  // past the table gives 0.
  const Case kCases[] = {
      {"A", 4, 'A'},          {"Z", 29, 'Z'},         {"1", 30, '1'},        {"9", 38, '9'},
      {"0", 39, '0'},         {"Return", 40, 13},     {"Escape", 41, 27},    {"Backspace", 42, 8},
      {"Tab", 43, 9},         {"Space", 44, 32},      {"-", 45, 189},        {"=", 46, 187},
      {"[", 47, 219},         {"]", 48, 221},         {"\\", 49, 220},       {";", 51, 186},
      {"'", 52, 222},         {"`", 53, 192},         {",", 54, 188},        {".", 55, 190},
      {"/", 56, 191},         {"Caps Lock", 57, 20},  {"F1", 58, 112},       {"F12", 69, 123},
      {"Print Screen", 70, 44}, {"Scroll Lock", 71, 145}, {"Pause", 72, 19},  {"Insert", 73, 45},
      {"Home", 74, 36},       {"Page Up", 75, 33},    {"Delete", 76, 46},    {"End", 77, 35},
      {"Page Down", 78, 34},  {"Right", 79, 39},      {"Left", 80, 37},      {"Down", 81, 40},
      {"Up", 82, 38},         {"Num Lock", 83, 144},  {"Keypad /", 84, 111}, {"Keypad *", 85, 106},
      {"Keypad -", 86, 109},  {"Keypad +", 87, 107},  {"Keypad Enter", 88, 13}, {"Keypad 1", 89, 97},
      {"Keypad 0", 98, 96},   {"Keypad .", 99, 110},  {"ISO \\", 100, 226},  {"F13", 104, 124},
      {"F24", 115, 135},      {"JIS ro", 135, 226},   {"Left Ctrl", 224, 162}, {"Left Shift", 225, 160},
      {"Left Alt", 226, 164}, {"Right Ctrl", 228, 163}, {"Right Shift", 229, 161}, {"Right Alt", 230, 165},
      {"Left GUI", 227, 0},   {"unknown", 0, 0},      {"out of range", 100000, 0}, {"negative", -1, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(VirtualKeyOfScancode(c.scancode), c.vk) << c.key;
}

// The left and right codes of Shift, Ctrl and Alt fold in pairs into 16, 17 and 18; any other key
// in the table passes unchanged.
TEST(SdlKeys, MessagesCarryTheGenericModifierKeys) {
  struct Case {
    int vk, want;
  };
  const Case kCases[] = {{160, 16}, {161, 16}, {162, 17}, {163, 17}, {164, 18}, {165, 18}, {13, 13}, {'A', 'A'}};
  for (const Case& c : kCases) EXPECT_EQ(MessageKeyOf(c.vk), c.want) << c.vk;
}

}  // namespace
}  // namespace kavro::platform
