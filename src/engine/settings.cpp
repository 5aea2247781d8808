/*
 * Reads the little-endian start-up files and turns them into engine settings and a save folder.
 * The engine configuration is strict: a bad size, title length or thread mode is reported and
 * nothing is stored. The user files are lenient: a missing file keeps the defaults, and a value
 * that fails its range check leaves its field alone. The decoding helpers take their input as
 * arguments, and the load and resolve functions connect them to the shared EngineState. The save
 * folder is built from folders held in that state, so those must be set first.
 */
#include "engine/settings.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/bytes.h"
#include "common/report.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace kavro::engine {

namespace fs = std::filesystem;

namespace {

// Field offsets of kvcfg.kbn.
constexpr size_t kOffWidth = 16, kOffHeight = 20, kOffShow = 24, kOffImageTypes = 28, kOffSoundTypes = 36,
                 kOffGameThread = 40, kOffDebug = 44, kOffSound = 48, kOffResizable = 52, kOffFramed = 56,
                 kOffStored60 = 60, kOffLookupA = 64, kOffLookupB = 68, kOffTitleLength = 76, kOffTitle = 78;
constexpr size_t kMaxTitleBytes = 128;

// Does no bounds check: the caller must know that off + 4 bytes exist. The highest use reads bytes
// 68 to 71, inside the 78 bytes DecodeEngineConfig insists on.
int32_t I32(const uint8_t* d, size_t off) { return static_cast<int32_t>(ReadLE32(d + off)); }

// The next of 256, 512, 1024, 2048 at or above v; above 2048 gives 4096.
int32_t TextureSize(int32_t v) {
  // 800 gives 1024, and 1024 stays 1024 because the comparison includes equality.
  for (int32_t s : {256, 512, 1024, 2048})
    if (v <= s) return s;
  return 4096;
}

}  // namespace

int DecodeEngineConfig(const uint8_t* data, size_t size, int32_t screen_width, int32_t screen_height,
                       EngineConfig* config) {
  // The fixed fields end at the title length; reading past a short file
  // would take bytes that are not there.
  if (data == nullptr || size < kOffTitle) {
    ReportError(kErrFileReadFailed, 1, kEngineConfigName);
    return 1;
  }
  // Decoding fills a copy that is stored only at the end, so an error return leaves the caller's
  // config untouched. Starting from the old values also carries over texture sizes that are
  // already set.
  EngineConfig c = *config;
  int32_t w = I32(data, kOffWidth), h = I32(data, kOffHeight);
  // Only 0 for both asks for the screen size. 0 x 600 goes on to the range check and is refused,
  // since 0 is below 128.
  if (w == 0 && h == 0) {
    w = screen_width;
    h = screen_height;
  } else if (w < 128 || w > 8192 || h < 16 || h > 8192) {
    ReportError(kErrConfigValueRange, 1);
    return 1;
  }
  c.width = w;
  c.height = h;
  c.show_at_start = data[kOffShow];
  std::memcpy(c.image_types, data + kOffImageTypes, 8);
  std::memcpy(c.sound_types, data + kOffSoundTypes, 4);

  size_t title_length = ReadLE16(data + kOffTitleLength);
  if (title_length > kMaxTitleBytes) {
    ReportError(kErrTitleTooLong, 1);
    return 1;
  }
  // The first size check covers only the fixed part. A title of 10 bytes needs a file of at least
  // 88.
  if (size < kOffTitle + title_length) {
    ReportError(kErrFileReadFailed, 1, kEngineConfigName);
    return 1;
  }
  c.title.assign(reinterpret_cast<const char*>(data + kOffTitle), title_length);
  // A title with a NUL inside ends there, as a C string would.
  c.title.resize(std::strlen(c.title.c_str()));
  if (c.title.empty()) c.title = " ";

  // Checked as a full 32-bit value before it is narrowed: 256 cast straight to uint8_t would pass
  // as 0.
  int32_t game_thread = I32(data, kOffGameThread);
  if (game_thread != 0 && game_thread != 1) {
    ReportError(kErrConfigValueRange, 1);
    return 1;
  }
  c.game_thread_mode = static_cast<uint8_t>(game_thread);
  c.debug_mode = data[kOffDebug];
  c.sound_mode = data[kOffSound];
  c.resizable = data[kOffResizable];
  c.framed = data[kOffFramed];
  c.stored_60 = I32(data, kOffStored60);
  c.lookup_switch_a = I32(data, kOffLookupA);
  c.lookup_switch_b = I32(data, kOffLookupB);
  if (c.texture_width == 0) c.texture_width = TextureSize(c.width);
  if (c.texture_height == 0) c.texture_height = TextureSize(c.height);
  *config = c;
  return 0;
}

// Returns 0 or a negative value. With a hook, the buffer it hands out belongs to this function and
// is freed on success and on failure.
int ReadEngineFile(const char* name, std::vector<uint8_t>* out) {
  EngineHooks& hooks = Hooks();
  if (hooks.read_game_file) {
    uint8_t* data = nullptr;
    int32_t size = 0;
    int r = hooks.read_game_file(name, &data, &size);
    if (r != 0) {
      std::free(data);
      // A positive error from the hook becomes -1, so callers can rely on the sign.
      return r < 0 ? r : -1;
    }
    out->assign(data, data + (size > 0 ? size : 0));
    std::free(data);
    return 0;
  }
  // Loose file under the game folder: "\" separators become "/".
  std::string rel = name;
  for (char& ch : rel)
    if (ch == '\\') ch = '/';
  std::string path = State().game_folder + rel;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    ReportError(kErrFileNotFound, 1, name);
    return -1;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    ReportError(kErrFileReadFailed, 1, name);
    return -3;
  }
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 at the end and on an error alike. The error flag tells them apart and must be
  // read before fclose ends the stream.
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) {
    ReportError(kErrFileReadFailed, 1, name);
    return -3;
  }
  return 0;
}

