// The subsystems of the kavro program, plugged into the engine's hooks in
// the order the start-up calls them.
#include "engine/wiring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "commands/command_table.h"
#include "commands/input_commands.h"
#include "commands/disk_paths.h"
#include "commands/layer_movie.h"
#include "commands/system_commands.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/object_tree.h"
#include "components/emote.h"
#include "devtools/compiler_link.h"
#include "devtools/debug_log.h"
#include "common/report.h"
#include "engine/engine.h"
#include "engine/screen_mode.h"
#include "files/game_files.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/image_files.h"
#include "graphics/layers.h"
#include "graphics/pixel_workers.h"
#include "graphics/renderer.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "sound/sound.h"
#include "text/text.h"
#include "vm/calc_commands.h"
#include "vm/engine_tables.h"
#include "vm/script_loader.h"
#include "vm/error_dialog.h"
#include "vm/error_messages.h"
#include "vm/executor.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

namespace kavro::engine {

namespace {

namespace fs = std::filesystem;

// ---- game files ----

int StartFiles(const std::string& folder) { return files::StartGameFiles(folder); }
int ReadFile(const char* name, uint8_t** data, int32_t* size) { return files::ReadGameFile(name, data, size); }
int PrepareAppended() { return files::PrepareAppendedPack(); }

// ---- errors and the state scripts read ----

void FlushTrace();

// The text arrives in CP932. The console line is converted to UTF-8, while the debug log receives
// the original bytes.
void LogReportLine(const std::string& cp932) {
  FlushTrace();  // the commands that led to the error come first
  std::fprintf(stderr, "%s\n", Cp932ToUtf8(cp932).c_str());
  devtools::WriteDebugLogText(devtools::kDebugLogName, true, cp932);
}

void InstallReporter() {
  vm::InstallErrorReporter();
  vm::SetReportLineSink(LogReportLine);
  vm::CaptureStartUpState();
}

// Converts to CP932 first and swaps the slashes second. The byte loop cannot split a character,
// because 0x2F is not a valid second byte of a two-byte CP932 character. "/home/a/" becomes
// "\home\a\".
std::string Cp932Folder(const std::string& native) {
  std::string s = Utf8ToCp932(native);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The debug log sits in the game folder, or in the user's configuration
// folder (like kvcfg.dat) when the game folder cannot be written.
void PlaceDebugLog() {
  // Reads folder_not_writable, so the state must hold the result of the folder test before this
  // runs. PublishState calls it near its end.
  const EngineState& s = State();
  std::string folder = s.game_folder;
  if (s.folder_not_writable) {
    folder = platform::SpecialFolder(platform::Folder::kConfig) + "kavro/";
    std::error_code ec;
    // The error_code overload keeps a failed creation from throwing; start-up goes on with the
    // same folder name.
    fs::create_directories(folder, ec);
  }
  devtools::SetDebugLogFolder(folder);
}

// ---- system commands ----

void PublishSystemCommandState() {
  // A relative folder is resolved against the current directory at the moment of this call, so a
  // later change of directory does not move the write root.
  for (const std::string& dir : State().options.allow_write) {
    std::error_code ec;
    commands::AddWriteRoot(fs::absolute(dir, ec).string());
  }
}

// While FILE waits for a program: the last frame shown again, the window
// system answered (events stay queued for after the wait).
void WhileWaiting() {
  // The stored screen pixels are presented again without composing the layers, so a wait inside a
  // command does not redraw anything half-built. The size and emptiness checks cover a wait that
  // begins before the window has a picture.
  const WindowRecord& w = State().windows[0];
  if (!w.screen.empty() && w.width > 0 && w.height > 0) {
    gfx::InvalidateRenderer();
    gfx::PresentFrame(0, w.screen.data(), w.width, w.height, platform::Rect32{0, 0, w.width, w.height});
  }
  // Called for its effect on the window system; the answer is ignored and no event is taken here.
  platform::Get().HasEvent();
}

// Copies engine state into the records that scripts and the error dialog read. It is a snapshot: a
// later change in State() is not seen there until something copies it again. Script-visible
// folders go through Cp932Folder, while the error dialog keeps the game folder in its native form.
void PublishState() {
  const EngineState& s = State();
  vm::SystemState& v = vm::SystemVars();
  v.command_line = s.command_line;
  v.game_folder = Cp932Folder(s.game_folder);
  v.data_folder = Cp932Folder(s.data_folder);
  v.save_folder = Cp932Folder(s.save_folder);
  v.appdata_folder = Cp932Folder(s.appdata_folder);
  v.documents_folder = Cp932Folder(s.documents_folder);
  v.os_version_code = s.os_version_code;
  // Any non-zero sound mode is reduced to 1, so scripts see just on or off.
  v.sound_on = s.sound_mode != 0 ? 1 : 0;
  v.save_folder_mode = s.save_folder_mode;
  v.folder_test_failed = s.folder_not_writable;
  v.user_value_10 = s.user.user_value_10;
  v.screen_width = s.screen.width;
  v.screen_height = s.screen.height;
  v.screen_bits = s.screen.bits_per_pixel;
  vm::ErrorDialogSettings& d = vm::ErrorDialogConfig();
  d.game_folder = s.game_folder;
  vm::Executor().debug_mode = s.config.debug_mode;
  PlaceDebugLog();
  // ---- image files: the configured extension search order ----
  gfx::SetImageSearchOrder(s.config.image_types, 7);
  PublishSystemCommandState();
}

void SetErrorCaption(const char* cp932) { vm::ErrorDialogConfig().caption = cp932; }

void ChoosePixelRoutines(const UserSettings& u) { gfx::SelectPixelKernels(u.mmx_allowed != 0, u.sse2_allowed != 0); }

void OneTimeInit() {
  vm::SeedRandom(platform::Get().TicksMs());
  // Sets every switch byte to 1, which relies on each switch being a single byte.
  std::memset(EngineSwitches(), 1, kEngineSwitchCount);
  // ---- text ----
  text::BuildFontList(State().options.font_dirs);
  text::InstallTextHooks();
}

// ---- the compiler link (development layout) ----

void OneTimeInitOnce() {
  // The guarded form of OneTimeInit, handed to the compiler link. The flag is set before the work
  // starts, so a nested call returns at once instead of initialising twice.
  EngineState& s = State();
  if (s.one_time_done) return;
  s.one_time_done = true;
  OneTimeInit();
}

// A failed compile: the error dialog with the first error's location (so
// Edit opens that line), then the others, the first 20 and a count.
void ShowCompileErrors(const std::string& tsv) {
  // One parsed row of the compiler's output, still in UTF-8; conversion to CP932 happens when the
  // dialog text is built.
  struct Line {
    std::string file;
    int32_t line = 0, col = 0;
    std::string message;
  };
  std::vector<Line> lines;
  size_t at = 0;
  while (at < tsv.size()) {
    // The last row may lack a newline; it then ends at the end of the text, and the next start
    // position lies past the size, which ends the loop.
    size_t end = tsv.find('\n', at);
    if (end == std::string::npos) end = tsv.size();
    std::string row = tsv.substr(at, end - at);
    at = end + 1;
    size_t t1 = row.find('\t'), t2 = t1 == std::string::npos ? t1 : row.find('\t', t1 + 1),
           t3 = t2 == std::string::npos ? t2 : row.find('\t', t2 + 1);
    // A row with fewer than three tabs is not an error record and is skipped. Tabs after the third
    // stay in the message.
    if (t3 == std::string::npos) continue;
    Line l;
    l.file = row.substr(0, t1);
    l.line = std::atoi(row.substr(t1 + 1, t2 - t1 - 1).c_str());
    l.col = std::atoi(row.substr(t2 + 1, t3 - t2 - 1).c_str());
    l.message = row.substr(t3 + 1);
    lines.push_back(std::move(l));
  }
  // Without a single usable row no dialog appears; the caller still gets the compiler link's own
  // result code.
  if (lines.empty()) return;
  // A reference into the vector, valid because nothing is added to it from here on.
  const Line& first = lines[0];
  std::string file = Utf8ToCp932(first.file);
  for (char& c : file)
    if (c == '/') c = '\\';
  std::string text = vm::LocationHeader(file.c_str(), first.line > 0 ? first.line : 1) + "col " +
                     std::to_string(first.col) + ": " + Utf8ToCp932(first.message);
  for (size_t i = 1; i < lines.size() && i <= 20; ++i)
    text += "\n" + Utf8ToCp932(lines[i].file + ":" + std::to_string(lines[i].line) + ":" +
                               std::to_string(lines[i].col) + ": " + lines[i].message);
  // The first error plus 20 more makes 21 shown. With 25 errors the text ends in "(+4)"; with
  // exactly 21 there is no count.
  if (lines.size() > 21) text += "\n(+" + std::to_string(lines.size() - 21) + ")";
  // A folder of sources is a developer's: Edit is offered and the default.
  vm::ErrorDialogConfig().game_folder = State().game_folder;
  vm::Executor().debug_mode = 1;
  vm::ShowErrorDialog(text.c_str(), file.c_str(), first.line > 0 ? first.line : 1);
}

// Sources in the game folder are compiled at every start and the engine runs
// the compiler's files from memory. A folder without sources (compiled files
// only) has nothing to compile and runs what is on disk.
int LinkCompiler() {
  // Returns 0 both when there is nothing to compile and when the link succeeds; another value is
  // the compiler link's failure code, passed on with the game folder and the file order untouched.
  EngineState& s = State();
  if (!devtools::HasScriptSources(s.game_folder)) return 0;
  devtools::CompilerLinkRequest r;
  r.game_folder = s.game_folder;
  r.compiler = devtools::FindCompiler(s.game_folder, GameSetting(s.game_folder, "compiler"), s.exe_path);
  r.pass_script_key = true;
  // The key is resolved against the folder the game was started from, before the link replaces
  // game_folder below.
  r.script_key = ResolveScriptKey(s.options, s.game_folder);
  r.one_time_init = OneTimeInitOnce;
  r.compile_errors = ShowCompileErrors;
  devtools::CompilerLinkOutcome out;
  int rc = devtools::CompilerLink(r, &out);
  if (rc != 0) return rc;
  // Switched on only after a successful link, so a failed compile does not change where files are
  // read from.
  files::SetCompilerMemoryFirst(true);
  std::error_code ec;
  if (fs::is_directory(fs::path(s.game_folder) / "kvbin", ec))
    std::fprintf(stderr, "kavro: %skvbin/ is shadowed by the files the compiler just delivered\n", s.game_folder.c_str());
  // Must come after the kvbin check and its message, which refer to the folder that held the
  // sources.
  s.game_folder = out.game_folder;
  return 0;
}

// ---- layers and windows ----

void CreateObjectTrees() {
  // Builds the root layer of window 0 and ties the window's pixel buffer to it. If the layer
  // cannot be created, the screen record stays unset, ComposeWindow finds no root there, and the
  // sound tree is not created either.
  EngineState& s = State();
  WindowRecord& w = s.windows[0];
  if (!gfx::CreateSizedLayer("W0", w.width, w.height, 0)) return;
  gfx::WindowScreen& screen = gfx::WindowScreenOf(0);
  screen.root = gfx::FindLayer(gfx::LayerRoot(), "W0", 0);
  // A borrowed pointer into the window's vector. Anything that reallocates that vector must set
  // this pointer again, or composition would draw into released memory.
  screen.pixels = w.screen.empty() ? nullptr : w.screen.data();
  screen.width = w.width;
  screen.height = w.height;
  snd::CreateSoundTree();
}

// The part of each window's screen changed since its last present.
platform::Rect32 g_present_dirty[kWindowCount];

// The smallest rectangle covering both. An empty one is ignored, since otherwise its zero origin
// would stretch the result to the corner. {10,10,5,5} and {20,0,10,4} give {10,0,20,15}.
platform::Rect32 UnionRect(platform::Rect32 a, platform::Rect32 b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int32_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Returns 0 on success or when the window has no screen to compose, and 1 when composing fails.
// The dirty area is noted before ComposeLayer runs.
int ComposeWindow(int index) {
  gfx::WindowScreen& screen = gfx::WindowScreenOf(index);
  if (!screen.root || !screen.pixels) return 0;
  // What the composition is about to redraw is what the present must send.
  if (gfx::LayerRecord* r = gfx::LayerOf(screen.root)) {
    platform::Rect32 area;
    if (r->whole_dirty) {
      area = {0, 0, screen.width, screen.height};
    } else if (r->dirty && !r->dirty_rect.empty()) {
      // Clamps in 64 bits before narrowing, so a far-off layer coordinate cannot wrap around into
      // the visible range.
      auto clampi = [](int64_t v, int32_t hi) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, hi)); };
      int32_t x0 = clampi(r->dirty_rect.left, screen.width), y0 = clampi(r->dirty_rect.top, screen.height);
      // The right and bottom edges of a dirty rectangle are inclusive, hence the + 1. On a screen
      // 640 wide, left -5 and right 9 become x 0 and width 10; left 700 and right 720 both clamp
      // to 640 and give width 0.
      int32_t x1 = clampi(r->dirty_rect.right + 1, screen.width), y1 = clampi(r->dirty_rect.bottom + 1, screen.height);
      area = {x0, y0, x1 - x0, y1 - y0};
    }
    // Joined rather than assigned, because several compositions may happen before the next
    // present.
    g_present_dirty[index] = UnionRect(g_present_dirty[index], area);
  }
  return gfx::ComposeLayer(screen.root, index, 0, 0, gfx::Rect64{}) == 0 ? 0 : 1;
}

// ---- renderer ----

int StartRenderer() {
  // Returns 1 only when the renderer reports a CPU fallback; a start that chose the CPU path from
  // the outset returns 0. In either case cpu_drawing is the opposite of renderer_in_use.
  EngineState& s = State();
  gfx::RendererSettings r;
  r.placement = s.user.fullscreen_placement;
  r.drawing_mode = s.user.drawing_mode;
  // The GL path is still being built: only an explicit --renderer gl tries it.
  r.gl_allowed = s.user.use_direct3d && s.options.renderer == "gl" && !s.options.headless;
  r.skip_first_device = s.user.device_option != 0;
  r.vsync = GameSetting(s.game_folder, "vsync") == "1";
  r.max_texture_width = s.config.texture_width;
  r.max_texture_height = s.config.texture_height;
  gfx::RendererStart start = gfx::InitRenderer(r);
  vm::SystemVars().renderer_in_use = start == gfx::RendererStart::kGl ? 1 : 0;
  s.cpu_drawing = start == gfx::RendererStart::kGl ? 0 : 1;
  if (!s.options.headless) std::fprintf(stderr, "kavro: renderer %s\n", gfx::RendererDescription().c_str());
  // The whole window counts as changed, so the first present sends a complete picture.
  g_present_dirty[0] = {0, 0, s.windows[0].width, s.windows[0].height};
  return start == gfx::RendererStart::kCpuFallback ? 1 : 0;
}

// A window that is closed or has no pixels returns before its dirty area is cleared, so changes
// keep adding up until it can be shown.
int PresentWindow(int index) {
  EngineState& s = State();
  WindowRecord& w = s.windows[index];
  if (!w.open || w.screen.empty() || !platform::Get().WindowExists(index)) return 0;
  platform::Rect32 dirty = g_present_dirty[index];
  g_present_dirty[index] = {};
  gfx::PresentFrame(index, w.screen.data(), w.width, w.height, dirty);
  if (gfx::TakeRendererFallback()) {
    // Once, for a failure during the run: the CPU path from now on.
    vm::SystemVars().renderer_in_use = 0;
    // Both flags follow the switch, so scripts and the engine agree on the drawing path for the
    // rest of the run.
    s.cpu_drawing = 1;
    if (!s.options.headless) std::fprintf(stderr, "kavro: renderer %s\n", gfx::RendererDescription().c_str());
    ShowMessageBox("", "%s", Utf8ToCp932("GPU描画が出来ませんでした。CPU描画に移行します。").c_str());
  }
  return 0;
}

int DumpWindow(const std::string& path) { return gfx::DumpWindowPng(path); }

// The window screens are cleared before the layer tree is shut down, because their root pointers
// refer to nodes of that tree.
void ReleaseSubsystems() {
  FlushTrace();
  snd::ReleaseSoundTree();
  for (int i = 0; i < kWindowCount; ++i) gfx::WindowScreenOf(i) = gfx::WindowScreen{};
  gfx::ShutdownLayerTree();
  text::ShutdownText();
}

// Every layer with pixels as FOLDER/<path with "/" as "_">.png.
void DumpLayers(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A std::function because the lambda calls itself. It walks depth first: a layer "bg" below "W0"
  // is written as "W0_bg.png". A layer without pixels writes nothing, but its children are still
  // visited.
  std::function<void(gfx::LayerNode*, const std::string&)> walk = [&](gfx::LayerNode* node, const std::string& path) {
    for (gfx::LayerNode* c = node->first_child; c; c = c->next) {
      std::string name = path.empty() ? c->name : path + "_" + c->name;
      gfx::LayerRecord* r = gfx::LayerOf(c);
      if (r && r->pixels) {
        std::string file = (fs::path(folder) / (Cp932ToUtf8(name) + ".png")).string();
        std::string error;
        // A failed write is reported and the walk continues with the other layers.
        if (gfx::WritePng(file, gfx::ImageView{r->pixels, r->width, r->height}, &error) != 0)
          std::fprintf(stderr, "kavro: %s: %s\n", file.c_str(), error.c_str());
      }
      walk(c, name);
    }
  };
  walk(gfx::LayerRoot(), "");
}

// ---- script VM ----

void FrameRateChanged() {
  State().frame_rate = commands::FrameRate().frame_rate;
  State().frame_skip_enabled = commands::FrameRate().frame_skip_enabled;
}

// Headless runs count as active until a scripted focus loss says otherwise.
bool g_headless_focus = true;

// Shared by the VM and sound hooks, so both judge activity by the same answer. The headless
// platform uses the flag that OnEvent keeps.
bool MainWindowActive() {
  if (platform::Get().Name() == std::string("headless")) return g_headless_focus;
  return State().windows[0].active != 0;
}

// Either pointer may be null when the caller wants just one of the sizes.
void MainWindowSize(int32_t* width, int32_t* height) {
  if (width) *width = State().windows[0].width;
  if (height) *height = State().windows[0].height;
}

// ---- --trace-commands ----

// Trace lines are collected and written in pieces: at the end of a frame, at
// 64 KiB, before an error line and at shutdown.
std::string& TraceBuffer() {
  static std::string buffer;
  return buffer;
}

void FlushTrace() {
  std::string& b = TraceBuffer();
  if (b.empty()) return;
  std::fwrite(b.data(), 1, b.size(), stderr);
  b.clear();
}

// "trace: frame F task PATH file:line NAME", before the command runs.
void TraceCommand() {
  const vm::ExecutorState& ex = vm::Executor();
  std::string path;
  // Climbs from the current node and puts each name in front, leaving out the root: a node "b"
  // under "a" gives "a/b".
  for (const ObjectNode* n = ex.node; n && n != ex.root; n = n->parent)
    path = path.empty() ? std::string(n->name) : std::string(n->name) + "/" + path;
  // Stays -1 when no script is bound or the command index is out of range. The line then shows
  // "-1" in place of a name, as it shows the plain number for a command without one.
  int code = -1;
  if (ex.task && ex.task->bound && ex.command >= 0 &&
      static_cast<size_t>(ex.command) < ex.task->bound->commands.size())
    code = ex.task->bound->commands[static_cast<size_t>(ex.command)].code;
  const char* name = code >= 0 ? vm::CommandName(code) : "";
  const char* file = vm::CurrentScriptFileName();
  std::string line = "trace: frame " + std::to_string(State().frame_count) + " task " + Cp932ToUtf8(path) + " " +
                     Cp932ToUtf8(file ? file : "") + ":" + std::to_string(vm::CurrentSourceLine()) + " " +
                     (name && *name ? name : std::to_string(code).c_str()) + "\n";
  std::string& b = TraceBuffer();
  b += line;
  if (b.size() >= 65536) FlushTrace();
}

// The hooks and input state are set up before StartScriptVm, so they are in place once the VM
// starts. Settings kept in the executor record must be written after that call, which is why its
// result is held until the end.
int StartVm(uint32_t key) {
  commands::InstallCommandTable();
  commands::FrameRate().changed = FrameRateChanged;
  vm::ExecutorHooks& h = vm::Hooks();
  h.main_window_active = MainWindowActive;
  h.drain_messages = DrainMessages;
  h.main_window_size = MainWindowSize;
  h.animation_player_available = components::EmoteAvailable;  // no E-mote runtime here: 0
  h.count_hot_corner = commands::CountHotCorner;
  platform::ResetInput();
  commands::InstallInputHooks();
  int result = vm::StartScriptVm(key);
  // The task tree starts from a fresh executor record: the configuration's
  // debug mode is put back for the scripts, the hot corner and the error dialog.
  vm::Executor().debug_mode = State().config.debug_mode;
  if (State().options.trace_commands) {
    // Set after the VM start for the same reason as the debug mode: a fresh executor record would
    // lose the flag.
    h.trace_command = TraceCommand;
    vm::Executor().trace_commands = 1;
  }
  return result;
}

// The input table is updated first, so the copies below belong to this frame, and the inactivity
// check comes last.
void Housekeeping() {
  commands::UpdateInputForFrame();
  EngineState& s = State();
  const platform::InputTable& t = platform::Input();
  for (int i = 0; i < kWindowCount; ++i) {
    WindowRecord& w = s.windows[i];
    w.mouse_x = t.windows[i].mouse_x;
    w.mouse_y = t.windows[i].mouse_y;
    w.mouse_outside_game = t.windows[i].outside_game;
    w.mouse_outside_client = t.windows[i].outside_client;
    w.cursor_hidden = t.windows[i].cursor_hidden;
    w.hide_start_tick = t.windows[i].hide_start_tick;
  }
  vm::CheckInactivePause();
}

void FrameCounted(uint64_t n) {
  FlushTrace();
  vm::SystemVars().frame_count = static_cast<int64_t>(n);
  vm::SystemVars().pass_count = static_cast<int64_t>(vm::Executor().pass_count);
}

void DumpVariables(const std::string& path) {
  if (vm::DumpVariablesJson(path.c_str()) != 0) std::fprintf(stderr, "kavro: cannot write %s\n", path.c_str());
}

// ---- sound ----

int StartSound() {
  snd::Hooks().main_window_active = MainWindowActive;
  const uint8_t* order = State().config.sound_types;
  // When the first two entries are both 0 the configuration gives no order and the one already in
  // the hooks stays. The byte count comes from the destination, so the configured array must be at
  // least that long.
  if (order[0] != 0 || order[1] != 0) std::memcpy(snd::Hooks().sound_types, order, sizeof snd::Hooks().sound_types);
  return snd::SoundSystemInit();
}

// Reduces any failure code of the sound start to 1.
int StartSoundThread() { return snd::SoundStart() == 0 ? 0 : 1; }

// A sound error ended the run: its text is shown now, and the run ends as
// after an error of severity 1.
void StopSoundThread() {
  if (snd::SoundStop()) State().stopped_by_error = true;
}

// ---- workers ----

int StartWorkers(int count) {
  // A count of zero or less still asks for one worker.
  gfx::StartPixelWorkers(1, count > 0 ? count : 1, State().options.workers);
  return 0;
}

// ---- messages that scripts see ----

// Window-state notices for the scripts: the index + 1 of the window; a
// state the window does not allow is undone. With the user setting, a
// maximise (the title double-click of most window managers) is a
// full-screen request instead.
void WindowNotice(const platform::Event& e) {
  // An event without a valid window index is dropped before the index is used on the window array.
  if (e.window < 0 || e.window >= kWindowCount) return;
  vm::SystemState& v = vm::SystemVars();
  EngineState& s = State();
  const WindowRecord& w = s.windows[e.window];
  // Window 0 is reported as 1, so the value 0 never stands for a window.
  const uint8_t notice = static_cast<uint8_t>(e.window + 1);
  if (e.type == platform::EventType::kMinimized) {
    v.minimize_notice = notice;
    if (!w.minimise_allowed) platform::Get().SetWindowState(e.window, platform::WindowState::kNormal);
  } else if (e.type == platform::EventType::kMaximized || e.type == platform::EventType::kTitleDoubleClick) {
    // Applies only while not yet in full screen. A window the system has already maximised is
    // first put back to normal; a bare title double-click has changed nothing, so there is nothing
    // to undo.
    if (s.user.fullscreen_on_title_double_click && !s.display.fullscreen) {
      v.fullscreen_request = notice;
      if (e.type == platform::EventType::kMaximized)
        platform::Get().SetWindowState(e.window, platform::WindowState::kNormal);
      return;
    }
    // Without the full-screen setting a title double-click has no further effect here.
    if (e.type != platform::EventType::kMaximized) return;
    v.maximize_notice = notice;
    if (!w.maximise_allowed) platform::Get().SetWindowState(e.window, platform::WindowState::kNormal);
    else if (e.window == 0) s.display.maximised = 1;
  } else if (e.type == platform::EventType::kRestored && e.window == 0) {
    s.display.maximised = 0;
  }
}

// Passes each event to the input table, then to the window notices, and finally records what
// scripts can read. It returns false for every event.
bool OnEvent(const platform::Event& e) {
  platform::InputMessage(e);
  WindowNotice(e);
  if (e.type == platform::EventType::kResized || e.type == platform::EventType::kExposed) gfx::InvalidateRenderer();
  vm::SystemState& v = vm::SystemVars();
  using platform::EventType;
  switch (e.type) {
    case EventType::kKeyDown:
      v.last_key = e.key;
      break;
    case EventType::kMouseDown:
      v.last_mouse_button = e.button;
      break;
    case EventType::kDropFile: {
      // Held while the list and its count change, so that code taking the same lock sees the two
      // in agreement.
      std::lock_guard lock(EngineLock());
      std::string name = Cp932Folder(e.text);
      std::error_code ec;
      // The folder test uses the native path, not the converted name. A dropped folder "/tmp/a" is
      // listed as "\tmp\a\", which lets a script tell it from a file.
      if (fs::is_directory(e.text, ec) && (name.empty() || name.back() != '\\')) name += '\\';
      // A name longer than 520 bytes in CP932, or one beyond 65536 entries, is left out silently;
      // the count then simply stays as it was.
      if (v.dropped_files.size() < 65536 && name.size() <= 520) v.dropped_files.push_back(name);
      v.dropped_file_count = static_cast<uint32_t>(v.dropped_files.size());
      break;
    }
    case EventType::kFocusGained:
    case EventType::kFocusLost:
      // Updated on every platform, but read only by the headless branch of MainWindowActive.
      if (e.window == 0) g_headless_focus = e.type == EventType::kFocusGained;
      break;
    case EventType::kClose:
      if (e.window >= 0 && e.window < kWindowCount && State().windows[e.window].close_mode == 0) v.close_notice = 1;
      break;
    default:
      break;
  }
  return false;
}

}  // namespace

