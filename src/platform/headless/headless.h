// The headless backend: deterministic, no display. The clock is virtual (it
// moves only when someone sleeps or a test advances it), presented frames are
// kept in memory, every message box and dialog is printed to stderr and
// answered from a queue of scripted answers or by its default.
#pragma once
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace kavro::platform {

struct HeadlessFrame {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;  // stride width * 4
  uint64_t count = 0;         // number of frames presented to this window
};

// What a headless run showed to the "user"; tests read it.
struct HeadlessDialog {
  enum Kind : uint8_t { kMessageBox, kErrorDialog, kYesNo, kMessageDialog, kTextDialog, kFileDialog } kind;
  std::string caption, text;  // CP932 as passed in
};

class HeadlessPlatform : public Platform {
 public:
  const char* Name() const override { return "headless"; }
  uint32_t TicksMs() override;
  void SleepMs(uint32_t ms) override;
  DisplayInfo Display() override;

  bool CreateWindow(int index, const WindowDesc& desc) override;
  void DestroyWindow(int index) override;
  bool WindowExists(int index) override;
  void SetWindowTitle(int index, const std::string& cp932) override;
  void SetWindowSize(int index, int32_t width, int32_t height) override;
  bool GetWindowSize(int index, int32_t* width, int32_t* height) override;
  void ShowWindow(int index, bool show) override;
  void RaiseWindow(int index) override;
  void SetFullscreen(int index, bool on) override;

  int DisplayCount() override;
  bool DisplayBounds(int display, Rect32* bounds, Rect32* work_area) override;
  std::vector<DisplayMode> DisplayModes(int display) override;
  bool GetWindowPosition(int index, int32_t* x, int32_t* y) override;
  void SetWindowPosition(int index, int32_t x, int32_t y) override;
  WindowState GetWindowState(int index) override;
  bool SetWindowState(int index, WindowState state) override;
  void SetWindowFramed(int index, bool framed) override;
  void SetWindowResizable(int index, bool resizable) override;
  bool FrameSize(int index, int32_t* width, int32_t* height) override;
  int FlashWindow(int index, int count, int interval_ms) override;
  int SetWindowShape(int index, const std::vector<Rect32>& rects) override;
  bool LockSurface(int index, Surface* out) override;
  int UpdateSurface(int index, const Rect32* rects, int count) override;
  int JoystickCount() override;
  bool ReadJoystick(int j, JoystickState* out) override;
  bool GlobalMouse(int32_t* x, int32_t* y) override;
  void KeyStates(uint8_t out[256]) override;
  void WarpMouse(int index, int32_t x, int32_t y) override;
  void SetCursorVisible(bool visible) override;

  bool HasEvent() override;
  bool PollEvent(Event& out) override;
  void PostEvent(const Event& event) override;
  bool KeyDown(int vk) override;
  uint32_t MouseState(int32_t* x, int32_t* y) override;

  void MessageBox(const std::string& caption, const std::string& text) override;
  DialogChoice ErrorDialog(const ErrorDialogRequest& request) override;
  bool AskYesNo(const std::string& caption, const std::string& text) override;
  std::string ClipboardText() override;
  void SetClipboardText(const std::string& cp932) override;
  void BeforeFrame(uint64_t frame) override;
  MessageAnswer MessageDialog(const MessageDialogRequest& request) override;
  int TextDialog(const TextDialogRequest& request, std::string* text) override;
  int FileDialog(const FileDialogRequest& request, std::string* path) override;

  // Sound output: the mixer is pulled 48 frames per virtual millisecond
  // (period 480 frames) as SleepMs advances the clock; with a dump path the
  // samples go to a WAV file, otherwise they are dropped.
  bool OpenAudio(const AudioFormat& want, AudioPullFn pull, void* user, AudioFormat* have, std::string* error) override;
  void CloseAudio() override;
  bool DriveSoundTicks(SoundTickFn tick, void* user) override;
  ~HeadlessPlatform() override;

  // Scripted input: a text file of lines "FRAME ACTION ARGS", "#" comments.
  //   FRAME key down|up VK       a key (a virtual-key code of two or more digits, or a name: A..Z, 0..9,
  //                              RETURN, ESCAPE, SPACE, TAB, BACK, SHIFT, CONTROL, MENU,
  //                              LEFT, UP, RIGHT, DOWN, F1..F12)
  //   FRAME move X Y             the mouse moves (client coordinates of the main window)
  //   FRAME press|release left|right|middle X Y
  //   FRAME click left|right|middle X Y   press now, release the frame after
  //   FRAME wheel N              N notches (up positive)
  //   FRAME close                the user closes the main window
  //   FRAME drop PATH            a file is dropped on the main window
  //   FRAME focus lost|gained    the main window loses or gains the focus
  //   0 answer exit|edit         the next error dialog's answer (the frame is not used)
  //   0 answer ok|cancel|yes|no  the next question, message, text or file dialog's answer
  //   0 answer text TEXT         the next text dialog confirmed with TEXT (the rest of the line, UTF-8)
  //   0 answer path PATH         the next file dialog confirmed with PATH
  //   FRAME clipboard TEXT       the clipboard holds TEXT from frame FRAME on
  // Dialogs take the answers in order; an answer that does not fit the
  // dialog (yes for an OK box) is used up, and the dialog gives its default
  // with a note on stderr.
  //   FRAME tap X Y              a touch tap: a left click
  //   FRAME focus in|out         the main window gains or loses the focus
  //   FRAME minimize|maximize|restore   the user changes the main window's state
  //   FRAME resize W H           the user resizes the main window's client area
  //   FRAME title-double-click   a double click on the title bar
  //   FRAME pad J connect|disconnect    game controller J (0..15) is plugged in or out
  //   FRAME pad J button N down|up      its button N (1..32)
  //   FRAME pad J stick X Y      its stick position (0..65535 each, 32767 centre)
  //   0 display W H [BITS]       the monitor (desktop size and depth; default 1920 x 1080 x 32)
  //   0 mode W H [BITS]          a display mode (the first line replaces the default list)
  //   0 refuse fullscreen        the system refuses the next full screen
  // Events of frame N are delivered before frame N runs. Returns 0, or -1
  // with *error naming the line.
  int LoadInputScript(const std::string& path, std::string* error);
  int ParseInputScript(const std::string& text, std::string* error);
  // ---- test and scripted-input controls ----
  void SetClock(uint32_t ms) { clock_ = ms; }
  void AdvanceClock(uint32_t ms) { clock_ += ms; }
  // Total of all sleeps so far (a sleep of 0 counts 0) and their number.
  uint64_t SleptMs() const { return slept_; }
  uint64_t SleepCount() const { return sleeps_; }
  void SetDisplay(const DisplayInfo& info);
  void SetDisplayModes(const std::vector<DisplayMode>& modes);
  void SetRefuseFullscreen(bool refuse);
  void SetJoystick(int j, bool connected, const JoystickState& state);
  // Held keys and mouse, as a scripted input sets them.
  void SetKey(int vk, bool down);
  void SetMouse(int32_t x, int32_t y, uint32_t buttons);
  // Answers for the next dialogs, oldest first; without one, dialogs answer
  // Exit, Yes.
  void QueueDialogAnswer(DialogChoice choice);
  void QueueYesNoAnswer(bool yes);
  // The answer queue of the question, message, text and file dialogs.
  struct Answer {
    enum Kind : uint8_t { kOk, kCancel, kYes, kNo, kText, kPath } kind = kOk;
    std::string text;  // kText: CP932; kPath: native
  };
  void QueueAnswer(const Answer& answer);
  // Quiet: do not print dialogs to stderr (tests that expect them).
  void SetQuiet(bool quiet) { quiet_ = quiet; }

  std::vector<HeadlessDialog> Dialogs();
  // The window's surface as last updated (count: UpdateSurface calls).
  HeadlessFrame Frame(int index);
  WindowDesc Window(int index);
  bool WindowVisible(int index);
  // Recorded window state: shape rectangles, taskbar flashes, cursor.
  std::vector<Rect32> WindowShape(int index);
  int FlashCount(int index);
  bool CursorVisible();

 private:
  void PumpActivate();  // with mutex_ held
  void PumpStalledFocus();  // with mutex_ held
  uint64_t last_frame_ = 0;        // the last frame announced by BeforeFrame
  uint32_t last_frame_clock_ = 0;  // the clock then
  struct Scripted {
    uint64_t frame = 0;
    Event event;
    bool set_clipboard = false;  // not an event: the clipboard becomes event.text
    // What the line changes besides posting its event.
    enum Change : uint8_t { kPost, kPad, kResize, kState } change = kPost;
    int pad = -1;
    bool connect = false;  // kPad: connect or disconnect when button == 0 and !stick
    bool stick = false;
    WindowState state = WindowState::kNormal;
  };
  bool TakeAnswer(Answer* out);  // with mutex_ held
  void Deliver(const Scripted& s);  // with mutex_ held
  struct Win {
    bool exists = false;
    bool visible = false;
    bool shown_once = false;
    WindowState state = WindowState::kNormal;
    int32_t x = 0, y = 0;
    WindowDesc desc;
    HeadlessFrame frame;  // the surface: client size (desktop size in full screen)
    std::vector<Rect32> shape;
    int flashes = 0;
  };
  void SizeSurface(Win& w);  // with mutex_ held
  struct Pad {
    bool connected = false;
    JoystickState state;
  };
  std::atomic<uint32_t> clock_{0};
  std::atomic<uint64_t> slept_{0}, sleeps_{0};
  DisplayInfo display_{1920, 1080, 32, 60};
  std::vector<DisplayMode> modes_;
  bool modes_scripted_ = false;
  bool refuse_fullscreen_ = false;
  bool cursor_visible_ = true;
  Pad pads_[16];
  std::mutex mutex_;  // guards everything below
  Win windows_[kWindowCount];
  std::deque<Event> events_;
  bool keys_[256] = {};
  int32_t mouse_x_ = -1, mouse_y_ = -1;
  uint32_t mouse_buttons_ = 0;
  std::deque<DialogChoice> dialog_answers_;
  std::deque<Answer> answers_;
  std::vector<HeadlessDialog> dialogs_;
  std::string clipboard_;
  std::vector<Scripted> script_;  // in frame order
  size_t script_next_ = 0;
  bool quiet_ = false;

  // Sound output, driven from SleepMs (audio_mutex_ guards it; a sleep that
  // finds it held by another thread, or comes from inside a tick, only
  // moves the clock).
  void RenderAudio(uint32_t ms);  // with audio_mutex_ held
  void FinishDump();
  std::recursive_mutex audio_mutex_;
  bool driving_ = false;
  AudioPullFn pull_ = nullptr;
  void* pull_user_ = nullptr;
  SoundTickFn tick_ = nullptr;
  void* tick_user_ = nullptr;
  uint32_t next_tick_ = 0;
  FILE* dump_ = nullptr;
  uint64_t dump_frames_ = 0;
  std::vector<int16_t> mix_buffer_;
};

// The headless backend when it is the active one, else nullptr.
HeadlessPlatform* Headless();

}  // namespace kavro::platform
