// Engine settings: the compiled engine configuration (kvbin\kvcfg.kbn), the
// user settings (kvcfg.dat), the save-folder choice (kvsfs.dat), the save
// folder itself and the folder-writable test.
//
// Every reader runs once at start-up; the values stay for the run. Paths here
// are native (UTF-8, "/" separators, a trailing "/" on folders).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "error_ids.h"

namespace kavro::engine {

// Error numbers raised here (declared once, beside their texts, in data/).
using err::kErrConfigValueRange;
using err::kErrFileNotFound;
using err::kErrFileReadFailed;
using err::kErrTitleTooLong;

constexpr const char* kEngineConfigName = "kvbin\\kvcfg.kbn";
constexpr const char* kUserSettingsName = "kvcfg.dat";
constexpr const char* kSaveFolderSettingsName = "kvsfs.dat";

// kvbin\kvcfg.kbn, decoded.
struct EngineConfig {
  int32_t width = 0, height = 0;   // main window client size (screen size when both were 0)
  uint8_t show_at_start = 0;       // show the main window after the first frame
  uint8_t image_types[8] = {};     // image file-type search order, codes 1..6, 0 none
  uint8_t sound_types[4] = {};     // sound file-type search order (first 2 used)
  uint8_t game_thread_mode = 0;    // GameThreadMode
  uint8_t debug_mode = 0;          // DebugMode
  uint8_t sound_mode = 0;          // 0 off, 1 on, 2 required
  uint8_t resizable = 0;
  uint8_t framed = 1;
  int32_t stored_60 = 0;           // kept, not used
  int32_t lookup_switch_a = 0;     // data-file lookup switches of the game-file access
  int32_t lookup_switch_b = 0;
  std::string title = " ";         // CP932
  int32_t texture_width = 0;       // renderer texture sizes (0 until set)
  int32_t texture_height = 0;
};

// kvcfg.dat, applied to its defaults.
struct UserSettings {
  int32_t movie_player = 1;             // 0 MCI, 1 DirectShow
  uint8_t mmx_allowed = 1;
  uint8_t sse2_allowed = 1;
  int32_t worker_limit = 4;             // 1 when parallel drawing is off
  int32_t fullscreen_size = 0;          // 0 matching display mode, 1 monitor size
  int32_t fullscreen_placement = 1;     // stored value (settings 0..3 stored as 1, 2, 3, 0)
  int32_t drawing_mode = 3;             // stored value (settings 0..3 stored as 3, 2, 1, 0)
  uint8_t use_direct3d = 1;             // settings 2 and 3 switch it off
  uint8_t drawing_mode_flag = 0;        // the renderer's drawing-mode flag, at most 1 after a read
  uint8_t fullscreen_on_title_double_click = 0;
  int32_t user_value_10 = 0;            // offered to scripts
  int32_t device_option = 0;            // GPU device creation option
  int32_t texture_depth = 0;            // 0 32-bit A8R8G8B8, 1 16-bit A4R4G4B4
  uint8_t dither_16bit = 1;
  int32_t stored_15 = 0;
  uint8_t composition_off = 0;          // switch desktop composition off at start
  // Fixed renderer values set after a successful read of the file.
  bool renderer_values_set = false;
  int32_t texture_work_width = 0, texture_work_height = 0;
};

// Decodes a kvcfg.kbn image into config. screen_width/height stand in for a
// size of 0 x 0. Returns 0, or 1 after a reported error (901020 size or
// GameThreadMode out of range, 901000 title of 129 bytes or more, 104010 a
// file too short for its fields).
int DecodeEngineConfig(const uint8_t* data, size_t size, int32_t screen_width, int32_t screen_height,
                       EngineConfig* config);

// Reads kvbin\kvcfg.kbn through the game-file reader (engine hooks) and
// decodes it into EngineState's config. 0, 1 after a reported configuration
// error, -1 after a reported lookup failure.
int LoadEngineConfig();

// Applies 32 values of kvcfg.dat (missing ones count 0) to settings.
void ApplyUserSettings(const int32_t values[32], UserSettings* settings);
// Reads up to 128 bytes of a settings file into 32 values pre-set to 0.
// Returns false when the file does not exist or cannot be read.
bool ReadSettingsValues(const std::string& path, int32_t values[32]);

// Where kvcfg.dat and kvsfs.dat are looked for: the game folder first, then
// "kavro/" in the user's configuration folder. Returns the first that exists,
// or "" when none does.
std::string FindSettingsFile(const std::string& game_folder, const char* name);

// Reads kvcfg.dat into EngineState's user settings. Returns 0.
int LoadUserSettings();

// The save folder for a mode (0..3) and the special folders.
std::string SaveFolderFor(int32_t mode, const std::string& game_folder, const std::string& data_folder,
                          const std::string& documents_folder);
// Reads index 21 of kvsfs.dat and sets EngineState's save folder. Returns 0.
int ResolveSaveFolder();

// Creates and deletes a temporary file "ini..." in folder; returns true when
// that worked (false sets the folder-writable flag in the caller).
bool CheckFolderWritable(const std::string& folder);

// The maker and title words of the save-folder suffix.
constexpr const char* kSaveMakerWord = "Corvenith";
constexpr const char* kSaveTitleWord = "tovarine";

}  // namespace kavro::engine
