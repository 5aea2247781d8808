// System variables: the variables numbered below 1000, whose values are the
// engine's own state rather than stored elements.
//
// The element readers and LET of the variable store call the entry points
// below for every variable number below 1000, by the variable's type. The
// state that belongs to subsystems not yet in the VM (input table, windows,
// message buffer, start-up facts) lives in SystemState; its owners write it
// through SystemVars() or plug in the input hooks.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::vm {

// ---- readers (element index = the flat index, or the reference value for
// the indirect variables 50, 51, 52 and 70) ----

// Integer system variable; numbers without a meaning read 0.
int64_t ReadSystemInt(int32_t number, int64_t element);
// Double system variable; numbers without a meaning read 0.0.
double ReadSystemDouble(int32_t number, int64_t element);
// Text system variable copied into dest (kSystemTextSize bytes, always
// terminated); returns its length, or -1 after a report (a dropped-file
// name outside the list: 107010), in which case the evaluation fails.
constexpr size_t kSystemTextSize = 4096;
int ReadSystemText(int32_t number, int64_t element, char* dest);

// ---- assignments by LET (value already evaluated by the record's type) ----
// op: the compound operator of the target (0 set .. 8 exclusive OR); used
// only by the indirect integer (50) and the call parameters (53, 54).
// Return 0, or -1 after a report: 101150 for an integer or text variable
// that cannot be assigned, 108230 when an indirect target has the wrong type.
int AssignSystemInt(int32_t number, int64_t element, uint8_t op, int64_t value);
// Doubles that cannot be assigned are left unchanged without a report (0).
int AssignSystemDouble(int32_t number, int64_t element, uint8_t op, double value);
int AssignSystemText(int32_t number, int64_t element, const char* text, size_t length);

// ---- input counters ----

// Sets an input's hold counter as a script assignment does: while the input
// is up its counter takes a negative value (else 0); while it is down a
// positive value (else 0).
void SetInputCounter(int32_t input, int64_t value);

// Joystick inputs: joystick j (0..15) direction k (0 up, 1 down, 2 left,
// 3 right) and button element b (joystick b / 32, button b % 32).
constexpr int32_t JoystickDirectionInput(int64_t j, int k) { return static_cast<int32_t>(384 + 36 * j + k); }
constexpr int32_t JoystickButtonInput(int64_t b) { return static_cast<int32_t>(388 + 36 * (b / 32) + b % 32); }

// Access to the input table. The defaults keep a private table of
// kInputCount inputs (all up, counters 0); the input subsystem replaces
// them with its own. Input numbers outside 0..kInputCount-1 read 0 and
// ignore writes before any hook is called.
constexpr int32_t kInputCount = 1024;
struct InputHooks {
  int64_t (*hold_counter)(int32_t input) = nullptr;  // signed hold counter
  uint8_t (*state)(int32_t input) = nullptr;          // 0 up, non-zero down
  int64_t (*press_count)(int32_t input) = nullptr;
  void (*set_hold_counter)(int32_t input, int64_t value) = nullptr;
  void (*set_press_count)(int32_t input, int64_t value) = nullptr;
};
// Installs hooks; a null entry restores that entry's default.
void SetInputHooks(const InputHooks& hooks);

// ---- engine state read by the system variables ----

struct DateTimeFields {           // local time
  int32_t year = 0, month = 0, day = 0, day_of_week = 0;  // day_of_week 0 = Sunday
  int32_t hour = 0, minute = 0, second = 0, millisecond = 0;
};
DateTimeFields LocalTimeNow();
// Tests: replaces the clock that LocalTimeNow reads (null restores it).
void SetLocalTimeSource(DateTimeFields (*source)());

struct SystemState {
  // Taken at start-up (CaptureStartUpState fills what the system can tell).
  DateTimeFields start_time;
  int64_t os_version_code = 0;
  int64_t directx_version = 9;
  int32_t screen_bits = 32, screen_width = 0, screen_height = 0;
  std::vector<std::string> command_line;  // [0] the program as named, then up to 8 arguments (CP932)
  // Folders: CP932 paths with "\" separators, ending in "\".
  std::string game_folder;                // (103)
  std::string data_folder;                // (104)
  std::string save_folder;                // (105)
  std::string appdata_folder;             // (106)
  std::string documents_folder;           // (107)

  // Engine configuration and settings.
  uint8_t sound_on = 0;
  uint8_t folder_test_failed = 0;
  int64_t save_folder_mode = 0;
  int64_t user_value_10 = 0;
  uint8_t renderer_in_use = 0;            // 1 while the GPU renderer draws

  // Main loop. Variable 110 reads the executor's own pass count; pass_count
  // here is the engine's copy for its reports.
  int64_t frame_count = 0, pass_count = 0;

  // Window notices and input (set as window messages arrive).
  uint8_t maximize_notice = 0, minimize_notice = 0, close_notice = 0, fullscreen_request = 0;
  int64_t last_menu_command = 0;
  int32_t last_key = 0, last_mouse_button = 0;
  std::array<int32_t, 4> cursor_x{}, cursor_y{};  // game coordinates per window
  std::vector<std::string> dropped_files;          // guarded by EngineLock
  uint32_t dropped_file_count = 0;                 // (15) scripts may assign any count; names beyond the list are never read

  // Message buffer texts while no text subsystem is hooked in (see MessageTextHooks).
  std::string message_text, message_class;  // each held below 8192 bytes

  // Object-tree root names.
  std::string base_layer_name = "W0";  // (128) below 256 bytes
  std::string sound_root_name = "S0";
  std::string menu_root_name = "M0";   // (131) below 256 bytes
};
SystemState& SystemVars();

// ---- the message buffer (variables 122 text, 123 class string) ----
// The text subsystem keeps the message buffer; the VM reaches it through
// these hooks (without them the texts live in SystemState).
struct MessageTextHooks {
  std::string_view (*read)(int32_t number) = nullptr;              // 122 or 123
  void (*assign)(int32_t number, std::string_view text) = nullptr;  // 122 or 123
};
// Installs the hooks (null entries: SystemState's texts). ResetSystemState keeps them.
void SetMessageTextHooks(const MessageTextHooks& hooks);

// Fills the start-up facts the system can tell: start time, screen size
// (platform display), the game folder (the game-file folder, made absolute;
// also the data and save folders while those are unset), the application-data
// and documents folders (platform special folders). The command line, the
// OS version code and the engine settings are set by their owners.
void CaptureStartUpState();
// Tests: restores every field and the input hooks to their defaults.
void ResetSystemState();

// Memory figures as the system reports them (bytes, clamped to 32 bits as
// the engine's memory status gives them; load in percent).
int64_t PhysicalMemoryBytes();
int64_t AvailableMemoryBytes();
int64_t MemoryLoadPercent();

}  // namespace kavro::vm
