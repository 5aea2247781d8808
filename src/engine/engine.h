// The engine's spine: program entry, start-up order, main loop, frame
// routine, frame pacer and shutdown.
//
// The other subsystems plug in through EngineHooks, a table of plain function
// pointers that the kavro program fills (src/engine/wiring.cpp) and tests
// fill with fakes; an empty entry is skipped (or gives the neutral result
// its comment names), so this library builds and runs on its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/settings.h"
#include "platform/platform.h"

namespace kavro::engine {

// ---- command line ----

struct EngineOptions {
  std::string program;                // argv[0]
  std::string game_folder = ".";      // as given (relative or absolute)
  std::vector<std::string> option_args;  // the options as given, without the folder (for a restart)
  std::string switch_arg;             // "/kvcfg" or "/info" as written, or ""
  std::vector<std::string> script_args;  // after "--": handed to scripts
  bool headless = false;
  uint64_t frames = 0;                // stop after this many frames (0: no limit)
  bool have_script_key = false;
  uint32_t script_key = 0;
  bool no_compile = false;
  bool trace_commands = false;        // print every executed command (frame, task, file:line, name)
  std::string dump_variables;         // file for the variable dump at shutdown
  std::string dump_screen;            // folder for the screen PNG at shutdown
  std::string dump_layers;            // folder for the layer PNGs at shutdown
  std::string input_script;           // headless: the scripted input file
  std::vector<std::string> allow_write;  // folders the file commands may also write to
  std::string dump_audio;             // headless: the mixed sound as a WAV file
  bool audio_none = false;            // behave as without a sound device
  int32_t workers = 0;                // pixel worker count 1..4 (0: from the processors)
  std::string renderer;               // "gl", "cpu" or "" (the user settings decide)
  bool fullscreen = false;            // start in full screen
  std::vector<std::string> font_dirs; // --font-dir: fontconfig sees only these folders
  bool list_fonts = false;            // --list-fonts: print the font list and end
  // Prefix of the single-instance lock names. "" gives the names every
  // player's run shares; headless runs and tests use a name of their own so
  // that parallel runs never stop each other.
  std::string lock_namespace;
};
// A lock namespace no other process uses.
std::string PrivateLockNamespace();

enum class ParseResult { kRun, kHelp, kVersion, kError };
// Parses argv. On kError, *error holds the message for the user.
ParseResult ParseCommandLine(int argc, const char* const* argv, EngineOptions* options, std::string* error);
// The --help text (kept true to the parser).
const char* UsageText();
const char* VersionText();

// ---- hooks ----

struct EngineHooks {
  // Game files. read_game_file follows ReadGameFile's contract (0, or
  // negative after its own report; the buffer is freed with std::free).
  // Without it, files are read loose from the game folder.
  int (*start_game_files)(const std::string& game_folder) = nullptr;
  void (*stop_game_files)() = nullptr;
  int (*read_game_file)(const char* name, uint8_t** data, int32_t* size) = nullptr;
  int (*prepare_appended_pack)() = nullptr;   // non-zero: end at once (message shown)
  uint32_t (*appended_mode_word)() = nullptr;  // non-zero selects the screen-saver start
  void (*build_name_lengths)() = nullptr;
  int (*mount_packs)() = nullptr;              // 0, or -1 after a report
  bool (*config_in_pack)() = nullptr;          // release layout
  bool (*appended_pack_mode)() = nullptr;
  int (*compiler_link)() = nullptr;            // development layout: 0 continue

  // Early set-up: error reporter, system facts for scripts.
  void (*install_error_reporter)() = nullptr;
  void (*publish_state)() = nullptr;           // after the settings and facts are known
  void (*choose_pixel_routines)(const UserSettings& settings) = nullptr;
  void (*load_components)() = nullptr;
  void (*one_time_init)() = nullptr;
  void (*set_error_caption)(const char* cp932) = nullptr;  // the error dialog's caption

  // Start-up of the subsystems, in start-up order.
  void (*create_menu_strip)() = nullptr;
  void (*create_object_trees)() = nullptr;     // layers "W0", sounds "S0", menus "M0"
  int (*start_sound)() = nullptr;              // 1 on success
  void (*detect_joysticks)() = nullptr;
  void (*start_time_read)() = nullptr;
  int (*start_script_vm)(uint32_t script_key) = nullptr;  // 0 ok
  int (*start_workers)(int count) = nullptr;   // 0 ok
  int (*start_sound_thread)() = nullptr;       // 0 ok
  bool (*apply_initial_fullscreen)() = nullptr;  // true when the display mode changed
  void (*reset_frame_tables)() = nullptr;      // pause timers, per-frame tables
  int (*start_renderer)() = nullptr;           // 1 fall back to CPU drawing, -1 fatal, other ok

