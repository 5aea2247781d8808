// The platform contract: every service the engine asks of the operating
// system, behind one interface that a backend implements.
//
// Backends: "sdl" (players: real windows, SDL ticks, SDL message boxes) and
// "headless" (tests, CI, benchmarks: a virtual clock, frames kept in memory,
// every dialog printed to stderr and answered by a default). A backend
// overrides what it offers; every method it leaves alone is a no-op that
// returns the neutral value shown, so callers never test for support.
//
// Text encodings at this boundary:
//   - texts shown to the user (window titles, message boxes, the error
//     dialog, the clipboard) are CP932, as everywhere inside the engine; the
//     backend converts them to UTF-8;
//   - paths, program arguments and the names of locks, shared memory blocks
//     and stored keys are native (UTF-8, "/" separators).
//
// Threads: windows, events and dialogs belong to the main thread (the dialog
// functions may also be called from the game thread while the main thread
// waits in the frame pacer). ShowWindow, RaiseWindow, SetWindowTitle,
// SetWindowSize, SetFullscreen, SetCursorVisible and WarpMouse may also come
// from the game thread: a backend whose window system is bound to the main
// thread (SDL) carries them out, in order, at the main thread's next event
// pump. The clock, sleep, locks, shared memory, the store and processes may
// be used from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::platform {

// ---- events: the window messages the engine handles ----

enum class EventType : uint8_t {
  kNone,
  kQuit,          // the quit message: the main loop ends (posted after the main window is destroyed)
  kClose,         // the user (or RequestClose) asks a window to close: title-bar X, Alt+F4, window manager
  kDestroyed,     // a window was destroyed by DestroyWindow (posted once per window)
  kKeyDown,       // key = Windows virtual-key code (VK_*); repeat = auto-repeat
  kKeyUp,
  kMouseMove,     // x, y: client coordinates
  kMouseDown,     // button: 1 left, 2 right, 4 middle (the engine's button values); x, y
  kMouseUp,
  kMouseWheel,    // wheel: signed delta in Windows units (120 per notch, up positive)
  kFocusGained,   // the window became the active window
  kFocusLost,
  kMinimized,
  kMaximized,
  kRestored,
  kResized,       // x, y: new client size
  kExposed,       // the window must be repainted
  kDropFile,      // text: the dropped path (native UTF-8)
  kActivate,      // another instance asked this one to come to the front (handled by the backend too)
  kUser,          // posted by the engine itself; code carries the meaning (menu command and the like)
  kMoved,         // x, y: new position of the window's client area on the desktop
  kTitleDoubleClick,  // the title bar was double-clicked (a window manager maximise in SDL)
  kTrayClick,     // the tray icon: button 1 left down, 2 right up, 3 left double-click
};

struct Event {
  EventType type = EventType::kNone;
  int32_t window = 0;      // engine window index 0..3 (0 main); -1 when not tied to a window
  int32_t key = 0;         // virtual-key code for key events
  bool repeat = false;
  int32_t button = 0;
  int32_t x = 0, y = 0;
  int32_t wheel = 0;
  int32_t code = 0;        // kUser payload
  uint32_t modifiers = 0;  // kModShift | kModCtrl | kModAlt at the time of the event
  std::string text;        // kDropFile path
};
constexpr uint32_t kModShift = 1, kModCtrl = 2, kModAlt = 4;

// ---- windows ----

constexpr int kWindowCount = 4;  // main window 0 and sub-windows 1..3

struct WindowDesc {
  int32_t width = 640, height = 480;  // client size in pixels
  std::string title;                  // CP932
  bool resizable = false;
  bool framed = true;                 // false: borderless popup
  bool visible = false;               // shown at creation
  bool tool_window = false;           // no taskbar entry (frameless main window)
  bool opengl = false;                // the window may get a GL context (CreateGlContext)
};

struct DisplayInfo {
  int32_t width = 0, height = 0;  // desktop size of the primary display
  int32_t bits_per_pixel = 32;
  int32_t refresh_rate = 60;      // Hz; 0 when unknown
};

// ---- windows, displays, presenting, controllers ----

