// Program entry, the start-up sequence and the shutdown sequence.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/script_key.h"
#include "platform/display.h"

namespace kavro::engine {

namespace fs = std::filesystem;

namespace {

// Owned here and replaced as a whole, so a reference obtained from State() must not be kept across
// ResetEngine.
EngineState* g_state = new EngineState();  // replaced by ResetEngine
EngineHooks g_hooks;

// Texts of the engine are written here in UTF-8 and shown as CP932.
std::string Sjis(const char* utf8) { return Utf8ToCp932(utf8); }

// Compares byte by byte. The casts matter because tolower is undefined for negative char values,
// which bytes of Japanese text can be.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Makes the path absolute and gives it exactly the trailing "/" that later concatenations rely on.
// With /srv/game as the current folder, an empty path or "." becomes "/srv/game/". Symbolic links
// are not resolved.
std::string FolderWithSlash(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path.empty() ? "." : path, ec);
  std::string s = (ec ? fs::path(path) : p.lexically_normal()).string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

void ReleaseLocks() {
  EngineState& s = State();
  // -1 means not held. Resetting each handle lets this run on any exit path, whichever locks were
  // taken.
  for (int* h : {&s.startup_lock, &s.instance_lock, &s.folder_lock}) {
    if (*h >= 0) platform::ReleaseLock(*h);
    *h = -1;
  }
}

// Screen-saver start: returns true when the program ends here.
bool ScreenSaverStart() {
  const std::vector<std::string>& a = State().options.script_args;
  // The lower-case letter after "/" or "-", or 0 when the argument is absent or has another form,
  // so callers need no bounds check.
  auto letter = [&](size_t i) -> char {
    if (i >= a.size() || a[i].size() < 2 || (a[i][0] != '/' && a[i][0] != '-')) return 0;
    return static_cast<char>(std::tolower(static_cast<unsigned char>(a[i][1])));
  };
  // script_args leaves out the program name, so one is added: "/p 1234" gives 3 and no arguments
  // give 1.
  size_t argc = a.size() + 1;
  // Preview ("/p HWND"): there is no parent window to draw into here.
  if (argc == 3 && (letter(0) == 'p' || letter(0) == 'a')) return true;
  // "/c" alone or an empty command line shows the information box and ends. Anything else, such as
  // "/s", goes on to the normal start.
  if ((argc == 2 && letter(0) == 'c') || argc == 1) {
    ShowMessageBox(Sjis("情報").c_str(), "%s", Sjis("スクリーンセーバー\n\nVersion 1.00").c_str());
    return true;
  }
  return false;
}

void StartSettingsProgram() {
  EngineState& s = State();
  std::string program = GameSetting(s.game_folder, "settings_program");
  if (program.empty()) {
    std::string local = s.game_folder + "エンジン設定";
    std::error_code ec;
    program = fs::is_regular_file(local, ec) ? local : "kavro-settings";
  } else if (program[0] != '/') {
    // Relative to the game folder; a bare name that is not there is looked
    // for on the PATH.
    std::error_code ec;
    // "tools/setup" is taken from the game folder whether or not it exists; "setup" only when it
    // is found there.
    if (program.find('/') != std::string::npos || fs::exists(s.game_folder + program, ec))
      program = s.game_folder + program;
  }
  // Not finding the program is not an error: the engine ends either way.
  platform::StartProcess({program, "/kvcfg"}, s.game_folder);
}

// The screen buffer of the main window (step of the start-up).
void AllocateScreenBuffer() {
  WindowRecord& w = State().windows[0];
  if (w.width > 8192) {
    ShowMessageBox("", Sjis("ＣＧサイズが大きすぎます。X=%d, Y=%d").c_str(), w.width, w.height);
    ReportError(100010, 1);
    return;
  }
  try {
    // Four bytes per pixel, so 640 x 480 takes 1,228,800 bytes. The sides are widened to size_t
    // before multiplying to keep the product out of 32-bit arithmetic.
    w.screen.assign(static_cast<size_t>(w.width) * static_cast<size_t>(w.height) * 4, 0);
    for (size_t i = 3; i < w.screen.size(); i += 4) w.screen[i] = 0xFF;  // opaque black
  } catch (const std::bad_alloc&) {
    ShowMessageBox("", Sjis("メモリ確保エラーです。[%s](%d, %d)").c_str(), "screen", w.width, w.height);
    ReportError(104030, 1, "screen");
  }
}

// Notes a report of severity 1 for the exit status, then hands it on.
ReportHandlers g_chained_reports;
// args may be walked only once, so it is passed on unread to the chained handler.
void NoteReport(int32_t number, uint8_t severity, bool located, va_list args) {
  if (severity == 1) State().stopped_by_error = true;
  if (g_chained_reports.report) g_chained_reports.report(number, severity, located, args);
}

// SetReportHandlers returns the previous set, so the current one is read by swapping in an empty
// set. If NoteReport is already installed the set is put back unchanged; chaining again would make
// NoteReport call itself without end.
void TrackFatalReports() {
  ReportHandlers current = SetReportHandlers(ReportHandlers{});
  if (current.report == NoteReport) {
    SetReportHandlers(current);
    return;
  }
  g_chained_reports = current;
  ReportHandlers mine = current;
  mine.report = NoteReport;
  SetReportHandlers(mine);
}

}  // namespace

EngineState& State() { return *g_state; }
EngineHooks& Hooks() { return g_hooks; }

void ResetEngine() {
  // The game thread is joined by ShutdownEngine; one still running here
  // would read the record being freed.
  if (g_state->game_thread.joinable()) {
    // Must be set before the join, which otherwise waits on a frame loop that has no reason to
    // end.
    StopRequested = 1;
    g_state->game_thread.join();
  }
  delete g_state;
  g_state = new EngineState();
  g_hooks = EngineHooks{};
  // Cleared last, once the old thread is gone, so that the next run does not stop at once.
  StopRequested = 0;
}

uint8_t OsVersionCodeFromBuild(uint32_t build) {
  struct Row {
    uint32_t builds[9];
    uint8_t code;
  };
  // Rows with fewer than nine builds are padded with zeros. 2600 gives 50, while 2601 matches no
  // row and gives 255.
  static constexpr Row kRows[] = {
      {{950}, 1},
      {{1111}, 2},
      {{1212}, 3},
      {{1214}, 4},
      {{1057}, 12},
      {{1381}, 13},
      {{1998}, 20},
      {{2222}, 21},
      {{3000}, 30},
      {{2195}, 40},
      {{2211, 2223, 2239, 2247, 2250, 2257}, 45},
      {{2600}, 50},
      {{3790}, 60},
      {{5219, 5260, 5270, 5381, 5384, 5536, 5568, 5600, 5743}, 65},
      {{6000, 6001, 6002}, 70},
      {{6801, 7000, 7100, 7600}, 80},
      {{8158, 8250, 8375, 9200}, 90},
      {{9374, 9600}, 91},
  };
  // Needed before the search: 0 would match the padding of the first row and return 1.
  if (build == 0) return 255;
  for (const Row& r : kRows)
    for (uint32_t b : r.builds)
      if (b == build) return r.code;
  return 255;
}

std::string LockNameFromPath(const std::string& path) {
  std::string out = path;
  for (size_t i = 0; i < out.size();) {
    // Steps by whole characters because the second byte of a CP932 character can equal "\" (0x5C),
    // as in 0x95 0x5C. Replacing that byte would corrupt the character.
    size_t n = Cp932CharLength(out, i);
    if (n == 1 && (out[i] == '\\' || out[i] == '/')) out[i] = ':';
    i += n;
  }
  return out;
}

// Reads the file anew on every call. A missing file, a missing name and an empty value all return
// an empty string, so callers cannot tell them apart.
std::string GameSetting(const std::string& game_folder, const std::string& name) {
  FILE* f = std::fopen((game_folder + "kavro.cfg").c_str(), "r");
  if (!f) return {};
  char line[1024];
  std::string value;
  auto trim = [](std::string t) {
    size_t a = t.find_first_not_of(" \t\r\n");
    size_t b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
  };
  while (std::fgets(line, sizeof line, f)) {
    std::string l = trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    // The search goes on after a match, so the last entry of a name wins. Names are
    // case-sensitive, and since the line is split at its first "=", the value may contain more of
    // them.
    if (trim(l.substr(0, eq)) == name) value = trim(l.substr(eq + 1));
  }
  std::fclose(f);
  return value;
}

uint32_t ResolveScriptKey(const EngineOptions& options, const std::string& game_folder) {
  if (options.have_script_key) return options.script_key;
  std::string v = GameSetting(game_folder, "script_key");
  if (!v.empty()) {
    char* end = nullptr;
    unsigned long long k = std::strtoull(v.c_str(), &end, 16);
    // Base 16 accepts the digits with or without "0x". The whole text must be used up and fit 32
    // bits: "12G4" stops at "G" and "1FFFFFFFF" is too large, so both fall back to the default.
    if (end && *end == '\0' && k <= 0xFFFFFFFFull) return static_cast<uint32_t>(k);
    std::fprintf(stderr, "kavro: kavro.cfg: script_key \"%s\" is not a 32-bit hexadecimal value; using the default\n",
                 v.c_str());
  }
  return kDefaultScriptKey;
}

// Returns 0 when the main loop may run and 1 otherwise. It does not undo its steps on failure:
// RunEngine calls ShutdownEngine either way, and the started flags tell that function what to
// stop.
int StartEngine() {
  EngineState& s = State();
  EngineHooks& h = Hooks();
  platform::Platform& p = platform::Get();

  // The command-line table: the program and up to eight arguments.
  s.command_line.assign(1, Utf8ToCp932(s.options.program));
  if (!s.options.switch_arg.empty()) s.command_line.push_back(s.options.switch_arg);
  for (const std::string& a : s.options.script_args)
    if (s.command_line.size() < 9) s.command_line.push_back(Utf8ToCp932(a));
  // The switch argument when there is one, otherwise the first script argument.
  std::string first = s.command_line.size() > 1 ? s.command_line[1] : std::string();

  // Comes first because the pixel routines, the worker limit and the renderer choice below depend
  // on the user settings.
  LoadUserSettings();
  ResolveSaveFolder();
  if (h.choose_pixel_routines) h.choose_pixel_routines(s.user);

  // System facts. There is no Windows build to ask for: 255, every modern path on.
  s.os_version_code = OsVersionCodeFromBuild(0);
  s.processor_count = static_cast<int32_t>(std::thread::hardware_concurrency() & 0xFF);
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
  // Sixteen processors with a limit of 4 give 4.
  s.worker_count = std::clamp(s.processor_count, 1, s.user.worker_limit);
  if (s.options.workers > 0) s.worker_count = std::min(s.options.workers, 4);  // a path pinned for a test or a report
  s.screen = p.Display();
  // Any rate below 60, including an unknown 0, is stored as -1.
  if (s.screen.refresh_rate < 60) s.screen.refresh_rate = -1;
  if (s.os_version_code >= 1 && s.os_version_code <= 19) {
    ShowMessageBox(Sjis("エラー").c_str(), "%s", Sjis("Windows95/NT3.5/NT4 では起動できません。").c_str());
    return 1;
  }
  if (h.build_name_lengths) h.build_name_lengths();

  // Handled before the folder lock is taken, so the settings program can be opened while the game
  // is running. The quiet flag keeps RunEngine from counting the return of 1 as a failed start.
  if (EqualsNoCase(first, "/kvcfg")) {
    StartSettingsProgram();
    s.start_ended_quietly = true;
    return 1;
  }
  if (EqualsNoCase(first, "/info")) {
    if (h.set_error_caption) h.set_error_caption("License Information");
    ReportError(100000, 1);
    s.start_ended_quietly = true;
    return 1;
  }

  if (h.load_components) h.load_components();
  if (h.mount_packs && h.mount_packs() == -1) return 1;

  bool appended = h.appended_pack_mode && h.appended_pack_mode();
  if (!appended) {
    int lock = platform::CreateLock(s.folder_lock_name);
    if (lock < 0) {
      if (lock == platform::kLockExists) {
        // Another instance runs this game: it comes to the front, this one ends.
        platform::SignalLockHolder(s.folder_lock_name);
        s.start_ended_quietly = true;
      }
      return 1;
    }
    s.folder_lock = lock;
    // Released only after the folder lock is held, so there is no moment with neither. From here
    // another game folder can be started with the same program.
    if (s.instance_lock >= 0) platform::ReleaseLock(s.instance_lock);
    s.instance_lock = -1;
  }

  s.data_folder = s.game_folder;
  bool in_pack = h.config_in_pack && h.config_in_pack();
  if (!in_pack && !s.options.no_compile && h.compiler_link && h.compiler_link() != 0) return 1;

  if (!s.one_time_done) {
    // The flag is part of EngineState, so ResetEngine makes the one-time step run again.
    s.one_time_done = true;
    if (h.one_time_init) h.one_time_init();
  }

  s.folder_not_writable = CheckFolderWritable(s.data_folder) ? 0 : 1;
  s.script_key = ResolveScriptKey(s.options, s.game_folder);

  // Resets the window records before the configuration fills window 0; a later reset would wipe
  // its size and title.
  for (int i = 0; i < kWindowCount; ++i) {
    s.windows[i] = WindowRecord{};
    s.windows[i].index = static_cast<int8_t>(i);
    s.windows[i].maximise_allowed = i == 0 ? 1 : 0;
  }
  if (LoadEngineConfig() != 0) return 1;
  s.sound_mode = s.config.sound_mode;
  // Desktop composition cannot be switched off here; the setting is kept.

  WindowRecord& main = s.windows[0];
  main.width = s.config.width;
  main.height = s.config.height;
  main.shown_at_start = s.config.show_at_start;
  main.title = s.config.title;
  AllocateScreenBuffer();

  platform::WindowDesc desc;
  desc.width = main.width;
  desc.height = main.height;
  desc.title = main.title;
  // Only the value 1 switches these on. A window without a frame is created as a tool window, and
  // the window starts hidden.
  desc.resizable = s.config.resizable == 1;
  desc.framed = s.config.framed == 1;
  desc.tool_window = !desc.framed;
  desc.visible = false;
  desc.opengl = s.user.use_direct3d && s.options.renderer != "cpu";
  if (!p.CreateWindow(0, desc)) {
    ShowMessageBox(Sjis("エラー").c_str(), "%s", Sjis("ウィンドウが生成できませんでした。").c_str());
    return 1;
  }
  main.open = true;
  if (h.create_menu_strip) h.create_menu_strip();
  if (h.create_object_trees) h.create_object_trees();

  // Mode 1 falls back to 0 when sound does not start, while mode 2 ends the start. A missing hook
  // counts as not started, and success stores 1 for both modes.
  if (s.sound_mode != 0) {
    if (h.start_sound && h.start_sound() == 1) {
      s.sound_mode = 1;
    } else if (s.sound_mode == 2) {
      return 1;
    } else {
      s.sound_mode = 0;
    }
  }
  // Settings, folders and facts are final now (sound included): scripts may read them.
  if (h.publish_state) h.publish_state();
  if (h.detect_joysticks) h.detect_joysticks();
  s.frame_clock = 0;
  if (h.start_time_read) h.start_time_read();

  if (h.start_script_vm && h.start_script_vm(s.script_key) != 0) {
    RequestClose();
    return 1;
  }
  if (h.start_workers) {
    if (h.start_workers(s.worker_count) != 0) return 1;
    // Set only after success, so that ShutdownEngine does not stop workers that never started.
    s.workers_started = true;
  }
  if (h.start_sound_thread) {
    if (h.start_sound_thread() != 0) return 1;
    s.sound_thread_started = true;
  }
  if (s.config.game_thread_mode == 1) {
    // Set before the thread exists. Setting it afterwards could overwrite a finished state, and
    // ShutdownEngine would then wait for it forever.
    s.game_thread_state = static_cast<int8_t>(GameThreadState::kRunning);
    s.game_thread = std::thread(GameThreadMain);
  }
  if (h.apply_initial_fullscreen && h.apply_initial_fullscreen()) {
    p.ShowWindow(0, true);
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
    // 0x00000100 is 512 ms.
    uint32_t start = p.TicksMs();
    while (p.TicksMs() - start < 1500) p.SleepMs(1);
  }
  if (h.reset_frame_tables) h.reset_frame_tables();

  // The renderer starts either way: with the GPU path switched off by the
  // settings it starts on the CPU path, silently.
  if (h.start_renderer) {
    int r = h.start_renderer();
    // Set whatever the result, so stop_renderer also runs after a renderer that failed to start. A
    // result of 1 carries on with CPU drawing, and -1 ends the program.
    s.renderer_started = true;
    if (!s.user.use_direct3d) s.cpu_drawing = 1;
    if (r == 1) {
      s.cpu_drawing = 1;
      ShowMessageBox("", "%s", Sjis("GPU描画が出来ませんでした。CPU描画に移行します。").c_str());
    } else if (r == -1) {
      s.cpu_drawing = 1;
      StopRequested = 1;
      return 1;
    }
  } else {
    s.cpu_drawing = 1;
  }
  return 0;
}

void DumpWindowImage() {
  EngineState& s = State();
  if (s.options.dump_screen.empty() || s.window_dumped) return;
  // Set before the attempt, so later calls do nothing even if this one fails.
  s.window_dumped = true;
  std::error_code ec;
  fs::create_directories(s.options.dump_screen, ec);
  std::string path = (fs::path(s.options.dump_screen) / "window.png").string();
  // Stays -1 when no frame was finished or the window is gone, which leads to the message below.
  int rc = -1;
  if (s.first_frame_done && platform::Get().WindowExists(0))
    rc = Hooks().dump_window ? Hooks().dump_window(path) : platform::WriteSurfacePng(0, path);
  if (rc != 0) std::fprintf(stderr, "kavro: no window written to %s\n", path.c_str());
}

// Stops the threads first, then writes the dumps, and only then takes apart what they read. It
// must cope with a start that broke off at any step, hence the flags and window checks.
void ShutdownEngine() {
  EngineState& s = State();
  EngineHooks& h = Hooks();
  platform::Platform& p = platform::Get();

  if (s.sound_thread_started && h.stop_sound_thread) h.stop_sound_thread();
  s.sound_thread_started = false;
  if (s.game_thread.joinable()) {
    // The frame loop of the game thread ends once StopRequested is seen.
    StopRequested = 1;
    for (;;) {
      int8_t st;
      {
        // The lock is held only for the read, so the game thread can take it between two polls and
        // is never waited for while it is held.
        std::lock_guard lock(EngineLock());
        st = s.game_thread_state;
      }
      if (st == static_cast<int8_t>(GameThreadState::kFinished)) break;
      p.SleepMs(1);
    }
    s.game_thread.join();
  }
  StopRequested = 1;
  if (s.workers_started && h.stop_workers) h.stop_workers();
  s.workers_started = false;

  // What the command line asked to keep of the run.
  if (!s.options.dump_variables.empty() && h.dump_variables) h.dump_variables(s.options.dump_variables);
  if (!s.options.dump_layers.empty() && h.dump_layers) h.dump_layers(s.options.dump_layers);
  if (!s.options.dump_screen.empty()) {
    std::error_code ec;
    fs::create_directories(s.options.dump_screen, ec);
    // The game screen as composed, and the window as shown (scaled, with its borders).
    std::string path = (fs::path(s.options.dump_screen) / "screen.png").string();
    const WindowRecord& w = s.windows[0];
    // The checks run from left to right, so the pixels are touched only when a frame was finished
    // and the buffer exists. A failed write is printed and the shutdown goes on.
    if (!s.first_frame_done || w.screen.empty() ||
        platform::WritePng(path, w.screen.data(), w.width, w.height, w.width * 4) != 0)
      std::fprintf(stderr, "kavro: no screen written to %s\n", path.c_str());
    DumpWindowImage();
  }

  if (s.renderer_started && h.stop_renderer) h.stop_renderer();
  s.renderer_started = false;
  if (h.close_movies) h.close_movies();
  if (h.release_menus) h.release_menus();
  // Has to come before the windows are destroyed, because leaving full screen changes the state of
  // window 0.
  if (h.leave_fullscreen) h.leave_fullscreen();
  p.SetCursorVisible(true);
  if (h.release_subsystems) h.release_subsystems();
  if (h.shutdown_script_vm) h.shutdown_script_vm();
  for (int i = 0; i < kWindowCount; ++i)
    if (p.WindowExists(i)) p.DestroyWindow(i);
  if (h.unload_components) h.unload_components();
}

// Returns the quit code, or 0 when it ends before StartEngine. The started flag becomes true only
// when the main loop is entered.
int RunEngine(const EngineOptions& options, bool* started) {
  EngineState& s = State();
  EngineHooks& h = Hooks();
  if (started) *started = false;
  s.options = options;
  if (h.install_error_reporter) h.install_error_reporter();
  // Follows the installation of the error reporter, so that it wraps that handler instead of being
  // replaced by it.
  TrackFatalReports();

  // Held only until the instance lock is taken, so two programs starting together pass this part
  // one at a time.
  s.startup_lock = platform::CreateLock(options.lock_namespace + "kavro1");
  if (s.startup_lock < 0) {
    s.startup_lock = -1;
    return 0;
  }

  s.exe_path = platform::ExecutablePath();
  // Resolved before the current folder changes below; afterwards a relative path would point
  // somewhere else.
  s.game_folder = FolderWithSlash(options.game_folder);
  s.appdata_folder = platform::SpecialFolder(platform::Folder::kData);
  s.documents_folder = platform::SpecialFolder(platform::Folder::kDocuments);
  // The native paths name the locks as they are: the platform hashes any
  // bytes, so neither the ":" for "\" of a Windows mutex name nor a CP932
  // form (every character it cannot hold would become "?") is needed, and
  // two different folders never share a lock.
  s.instance_lock_name = options.lock_namespace + s.exe_path;
  s.folder_lock_name = options.lock_namespace + s.game_folder;

  // Only a lock held by another program is signalled. Other failures end just as quietly, with 0.
  int lock = platform::CreateLock(s.instance_lock_name);
  if (lock < 0) {
    if (lock == platform::kLockExists) platform::SignalLockHolder(s.instance_lock_name);
    ReleaseLocks();
    return 0;
  }
  s.instance_lock = lock;
  platform::ReleaseLock(s.startup_lock);
  s.startup_lock = -1;

  std::error_code ec;
  fs::current_path(s.game_folder, ec);
  // From here on every way out must also call stop_game_files.
  if (h.start_game_files) h.start_game_files(s.game_folder);

  if (h.prepare_appended_pack && h.prepare_appended_pack() != 0) {
    ReleaseLocks();
    if (h.stop_game_files) h.stop_game_files();
    return 0;
  }
  if (h.appended_mode_word && h.appended_mode_word() != 0 && ScreenSaverStart()) {
    ReleaseLocks();
    if (h.stop_game_files) h.stop_game_files();
    return 0;
  }

  if (StartEngine() == 0) {
    if (started) *started = true;
    MainLoop();
  } else if (!s.start_ended_quietly) {
    s.start_failed = true;
  }
  ShutdownEngine();
  if (h.stop_game_files) h.stop_game_files();
  // The locks must be free before a restart, or the new process would find them held and end.
  ReleaseLocks();
  if (s.restart_on_exit && !s.exe_path.empty()) {
    // The game folder and options come along, so the same game starts again.
    std::vector<std::string> argv{s.exe_path};
    // Options come first, then the game folder. "--" is added only when script arguments follow,
    // and keeps those apart from the engine's own options.
    argv.insert(argv.end(), s.options.option_args.begin(), s.options.option_args.end());
    argv.push_back(s.game_folder);
    if (!s.options.script_args.empty()) argv.push_back("--");
    argv.insert(argv.end(), s.options.script_args.begin(), s.options.script_args.end());
    if (h.start_process)
      h.start_process(argv, s.game_folder);
    else
      platform::StartProcess(argv, s.game_folder);
  }
  return s.quit_code;
}

}  // namespace kavro::engine