void WireSubsystems() {
  // Only stores function pointers; no subsystem starts here. It therefore has to run before the
  // engine calls its hooks. Functions whose signature already fits are plugged in directly, the
  // rest through the wrappers above.
  EngineHooks& h = Hooks();
  h.start_game_files = StartFiles;
  h.stop_game_files = files::StopGameFiles;
  h.read_game_file = ReadFile;
  h.prepare_appended_pack = PrepareAppended;
  h.appended_mode_word = files::AppendedPackModeWord;
  h.mount_packs = files::MountPacks;
  h.config_in_pack = files::ConfigInPack;
  h.appended_pack_mode = files::AppendedPackMode;

  h.install_error_reporter = InstallReporter;
  h.publish_state = PublishState;
  h.set_error_caption = SetErrorCaption;
  h.choose_pixel_routines = ChoosePixelRoutines;
  h.one_time_init = OneTimeInit;
  h.compiler_link = LinkCompiler;

  h.create_object_trees = CreateObjectTrees;
  h.start_sound = StartSound;
  h.start_sound_thread = StartSoundThread;
  h.stop_sound_thread = StopSoundThread;
  h.start_script_vm = StartVm;
  h.start_workers = StartWorkers;
  h.stop_workers = gfx::StopPixelWorkers;

  h.frame_counted = FrameCounted;
  // ---- layer movie ----
  h.advance_layer_movie = commands::AdvanceLayerMovie;
  h.close_movies = commands::CloseMovies;
  h.housekeeping = Housekeeping;
  h.input_snapshot = platform::CaptureInput;
  h.run_script_passes = vm::RunScriptPasses;
  h.compose_window = ComposeWindow;
  h.start_renderer = StartRenderer;
  h.stop_renderer = gfx::ShutdownRenderer;
  h.present_window = PresentWindow;
  h.dump_window = DumpWindow;
  h.apply_initial_fullscreen = ApplyInitialFullscreen;
  h.leave_fullscreen = LeaveFullscreen;
  h.screen_mode_changed = gfx::InvalidateRenderer;
  h.on_event = OnEvent;

  h.dump_variables = DumpVariables;
  h.dump_layers = DumpLayers;
  h.shutdown_script_vm = vm::ShutdownScriptVm;
  h.release_subsystems = ReleaseSubsystems;

  // ---- system commands ----
  commands::SysHooks().set_restart_on_exit = [](uint8_t value) { State().restart_on_exit = value; };
  commands::SysHooks().while_waiting = WhileWaiting;
}

int ListFonts(const EngineOptions& options) {
  // Needs only the text subsystem, and releases it again after printing.
  text::BuildFontList(options.font_dirs);
  text::PrintFontList(stdout);
  text::ShutdownText();
  return 0;
}

int ExitStatus(int quit_code, bool started) {
  const EngineState& s = State();
  // A failed start outranks everything else. An error stop counts only if the run had started;
  // otherwise the quit code is passed through unchanged.
  if (s.start_failed) return 1;
  if (started && s.stopped_by_error) return 3;
  return quit_code;
}

}  // namespace kavro::engine