struct Rect32 {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

struct DisplayMode {
  int32_t width = 0, height = 0;
  int32_t bits_per_pixel = 32;
  int32_t refresh_rate = 0;  // Hz; 0 when unknown
};

enum class WindowState : uint8_t { kNormal, kMinimized, kMaximized, kFullscreen };

// The CPU drawing surface of a window: drawable pixels, B, G, R, X in
// memory (the fourth byte is ignored), rows top to bottom.
struct Surface {
  uint8_t* pixels = nullptr;
  int32_t width = 0, height = 0;
  int32_t stride = 0;  // bytes per row
};

// A GL context to try: desktop core profile or ES.
struct GlRequest {
  int major = 3, minor = 3;
  bool es = false;
  bool reset_notification = false;  // robustness with lose-context-on-reset
};

// One game controller or joystick, read by ReadJoystick: axes 0..65535
// (32767 or 32768 at rest), buttons bit 0 = button 1.
struct JoystickState {
  uint32_t x = 32767, y = 32767;
  uint32_t buttons = 0;
};


enum class DialogChoice : uint8_t { kExit, kEdit };

// The modal error dialog: a caption, a long message, "編集(&E)" and "終了(&X)".
struct ErrorDialogRequest {
  std::string caption;           // CP932; may be empty
  std::string message;           // CP932; "\n" separates lines
  bool show_edit = false;        // false: only the Exit button exists
  bool edit_enabled = false;     // with show_edit: Edit is present but greyed when false
  DialogChoice default_button = DialogChoice::kExit;  // answered by Enter
  // When set, pressing Edit calls it and the dialog stays open (it may be
  // pressed again); the dialog then returns only for Exit. When null, the
  // first button pressed is returned.
  void (*on_edit)(void* user) = nullptr;
  void* user = nullptr;
};

// ---- folders, locks, shared memory ----

enum class Folder : uint8_t {
  kData,       // the user's application data ($XDG_DATA_HOME, ~/.local/share)
  kConfig,     // the user's configuration ($XDG_CONFIG_HOME, ~/.config)
  kDocuments,  // the user's documents (xdg-user-dir DOCUMENTS, ~/Documents)
  kTemp,       // temporary files ($TMPDIR, /tmp)
};

struct SharedBlock {
  void* data = nullptr;  // mapped memory, size bytes
  size_t size = 0;
  int id = -1;           // backend handle; -1 when not open
  bool created = false;  // this call created the block (it did not exist)
};

// Results of CreateLock.
constexpr int kLockExists = -1;  // another process holds it
constexpr int kLockFailed = -2;  // it cannot be created

// ---- system dialogs (message, text and file dialogs of the script commands) ----

enum class MessageButtons : uint8_t { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class MessageIcon : uint8_t { kNone, kInformation, kQuestion, kExclamation, kStop };
// The button that closed a message dialog; kFailed when none could be shown.
enum class MessageAnswer : uint8_t { kFailed, kOk, kCancel, kYes, kNo };

struct MessageDialogRequest {
  std::string caption, text;  // CP932
  MessageButtons buttons = MessageButtons::kOk;
  int default_button = 0;     // 0, 1 or 2: the button answered by Enter (left to right)
  MessageIcon icon = MessageIcon::kNone;
};

// The two text dialogs: the input box (prompt, one-line edit, OK only) and
// the edit box (caption "編集", multi-line edit, OK and Cancel).
enum class TextDialogKind : uint8_t { kInput, kEdit };
struct TextDialogRequest {
  TextDialogKind kind = TextDialogKind::kInput;
  std::string caption, prompt, initial;  // CP932
  int max_length = 0;                    // bytes of CP932; 0: no limit below 4095
};

// The file dialogs: save a file (filter, overwrite prompt; the folder must
// exist) or choose a folder.
enum class FileDialogKind : uint8_t { kSave, kFolder };
struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::kSave;
  std::string title;            // CP932
  std::string initial;          // native path or file name ("" none)
  std::string filter_name;      // "PNG File(*.png)"
  std::string filter_pattern;   // "*.png"
};

// ---- sound output ----

// The device format: signed 16-bit samples, interleaved stereo (L, R).
struct AudioFormat {
  int32_t rate = 48000;          // frames per second
  int32_t channels = 2;          // always 2
  int32_t period_frames = 1024;  // frames the backend asks for at a time
};
// Fills `frames` stereo frames. Runs on the backend's audio thread (or, in
// the headless backend, on the thread whose sleep advances the clock); it
// must not take EngineLock, which the sound engine holds for whole ticks.
using AudioPullFn = void (*)(void* user, int16_t* out, int32_t frames);
// One sound-engine tick run by a virtual clock; returns the milliseconds
// until the next tick is due, or 0 when the ticks end.
using SoundTickFn = uint32_t (*)(void* user);

// Switches of the command line that every backend obeys: `none` makes
// OpenAudio fail as without a device; `dump_path` (headless) streams the
// mixed output to a 16-bit stereo 48 kHz WAV file.
void SetAudioOptions(bool none, const std::string& dump_path);
bool AudioDisabled();
const std::string& AudioDumpPath();

class Platform {
 public:
  virtual ~Platform() = default;
  virtual const char* Name() const { return "none"; }