int LoadEngineConfig() {
  std::vector<uint8_t> image;
  if (ReadEngineFile(kEngineConfigName, &image) != 0) return -1;
  EngineState& s = State();
  return DecodeEngineConfig(image.data(), image.size(), s.screen.width, s.screen.height, &s.config);
}

void ApplyUserSettings(const int32_t v[32], UserSettings* s) {
  auto flag = [](int32_t value, uint8_t* field) {
    if (value == 0 || value == 1) *field = static_cast<uint8_t>(value);
  };
  if (v[0] == 0 || v[0] == 1) s->movie_player = v[0];
  flag(v[2], &s->mmx_allowed);
  flag(v[3], &s->sse2_allowed);
  // The one value taken without a range check: 0 gives one worker, anything else four. A file too
  // short to hold it therefore also gives one.
  s->worker_limit = v[4] == 0 ? 1 : 4;
  if (v[6] == 0 || v[6] == 1) s->fullscreen_size = v[6];
  // Rotates by one: 0, 1, 2 become 1, 2, 3, and 3 wraps to 0.
  if (v[7] >= 0 && v[7] <= 3) s->fullscreen_placement = (v[7] + 1) % 4;
  if (v[8] >= 0 && v[8] <= 3) {
    // Reverses the order, so 0 becomes 3 and 3 becomes 0. Values 0 and 1 leave use_direct3d as it
    // was; they do not switch it back on.
    s->drawing_mode = 3 - v[8];
    if (v[8] >= 2) s->use_direct3d = 0;
  }
  flag(v[9], &s->fullscreen_on_title_double_click);
  if (v[10] == 0 || v[10] == 1) s->user_value_10 = v[10];
  if (v[12] == 0 || v[12] == 1) s->device_option = v[12];
  if (v[13] == 0 || v[13] == 1) s->texture_depth = v[13];
  flag(v[14], &s->dither_16bit);
  if (v[15] >= 0 && v[15] <= 2) s->stored_15 = v[15];
  flag(v[22], &s->composition_off);
}

bool ReadSettingsValues(const std::string& path, int32_t values[32]) {
  // Cleared before anything can fail, so the array is defined even when false is returned.
  for (int i = 0; i < 32; ++i) values[i] = 0;
  if (path.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  // A short file counts the missing values (and a partial last value's
  // missing bytes) as 0.
  (void)n;
  for (int i = 0; i < 32; ++i) values[i] = static_cast<int32_t>(ReadLE32(buf + 4 * i));
  return true;
}

std::string FindSettingsFile(const std::string& game_folder, const char* name) {
  std::error_code ec;
  // Plain concatenation: game_folder must already end in "/".
  std::string local = game_folder + name;
  if (fs::is_regular_file(local, ec)) return local;
  std::string user = platform::SpecialFolder(platform::Folder::kConfig) + "kavro/" + name;
  if (fs::is_regular_file(user, ec)) return user;
  return {};
}

int LoadUserSettings() {
  EngineState& s = State();
  int32_t values[32];
  // No file is a normal case: the defaults stay and renderer_values_set remains false.
  if (!ReadSettingsValues(FindSettingsFile(s.game_folder, kUserSettingsName), values)) return 0;
  ApplyUserSettings(values, &s.user);
  if (s.user.drawing_mode_flag > 1) s.user.drawing_mode_flag = 1;
  s.user.renderer_values_set = true;
  s.user.texture_work_width = 512;
  s.user.texture_work_height = 256;
  return 0;
}

std::string SaveFolderFor(int32_t mode, const std::string& game_folder, const std::string& data_folder,
                          const std::string& documents_folder) {
  std::string suffix = std::string(kSaveMakerWord) + "_SaveData/" + kSaveTitleWord + "/save/";
  switch (mode) {
    case 1: return data_folder + suffix;
    case 2: return documents_folder + suffix;
    case 3: return documents_folder + "My Games/" + suffix;
    default: return game_folder + "save/";
  }
}

int ResolveSaveFolder() {
  EngineState& s = State();
  int32_t values[32];
  int32_t mode = 0;
  // A missing file, a short one or a value outside 0 to 3 leaves mode 0, the "save/" folder inside
  // the game folder.
  if (ReadSettingsValues(FindSettingsFile(s.game_folder, kSaveFolderSettingsName), values) && values[21] >= 0 &&
      values[21] <= 3)
    mode = values[21];
  s.save_folder_mode = mode;
  s.save_folder = SaveFolderFor(mode, s.game_folder, s.appdata_folder, s.documents_folder);
  return 0;
}

bool CheckFolderWritable(const std::string& folder) {
  // Tests by really creating a file, so the answer covers whatever would stop a write. A failed
  // removal afterwards still counts as writable.
  std::string path = platform::CreateTempFile(folder, "ini");
  if (path.empty()) return false;
  std::error_code ec;
  fs::remove(path, ec);
  return true;
}

}  // namespace kavro::engine