  // Per frame.
  void (*frame_counted)(uint64_t frame_count) = nullptr;
  void (*advance_layer_movie)() = nullptr;
  void (*input_snapshot)() = nullptr;
  void (*housekeeping)() = nullptr;            // input, window and inactive-pause checks
  int (*run_script_passes)() = nullptr;        // non-zero: stop
  void (*apply_layer_changes)() = nullptr;
  bool (*full_window_movie_playing)() = nullptr;
  // Composes window index into its screen buffer; non-zero ends the engine.
  int (*compose_window)(int index) = nullptr;
  void (*advance_animations)(float elapsed_ms) = nullptr;
  void (*check_animation_redraw)() = nullptr;  // a changed animation requests a redraw
  void (*update_cursors)() = nullptr;
  // Presents window index; non-zero ends the engine. Without it the main
  // window's screen buffer goes to the platform.
  int (*present_window)(int index) = nullptr;
  void (*reset_dirty_areas)() = nullptr;
  void (*show_pending_menu)() = nullptr;
  bool (*workers_waiting)() = nullptr;         // default true

  // Messages: called for every event before the engine's own handling;
  // true consumes it.
  bool (*on_event)(const platform::Event& event) = nullptr;

  // Shutdown, in order.
  void (*stop_sound_thread)() = nullptr;       // returns when the thread has finished
  void (*stop_workers)() = nullptr;            // wakes and joins them (StopRequested is set)
  void (*stop_renderer)() = nullptr;
  void (*close_movies)() = nullptr;
  void (*release_menus)() = nullptr;
  void (*leave_fullscreen)() = nullptr;
  void (*release_subsystems)() = nullptr;
  void (*shutdown_script_vm)() = nullptr;
  void (*dump_variables)(const std::string& path) = nullptr;
  void (*dump_layers)(const std::string& folder) = nullptr;
  void (*unload_components)() = nullptr;
  // Starts the program again when RestartOnExit is set (platform::StartProcess when empty).
  int (*start_process)(const std::vector<std::string>& argv, const std::string& cwd) = nullptr;

  // ---- display ----
  // Writes the main window as shown (drawable size) as PNG; 0 or -1.
  // Without it the CPU surface is written.
  int (*dump_window)(const std::string& path) = nullptr;
  // The main window went into or out of full screen (the renderer redraws).
  void (*screen_mode_changed)() = nullptr;
};
EngineHooks& Hooks();

// ---- windows ----

constexpr int kWindowCount = platform::kWindowCount;

struct WindowRecord {
  int8_t index = 0;
  int32_t width = 0, height = 0;  // client size
  uint8_t shown_at_start = 0;
  uint8_t close_mode = 1;         // 0 tell the script, 1 ask (default), 2 end without asking, 3 close only this
  uint8_t maximise_allowed = 1;
  uint8_t minimise_allowed = 1;
  std::string title = " ";        // CP932
  bool open = false;
  uint8_t active = 0;
  uint8_t close_notice = 0;       // set by a close in mode 0
  // ---- display and input ----
  std::string layer_name;         // the layer shown in this window ("W0" for the main window)
  std::string menu_name;          // menu tree node attached to this window
  int32_t mouse_x = 0, mouse_y = 0;   // cursor in game coordinates
  uint8_t mouse_outside_game = 1;
  uint8_t mouse_outside_client = 1;
  uint8_t reveal_on_move = 1, reveal_on_click = 1, reveal_on_wheel = 1;
  uint8_t cursor_hidden = 0;
  uint32_t hide_start_tick = 0;
  uint8_t minimized = 0;
  // The window's screen buffer, BGRA, stride width * 4 (the main window's
  // is allocated at start-up; composition draws into it).
  std::vector<uint8_t> screen;
};

// Full screen and the monitor of the main window.
struct DisplayState {
  uint8_t fullscreen = 0, maximised = 0;
  platform::Rect32 monitor;              // last known monitor rectangle of the main window
  int32_t screen_width = 0, screen_height = 0;    // the monitor size
  int32_t display_width = 0, display_height = 0;  // the full-screen display size (0 in a window)
  int32_t saved_display_width = 0, saved_display_height = 0;
};

// ---- engine state ----

enum class GameThreadState : int8_t { kNeverStarted = -1, kRunning = 0, kFinished = 9 };

struct EngineState {
  EngineOptions options;
  std::vector<std::string> command_line;  // program name and up to eight arguments (CP932)