  // Clock: milliseconds since an arbitrary start, wrapping at 2^32 (the
  // multimedia timer). Headless: a virtual clock that only sleeps advance.
  virtual uint32_t TicksMs() { return 0; }
  // Sleeps ms milliseconds; 0 yields the processor. Headless: advances the clock.
  virtual void SleepMs(uint32_t ms) { (void)ms; }

  // Display.
  virtual DisplayInfo Display() { return {}; }

  // Windows, by engine index 0..3. CreateWindow returns false on failure.
  virtual bool CreateWindow(int index, const WindowDesc& desc) { (void)index; (void)desc; return true; }
  virtual void DestroyWindow(int index) { (void)index; }       // posts kDestroyed
  virtual bool WindowExists(int index) { (void)index; return false; }
  virtual void SetWindowTitle(int index, const std::string& cp932) { (void)index; (void)cp932; }
  virtual void SetWindowSize(int index, int32_t width, int32_t height) { (void)index; (void)width; (void)height; }
  // Client size of an existing window; false when it does not exist.
  virtual bool GetWindowSize(int index, int32_t* width, int32_t* height) { (void)index; (void)width; (void)height; return false; }
  virtual void ShowWindow(int index, bool show) { (void)index; (void)show; }
  virtual void RaiseWindow(int index) { (void)index; }         // restore when minimised, bring to front
  virtual void SetFullscreen(int index, bool on) { (void)index; (void)on; }
  virtual void SetCursorVisible(bool visible) { (void)visible; }

  // ---- windows, displays, presenting, controllers ----
  // (SetWindowPosition, SetWindowState, SetWindowFramed, SetWindowResizable,
  // FlashWindow and EnableScreenSaver may come from the game thread, like
  // the window calls above.)

  // Displays: count, desktop rectangle and work area (desktop coordinates),
  // the display modes a full screen may use (largest first), and the
  // display that holds most of a window.
  virtual int DisplayCount() { return 1; }
  virtual bool DisplayBounds(int display, Rect32* bounds, Rect32* work_area) {
    (void)display; (void)bounds; (void)work_area; return false;
  }
  virtual std::vector<DisplayMode> DisplayModes(int display) { (void)display; return {}; }
  virtual int WindowDisplay(int index) { (void)index; return 0; }

  // Position of the client area's top-left corner on the desktop.
  virtual bool GetWindowPosition(int index, int32_t* x, int32_t* y) { (void)index; (void)x; (void)y; return false; }
  virtual void SetWindowPosition(int index, int32_t x, int32_t y) { (void)index; (void)x; (void)y; }
  // kFullscreen is a desktop full screen (no display-mode change).
  virtual WindowState GetWindowState(int index) { (void)index; return WindowState::kNormal; }
  // Returns false when the system refused the state (full screen).
  virtual bool SetWindowState(int index, WindowState state) { (void)index; (void)state; return true; }
  virtual void SetWindowFramed(int index, bool framed) { (void)index; (void)framed; }
  virtual void SetWindowResizable(int index, bool resizable) { (void)index; (void)resizable; }
  // Outer minus client size of a window with this frame; false when unknown.
  virtual bool FrameSize(int index, int32_t* width, int32_t* height) {
    (void)index; if (width) *width = 0; if (height) *height = 0; return false;
  }
  // Flashes the taskbar entry count times; -1 when the system cannot.
  virtual int FlashWindow(int index, int count, int interval_ms) { (void)index; (void)count; (void)interval_ms; return -1; }
  // Shapes the window after rectangles (client coordinates); an empty list
  // removes the shape. -1 when the system cannot shape windows.
  virtual int SetWindowShape(int index, const std::vector<Rect32>& rects) { (void)index; (void)rects; return -1; }
  // Drag by body: a 1-bit mask (1 byte per pixel, non-zero = drag) of
  // width x height game pixels and the geometry that maps client pixels
  // onto it; pixels == nullptr switches the dragging off.
  virtual void SetDragMask(int index, const uint8_t* pixels, int32_t width, int32_t height, const Rect32& drawn) {
    (void)index; (void)pixels; (void)width; (void)height; (void)drawn;
  }
  virtual void EnableScreenSaver(bool on) { (void)on; }

  // Size of the window's drawable area in pixels (differs from the client
  // size on high-density displays); false when the window does not exist.
  virtual bool DrawableSize(int index, int32_t* width, int32_t* height) { return GetWindowSize(index, width, height); }

  // CPU presenting: LockSurface gives the window's drawable-size surface
  // (valid until the next event pump or UpdateSurface); UpdateSurface shows
  // the given rectangles of it (count 0: nothing changed). Main thread only.
  // Both return false / non-zero when the window has no surface.
  virtual bool LockSurface(int index, Surface* out) { (void)index; (void)out; return false; }
  virtual int UpdateSurface(int index, const Rect32* rects, int count) { (void)index; (void)rects; (void)count; return -1; }

  // GL presenting, main thread only. CreateGlContext makes a context for a
  // window created with WindowDesc::opengl and makes it current (false on
  // failure, the window is left as it was); GlProc looks a function up;
  // GlSwap shows the back buffer; DestroyGlContext gives the window back to
  // the CPU surface. GlSwapInterval: 0 immediate, 1 wait for the display.
  virtual bool CreateGlContext(int index, const GlRequest& request) { (void)index; (void)request; return false; }
  virtual void* GlProc(const char* name) { (void)name; return nullptr; }
  virtual void GlSwap(int index) { (void)index; }
  virtual void GlSwapInterval(int interval) { (void)interval; }
  virtual void DestroyGlContext(int index) { (void)index; }

  // Controllers: up to 16, hot-plugged (the count may change between pumps).
  // ReadJoystick returns false when joystick j is not connected.
  virtual int JoystickCount() { return 0; }
  virtual bool ReadJoystick(int j, JoystickState* out) { (void)j; (void)out; return false; }

  // Pointer position in desktop coordinates (the hot-corner check); false
  // when the system does not tell (Wayland: the caller uses window corners).
  virtual bool GlobalMouse(int32_t* x, int32_t* y) { (void)x; (void)y; return false; }
  // Keyboard state of the 256 virtual keys (bit 7 set = down).
  virtual void KeyStates(uint8_t out[256]) {
    for (int vk = 0; vk < 256; ++vk) out[vk] = KeyDown(vk) ? 0x80 : 0;
  }

  // Events. HasEvent peeks without removing; PollEvent removes the oldest
  // (false when none). PostEvent queues an event to this process (PostMessage).
  virtual bool HasEvent() { return false; }
  virtual bool PollEvent(Event& out) { (void)out; return false; }
  virtual void PostEvent(const Event& event) { (void)event; }

  // Keyboard and mouse state at the time of the call.
  virtual bool KeyDown(int vk) { (void)vk; return false; }
  // Returns the pressed buttons (1 left, 2 right, 4 middle); x, y in client
  // coordinates of the window under the pointer (or -1, -1).
  virtual uint32_t MouseState(int32_t* x, int32_t* y) { if (x) *x = -1; if (y) *y = -1; return 0; }
  virtual void WarpMouse(int index, int32_t x, int32_t y) { (void)index; (void)x; (void)y; }

  // System-modal message box with an OK button; caption and text CP932.
  virtual void MessageBox(const std::string& caption, const std::string& text) { (void)caption; (void)text; }
  // The modal error dialog; see ErrorDialogRequest. Headless: prints and answers Exit.
  virtual DialogChoice ErrorDialog(const ErrorDialogRequest& request) { (void)request; return DialogChoice::kExit; }
  // Yes/No question (quit confirmation and the like); returns true for Yes.
  virtual bool AskYesNo(const std::string& caption, const std::string& text) { (void)caption; (void)text; return true; }