  // Paths (native, trailing "/").
  std::string exe_path, game_folder, data_folder, appdata_folder, documents_folder;
  std::string save_folder;
  int32_t save_folder_mode = 0;
  uint8_t folder_not_writable = 0;
  std::string instance_lock_name, folder_lock_name;

  EngineConfig config;
  UserSettings user;

  // System facts.
  uint8_t os_version_code = 255;
  int32_t processor_count = 1;
  int32_t worker_count = 1;
  platform::DisplayInfo screen;  // refresh rate below 60 stored as -1
  uint32_t script_key = 0;

  WindowRecord windows[kWindowCount];
  DisplayState display;

  // Run state.
  std::atomic<uint8_t> engine_running{1};
  std::atomic<uint8_t> frames_suspended{0};
  uint8_t restart_on_exit = 0;
  uint8_t skip_drawing = 0;
  uint8_t always_draw = 0;        // the development switch that draws during movies
  uint8_t cpu_drawing = 0;        // drawing without the graphics card
  uint8_t sound_mode = 0;
  uint64_t frame_count = 0;
  bool first_frame_done = false;
  bool window_dumped = false;     // --dump-screen's window.png is written
  bool one_time_done = false;     // the one-time tables (the compiler link may build them first)
  int quit_code = 0;

  // Frame pacing.
  int32_t frame_rate = 60;
  int32_t frame_skip_enabled = 1;
  uint32_t period_accumulator = 0;   // 16.16 ms
  uint32_t frame_reference = 0;      // ms
  std::atomic<uint32_t> frame_clock{0};

  // Threads and their handshakes.
  std::atomic<int8_t> game_thread_state{static_cast<int8_t>(GameThreadState::kNeverStarted)};
  std::thread game_thread;
  std::atomic<uint8_t> in_frame_wait{0};
  std::atomic<uint8_t> in_message{0};
  bool workers_started = false;
  bool sound_thread_started = false;
  bool renderer_started = false;

  // Locks (platform handles, -1 when not held).
  int startup_lock = -1, instance_lock = -1, folder_lock = -1;

  // Close path bookkeeping.
  std::atomic<uint32_t> close_posts{0};  // RequestClose calls that posted the close
  bool stopped_by_error = false;         // a report of severity 1 was made
  bool start_failed = false;             // StartEngine failed (not for a switch)
  // StartEngine ended without a failure: a switch did its work, or another
  // instance runs this game folder and was brought to the front.
  bool start_ended_quietly = false;
};
EngineState& State();
// Fresh state and empty hooks (tests); also clears StopRequested.
void ResetEngine();

// ---- the spine ----

// The program entry: locks, paths, StartEngine, main loop, ShutdownEngine,
// restart. Returns the quit code, or 0 when it ends before the main loop.
// *started tells whether the main loop ran.
int RunEngine(const EngineOptions& options, bool* started = nullptr);

// The start-up sequence; 0 lets the main loop start.
int StartEngine();
// Runs the main loop until the quit message.
void MainLoop();
// Handles waiting window messages; false once the quit message arrived.
bool DrainMessages();
// The engine's handling of one message (the window procedure).
void HandleEvent(const platform::Event& event);
// One frame; non-zero when the engine must end.
int RunFrame();
// Waits out the rest of the frame period; returns the next SkipDrawing.
uint8_t PaceFrame();
// Ends the engine through the main window's close path.
void RequestClose();
// The shutdown sequence.
void ShutdownEngine();

// ---- helpers (exposed for tests) ----

// OsVersionCode for a Windows build number; 0 (a failed query) gives 255.
uint8_t OsVersionCodeFromBuild(uint32_t build);
// The window-class name of a CP932 path: every "/" and "\" becomes ":",
// stepping over CP932 pairs whole (a trail byte 0x5C stays). (The locks
// are named by the native paths themselves.)
std::string LockNameFromPath(const std::string& cp932_path);
// ScriptKey: the command line's, else the game's "kavro.cfg" "script_key", else the default.
uint32_t ResolveScriptKey(const EngineOptions& options, const std::string& game_folder);
// A value of the game's "kavro.cfg" (lines "name = value", "#" comments); "" when absent.
std::string GameSetting(const std::string& game_folder, const std::string& name);
// Reads a game file through the hook or loose from the game folder; 0, or
// negative after a report (104060 missing, 104010 unreadable).
int ReadEngineFile(const char* name, std::vector<uint8_t>* out);

}  // namespace kavro::engine