  // Clipboard text, CP932.
  virtual std::string ClipboardText() { return {}; }
  virtual void SetClipboardText(const std::string& cp932) { (void)cp932; }

  // ---- system dialogs ----
  // Modal message dialog owned by the main window. Closing the dialog's
  // window answers Cancel when the box has one. Headless: printed, answered
  // by the next scripted answer or the default button.
  virtual MessageAnswer MessageDialog(const MessageDialogRequest& request) {
    (void)request;
    return MessageAnswer::kFailed;
  }
  // Modal text dialog. Returns 1 with *text set (CP932) when confirmed, 0
  // when cancelled, -1 when it cannot be shown.
  virtual int TextDialog(const TextDialogRequest& request, std::string* text) {
    (void)request; (void)text;
    return -1;
  }
  // Modal file or folder dialog. Returns 1 with *path set (native) when the
  // user chose one, 0 when cancelled, -1 when none can be shown.
  virtual int FileDialog(const FileDialogRequest& request, std::string* path) {
    (void)request; (void)path;
    return -1;
  }

  // Called by the engine from the frame thread before frame `frame` (1 for
  // the first) runs: the headless backend delivers its scripted input for
  // that frame here. Frames may be announced more than once.
  virtual void BeforeFrame(uint64_t frame) { (void)frame; }

  // ---- sound output ----
  // Opens the audio device with `want` (the backend may keep another rate or
  // period and says so in *have) and starts calling pull. Returns false with
  // *error (a readable reason) when there is no usable device.
  virtual bool OpenAudio(const AudioFormat& want, AudioPullFn pull, void* user, AudioFormat* have, std::string* error) {
    (void)want; (void)pull; (void)user; (void)have;
    if (error) *error = "no audio output in this backend";
    return false;
  }
  // Stops pulling and closes the device; pull is never called after it returns.
  virtual void CloseAudio() {}
  // Backends with a virtual clock run the sound ticks themselves, in time
  // order with the mixing, from SleepMs; they return true and the engine
  // starts no sound thread. nullptr uninstalls. Others return false.
  virtual bool DriveSoundTicks(SoundTickFn tick, void* user) { (void)tick; (void)user; return false; }
};

// The active backend. Before any Use* call it is a backend of no-ops.
Platform& Get();

// Selects the SDL backend (initialises SDL video and events). Returns false,
// leaving the previous backend active, when SDL cannot start.
bool UseSdl();
// Selects a fresh headless backend (clock at 0, no windows, no events).
void UseHeadless();
// Installs a backend owned by the caller (tests); nullptr restores the no-op backend.
void Install(Platform* backend);

// ---- services that are the same in every backend (POSIX) ----

// Named locks (single instance): a lock file per name under the runtime
// folder, held with flock. Returns a handle >= 0, kLockExists when another
// process holds it, kLockFailed when it cannot be created. A process may
// not take the same name twice (the second call gives kLockExists).
int CreateLock(const std::string& name);
void ReleaseLock(int handle);
// Asks the process holding the named lock to come to the front: its backend
// delivers a kActivate event and raises the main window. Returns false when
// no process listens.
bool SignalLockHolder(const std::string& name);

// Shared memory blocks by name (shm_open). create: make it (size bytes,
// zeroed) when missing; otherwise open an existing block only. Returns a
// block with data == nullptr on failure.
SharedBlock OpenSharedBlock(const std::string& name, size_t size, bool create);
void CloseSharedBlock(SharedBlock& block);
// Removes the name (the memory lives on while mapped).
void UnlinkSharedBlock(const std::string& name);

// Special folders, with a trailing "/". Headless: folders below one
// temporary folder made for the process (or set by SetFolderOverride).
std::string SpecialFolder(Folder which);
// Tests: makes SpecialFolder(which) return path ("" restores the default).
void SetFolderOverride(Folder which, const std::string& path);

// Full path of the running executable ("" when unknown).
std::string ExecutablePath();

// Creates a new empty file named prefix + unique characters in folder and
// returns its path; "" when the file cannot be created.
std::string CreateTempFile(const std::string& folder, const std::string& prefix);

// Starts a program without a shell: argv[0] is the program (searched on PATH
// when it has no "/"), cwd the working folder ("" keeps ours). The child is
// detached (not waited for). Returns the process id, or -1 on failure.
int StartProcess(const std::vector<std::string>& argv, const std::string& cwd = "");
// Starts a program that the caller waits for without blocking (the script
// compiler, a program a script waits on): argv as StartProcess, cwd the
// working folder ("" keeps ours). Returns a handle >= 0, or -1 when it could
// not be started. Every handle must be seen ended by ChildEnded once.
int StartChild(const std::vector<std::string>& argv, const std::string& cwd = "");
// Non-blocking: true once the child has ended (the handle is then released
// and *status receives its exit status, 128 + N when killed by signal N).
// An unknown handle counts as ended with status -1.
bool ChildEnded(int handle, int* status);
// Starts a program and waits for it; returns its exit status, -1 on failure.
// Standard output is collected into *out when given.
int RunProcess(const std::vector<std::string>& argv, std::string* out = nullptr);
// The desktop's default application for a file (xdg-mime): the program path
// or name from its Exec line, "" when there is none.
std::string DefaultApplicationFor(const std::string& path);
// Opens a document or web address with the desktop's handler (xdg-open).
bool ShellOpen(const std::string& target);

// A small file-backed key/value store standing in for the registry. Keys are
// paths such as "Software/Maker/Title/Value"; values are bytes. The store
// file lives in the configuration folder ("kavro/registry.txt").
bool StoreGet(const std::string& key, std::string* value);
bool StoreSet(const std::string& key, const std::string& value);
bool StoreDelete(const std::string& key);
// Every stored key that begins with `prefix`, in byte order.
std::vector<std::string> StoreKeys(const std::string& prefix);

// ---- system commands: dialogs of the desktop's helper programs ----

// The text and file dialogs through zenity, else kdialog (no shell between):
// 1 confirmed (*text CP932, *path native), 0 cancelled (also a text without
// an exact CP932 form, or longer than the limit, with a note on stderr),
// -1 when no helper program could be started.
int ExternalTextDialog(const TextDialogRequest& request, std::string* text);
int ExternalFileDialog(const FileDialogRequest& request, std::string* path);

// ---- system commands: files and disks ----

// Writes bytes to a temporary file beside `path`, flushes it, and renames it
// over `path` (an interruption keeps the old file). `fail`, when given, is
// asked before each chunk with the bytes written so far; true makes the write
// fail there (tests). Returns 0, or -1 with nothing changed.
int WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size,
                        bool (*fail)(size_t written) = nullptr);
// Bytes free to this user on the file system holding `path`; -1 when unknown.
int64_t FreeDiskBytes(const std::string& path);
// True when this process runs with the administrator's (root's) rights.
bool RunningAsAdministrator();

// Writes a BGRA buffer (rows top to bottom, stride bytes each) as an 8-bit RGBA PNG. Returns 0,
// or -1 when the file cannot be written.
int WritePng(const std::string& path, const uint8_t* bgra, int32_t width, int32_t height, int32_t stride);

// ---- save files: crash-safe replacement (POSIX, every backend) ----

// The file operations of a commit pass this seam: each open, write, sync and
// rename counts one call; when calls reaches fail_at (> 0) that call fails
// with fail_errno instead of running. Tests use it to fail each step in turn.
struct FileCommitSeam {
  int fail_at = 0;
  int fail_errno = 5;  // EIO
  int calls = 0;
};
FileCommitSeam& CommitSeam();

// One piece of a new file's contents: `size` bytes from memory, or (data ==
// nullptr) `size` bytes of the file being replaced from offset `offset`.
struct CommitPiece {
  const uint8_t* data = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Replaces folder + name with the pieces: the folder is made with its
// parents, temporaries a killed run left for this name are removed, the
// contents go to a new temporary in the folder (name + ".kvtmp" + unique
// characters, so listings of "*" + extension miss it), which is synced,
// renamed over the name, and the folder is synced. Returns 0; -1 with
// *error the errno of the failing step, the temporary removed and the old
// file untouched; -2 with *error when only the final folder sync failed
// (the new file is in place).
int CommitFile(const std::string& folder, const std::string& name, const std::vector<CommitPiece>& pieces,
               int* error);
// The system's text of an errno value.
std::string SystemErrorText(int error);

}  // namespace kavro::platform
