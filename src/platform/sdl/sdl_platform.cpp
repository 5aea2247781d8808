// The SDL2 backend: real windows with a streaming texture, SDL events
// translated to engine events, SDL message boxes for the dialogs.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "common/cp932.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/sdl/sdl_audio.h"
#include "platform/sdl/sdl_keys.h"

namespace kavro::platform {

namespace {

// Scan codes and the Windows virtual-key codes the engine's input table uses.
struct KeyRow {
  SDL_Scancode scancode;
  int vk;
};
constexpr KeyRow kKeys[] = {
    {SDL_SCANCODE_BACKSPACE, 8},    {SDL_SCANCODE_TAB, 9},         {SDL_SCANCODE_RETURN, 13},
    {SDL_SCANCODE_KP_ENTER, 13},    {SDL_SCANCODE_PAUSE, 19},      {SDL_SCANCODE_CAPSLOCK, 20},
    {SDL_SCANCODE_ESCAPE, 27},      {SDL_SCANCODE_SPACE, 32},      {SDL_SCANCODE_PAGEUP, 33},
    {SDL_SCANCODE_PAGEDOWN, 34},    {SDL_SCANCODE_END, 35},        {SDL_SCANCODE_HOME, 36},
    {SDL_SCANCODE_LEFT, 37},        {SDL_SCANCODE_UP, 38},         {SDL_SCANCODE_RIGHT, 39},
    {SDL_SCANCODE_DOWN, 40},        {SDL_SCANCODE_PRINTSCREEN, 44}, {SDL_SCANCODE_INSERT, 45},
    {SDL_SCANCODE_DELETE, 46},      {SDL_SCANCODE_0, 48},          {SDL_SCANCODE_1, 49},
    {SDL_SCANCODE_2, 50},           {SDL_SCANCODE_3, 51},          {SDL_SCANCODE_4, 52},
    {SDL_SCANCODE_5, 53},           {SDL_SCANCODE_6, 54},          {SDL_SCANCODE_7, 55},
    {SDL_SCANCODE_8, 56},           {SDL_SCANCODE_9, 57},          {SDL_SCANCODE_KP_0, 96},
    {SDL_SCANCODE_KP_1, 97},        {SDL_SCANCODE_KP_2, 98},       {SDL_SCANCODE_KP_3, 99},
    {SDL_SCANCODE_KP_4, 100},       {SDL_SCANCODE_KP_5, 101},      {SDL_SCANCODE_KP_6, 102},
    {SDL_SCANCODE_KP_7, 103},       {SDL_SCANCODE_KP_8, 104},      {SDL_SCANCODE_KP_9, 105},
    {SDL_SCANCODE_KP_MULTIPLY, 106}, {SDL_SCANCODE_KP_PLUS, 107},  {SDL_SCANCODE_KP_MINUS, 109},
    {SDL_SCANCODE_KP_PERIOD, 110},  {SDL_SCANCODE_KP_DIVIDE, 111}, {SDL_SCANCODE_NUMLOCKCLEAR, 144},
    {SDL_SCANCODE_SCROLLLOCK, 145}, {SDL_SCANCODE_LSHIFT, 160},    {SDL_SCANCODE_RSHIFT, 161},
    {SDL_SCANCODE_LCTRL, 162},      {SDL_SCANCODE_RCTRL, 163},     {SDL_SCANCODE_LALT, 164},
    {SDL_SCANCODE_RALT, 165},       {SDL_SCANCODE_SEMICOLON, 186}, {SDL_SCANCODE_EQUALS, 187},
    {SDL_SCANCODE_COMMA, 188},      {SDL_SCANCODE_MINUS, 189},     {SDL_SCANCODE_PERIOD, 190},
    {SDL_SCANCODE_SLASH, 191},      {SDL_SCANCODE_GRAVE, 192},     {SDL_SCANCODE_LEFTBRACKET, 219},
    {SDL_SCANCODE_BACKSLASH, 220},  {SDL_SCANCODE_RIGHTBRACKET, 221}, {SDL_SCANCODE_APOSTROPHE, 222},
    {SDL_SCANCODE_NONUSBACKSLASH, 226}, {SDL_SCANCODE_INTERNATIONAL1, 226},
};

int VirtualKey(SDL_Scancode sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return 'A' + (sc - SDL_SCANCODE_A);
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return 112 + (sc - SDL_SCANCODE_F1);
  if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) return 124 + (sc - SDL_SCANCODE_F13);
  for (const KeyRow& k : kKeys)
    if (k.scancode == sc) return k.vk;
  return 0;
}

// Key-down messages carry the generic shift, control and alt codes.
int MessageKey(int vk) {
  if (vk == 160 || vk == 161) return 16;
  if (vk == 162 || vk == 163) return 17;
  if (vk == 164 || vk == 165) return 18;
  return vk;
}

int ButtonValue(uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_RIGHT: return 2;
    case SDL_BUTTON_MIDDLE: return 4;
    default: return 0;
  }
}

uint32_t Modifiers() {
  SDL_Keymod m = SDL_GetModState();
  return ((m & KMOD_SHIFT) ? kModShift : 0) | ((m & KMOD_CTRL) ? kModCtrl : 0) | ((m & KMOD_ALT) ? kModAlt : 0);
}

std::string Utf8(const std::string& cp932) { return Cp932ToUtf8(cp932); }

class SdlPlatform : public Platform {
 public:
  SdlPlatform() {
    // Up to two scan codes per virtual key (main and keypad Enter, the two
    // keys of the Japanese backslash), so a state query is two lookups.
    for (int sc = 0; sc < SDL_NUM_SCANCODES; ++sc) {
      int vk = VirtualKey(static_cast<SDL_Scancode>(sc));
      if (vk <= 0 || vk > 255) continue;
      SDL_Scancode* slot = scancodes_[vk];
      if (slot[0] == SDL_SCANCODE_UNKNOWN) slot[0] = static_cast<SDL_Scancode>(sc);
      else if (slot[1] == SDL_SCANCODE_UNKNOWN) slot[1] = static_cast<SDL_Scancode>(sc);
    }
  }
  const char* Name() const override { return "sdl"; }

  uint32_t TicksMs() override { return SDL_GetTicks(); }
  void SleepMs(uint32_t ms) override { SDL_Delay(ms); }

  // Sound output lives in sdl_audio.cpp.
  bool OpenAudio(const AudioFormat& want, AudioPullFn pull, void* user, AudioFormat* have, std::string* error) override {
    return SdlOpenAudio(want, pull, user, have, error);
  }
  void CloseAudio() override { SdlCloseAudio(); }

  DisplayInfo Display() override {
    DisplayInfo d;
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
      d.width = mode.w;
      d.height = mode.h;
      d.bits_per_pixel = static_cast<int32_t>(SDL_BITSPERPIXEL(mode.format));
      if (d.bits_per_pixel == 24) d.bits_per_pixel = 32;
      d.refresh_rate = mode.refresh_rate;
    }
    return d;
  }

  bool CreateWindow(int index, const WindowDesc& desc) override {
    if (!Valid(index) || desc.width <= 0 || desc.height <= 0) return false;
    DestroyNow(index);
    Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
    flags |= desc.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
    if (desc.resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (!desc.framed) flags |= SDL_WINDOW_BORDERLESS;
    if (desc.tool_window) flags |= SDL_WINDOW_SKIP_TASKBAR;
    W& w = win_[index];
    w.window = SDL_CreateWindow(Utf8(desc.title).c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                desc.width, desc.height, flags);
    if (!w.window) return false;
    w.renderer = SDL_CreateRenderer(w.window, -1, SDL_RENDERER_ACCELERATED);
    if (!w.renderer) w.renderer = SDL_CreateRenderer(w.window, -1, SDL_RENDERER_SOFTWARE);
    if (!w.renderer) {
      SDL_DestroyWindow(w.window);
      w.window = nullptr;
      return false;
    }
    SDL_SetRenderDrawColor(w.renderer, 0, 0, 0, 255);
    SDL_RenderClear(w.renderer);
    SDL_RenderPresent(w.renderer);
    w.id = SDL_GetWindowID(w.window);
    return true;
  }

  void DestroyWindow(int index) override {
    if (!Valid(index) || !win_[index].window) return;
    DestroyNow(index);
    Event e;
    e.type = EventType::kDestroyed;
    e.window = index;
    PostEvent(e);
  }

  bool WindowExists(int index) override { return Valid(index) && win_[index].window != nullptr; }

  void SetWindowTitle(int index, const std::string& cp932) override {
    if (Defer([=, this] { SetWindowTitle(index, cp932); })) return;
    if (SDL_Window* w = Window(index)) SDL_SetWindowTitle(w, Utf8(cp932).c_str());
  }
  void SetWindowSize(int index, int32_t width, int32_t height) override {
    if (Defer([=, this] { SetWindowSize(index, width, height); })) return;
    if (SDL_Window* w = Window(index); w && width > 0 && height > 0) SDL_SetWindowSize(w, width, height);
  }
  bool GetWindowSize(int index, int32_t* width, int32_t* height) override {
    SDL_Window* w = Window(index);
    if (!w) return false;
    int cw = 0, ch = 0;
    SDL_GetWindowSize(w, &cw, &ch);
    if (width) *width = cw;
    if (height) *height = ch;
    return true;
  }
  void ShowWindow(int index, bool show) override {
    if (Defer([=, this] { ShowWindow(index, show); })) return;
    if (SDL_Window* w = Window(index)) show ? SDL_ShowWindow(w) : SDL_HideWindow(w);
  }
  void RaiseWindow(int index) override {
    if (Defer([=, this] { RaiseWindow(index); })) return;
    if (SDL_Window* w = Window(index)) {
      if (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(w);
      SDL_ShowWindow(w);
      SDL_RaiseWindow(w);
    }
  }
  void SetFullscreen(int index, bool on) override {
    if (Defer([=, this] { SetFullscreen(index, on); })) return;
    if (SDL_Window* w = Window(index)) SDL_SetWindowFullscreen(w, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  }
  void SetCursorVisible(bool visible) override {
    if (Defer([=, this] { SetCursorVisible(visible); })) return;
    SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
  }

  int Present(int index, const uint8_t* bgra, int32_t width, int32_t height, int32_t stride) override {
    if (!Valid(index) || !win_[index].renderer || width <= 0 || height <= 0 || !bgra || stride < width * 4)
      return -1;
    W& w = win_[index];
    if (SDL_ThreadID() != main_thread_) {
      // SDL renderers belong to the thread that made them: keep the frame
      // for the main thread's next pump.
      std::lock_guard lock(mutex_);
      w.pending.assign(static_cast<size_t>(width) * height * 4, 0);
      for (int32_t y = 0; y < height; ++y)
        std::memcpy(w.pending.data() + static_cast<size_t>(y) * width * 4, bgra + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(width) * 4);
      w.pending_w = width;
      w.pending_h = height;
      return 0;
    }
    return Show(index, bgra, width, height, stride);
  }

  int Show(int index, const uint8_t* bgra, int32_t width, int32_t height, int32_t stride) {
    W& w = win_[index];
    if (!w.texture || w.tex_w != width || w.tex_h != height) {
      if (w.texture) SDL_DestroyTexture(w.texture);
      // ARGB8888 is B, G, R, A in memory on little-endian machines.
      w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
      if (!w.texture) return -1;
      w.tex_w = width;
      w.tex_h = height;
      SDL_RenderSetLogicalSize(w.renderer, width, height);
    }
    if (SDL_UpdateTexture(w.texture, nullptr, bgra, stride) != 0) return -1;
    SDL_RenderClear(w.renderer);
    SDL_RenderCopy(w.renderer, w.texture, nullptr, nullptr);
    SDL_RenderPresent(w.renderer);
    // The last frame outlives its window: a screen dump is written at shutdown.
    Last& last = last_[index];
    last.bgra.assign(static_cast<size_t>(width) * height * 4, 0);
    for (int32_t y = 0; y < height; ++y)
      std::memcpy(last.bgra.data() + static_cast<size_t>(y) * width * 4, bgra + static_cast<size_t>(y) * stride,
                  static_cast<size_t>(width) * 4);
    last.width = width;
    last.height = height;
    return 0;
  }

  int WriteLastFrame(int index, const std::string& path) override {
    if (!Valid(index) || last_[index].bgra.empty()) return -1;
    const Last& last = last_[index];
    return WritePng(path, last.bgra.data(), last.width, last.height, last.width * 4);
  }

  bool HasEvent() override {
    Pump();
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }
  bool PollEvent(Event& out) override {
    Pump();
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  void PostEvent(const Event& event) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(event);
  }

  bool KeyDown(int vk) override {
    int n = 0;
    const Uint8* state = SDL_GetKeyboardState(&n);
    auto down = [&](SDL_Scancode sc) { return sc < n && state[sc]; };
    if (vk == 16) return down(SDL_SCANCODE_LSHIFT) || down(SDL_SCANCODE_RSHIFT);
    if (vk == 17) return down(SDL_SCANCODE_LCTRL) || down(SDL_SCANCODE_RCTRL);
    if (vk == 18) return down(SDL_SCANCODE_LALT) || down(SDL_SCANCODE_RALT);
    if (vk < 0 || vk > 255) return false;
    for (SDL_Scancode sc : scancodes_[vk])
      if (sc != SDL_SCANCODE_UNKNOWN && down(sc)) return true;
    return false;
  }

  uint32_t MouseState(int32_t* x, int32_t* y) override {
    int mx = -1, my = -1;
    Uint32 b = SDL_GetMouseState(&mx, &my);
    if (!SDL_GetMouseFocus()) mx = my = -1;
    if (x) *x = mx;
    if (y) *y = my;
    return ((b & SDL_BUTTON_LMASK) ? 1u : 0u) | ((b & SDL_BUTTON_RMASK) ? 2u : 0u) | ((b & SDL_BUTTON_MMASK) ? 4u : 0u);
  }
  void WarpMouse(int index, int32_t x, int32_t y) override {
    if (Defer([=, this] { WarpMouse(index, x, y); })) return;
    if (SDL_Window* w = Window(index)) SDL_WarpMouseInWindow(w, x, y);
  }

  void MessageBox(const std::string& caption, const std::string& text) override {
    std::string c = Utf8(caption), t = Utf8(text);
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, c.c_str(), t.c_str(), nullptr) != 0)
      std::fprintf(stderr, "[message] %s: %s\n", c.c_str(), t.c_str());
  }

  DialogChoice ErrorDialog(const ErrorDialogRequest& request) override {
    std::string caption = Utf8(request.caption), message = Utf8(request.message);
    // SDL buttons cannot be greyed: a disabled Edit button is left out.
    bool edit = request.show_edit && request.edit_enabled;
    DialogChoice def = edit ? request.default_button : DialogChoice::kExit;
    // "&" marks the access key of a Windows button; SDL shows labels as they are.
    const Uint32 kDefault = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    std::vector<SDL_MessageBoxButtonData> buttons;
    if (edit) buttons.push_back({def == DialogChoice::kEdit ? kDefault : 0u, 1, "編集(E)"});
    buttons.push_back({def == DialogChoice::kExit ? kDefault : 0u, 0, "終了(X)"});
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_ERROR | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.window = Owner();
    data.title = caption.c_str();
    data.message = message.c_str();
    data.numbuttons = static_cast<int>(buttons.size());
    data.buttons = buttons.data();
    for (;;) {
      int id = -1;
      if (SDL_ShowMessageBox(&data, &id) != 0) {
        std::fprintf(stderr, "[error dialog] %s: %s\n", caption.c_str(), message.c_str());
        return DialogChoice::kExit;
      }
      if (id == 0) return DialogChoice::kExit;
      if (id != 1) continue;  // Escape or the window's close: the dialog stays
      if (!request.on_edit) return DialogChoice::kEdit;
      request.on_edit(request.user);
    }
  }

  bool AskYesNo(const std::string& caption, const std::string& text) override {
    std::string c = Utf8(caption), t = Utf8(text);
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "はい"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "いいえ"},
    };
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_INFORMATION | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.window = Owner();
    data.title = c.c_str();
    data.message = t.c_str();
    data.numbuttons = 2;
    data.buttons = buttons;
    int id = 1;
    if (SDL_ShowMessageBox(&data, &id) != 0) return true;
    return id == 1;
  }

  std::string ClipboardText() override {
    char* t = SDL_GetClipboardText();
    std::string s = t ? Utf8ToCp932(t) : std::string();
    SDL_free(t);
    return s;
  }
  void SetClipboardText(const std::string& cp932) override { SDL_SetClipboardText(Utf8(cp932).c_str()); }

  // ---- system dialogs ----
  MessageAnswer MessageDialog(const MessageDialogRequest& request) override {
    std::string c = Utf8(request.caption), t = Utf8(request.text);
    struct B {
      MessageAnswer answer;
      const char* label;
    };
    static const B kOk{MessageAnswer::kOk, "OK"}, kCancel{MessageAnswer::kCancel, "キャンセル"},
        kYes{MessageAnswer::kYes, "はい"}, kNo{MessageAnswer::kNo, "いいえ"};
    std::vector<B> set;
    switch (request.buttons) {
      case MessageButtons::kOk: set = {kOk}; break;
      case MessageButtons::kOkCancel: set = {kOk, kCancel}; break;
      case MessageButtons::kYesNo: set = {kYes, kNo}; break;
      case MessageButtons::kYesNoCancel: set = {kYes, kNo, kCancel}; break;
    }
    int def = request.default_button >= 0 && request.default_button < static_cast<int>(set.size()) ? request.default_button : 0;
    bool has_cancel = set.back().answer == MessageAnswer::kCancel;
    std::vector<SDL_MessageBoxButtonData> buttons;
    for (size_t i = 0; i < set.size(); ++i) {
      Uint32 flags = static_cast<int>(i) == def ? static_cast<Uint32>(SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT) : 0u;
      if (has_cancel && set[i].answer == MessageAnswer::kCancel) flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
      buttons.push_back({flags, static_cast<int>(i), set[i].label});
    }
    SDL_MessageBoxData data{};
    // SDL knows three icons; the question mark shows as information.
    switch (request.icon) {
      case MessageIcon::kInformation:
      case MessageIcon::kQuestion: data.flags = SDL_MESSAGEBOX_INFORMATION; break;
      case MessageIcon::kExclamation: data.flags = SDL_MESSAGEBOX_WARNING; break;
      case MessageIcon::kStop: data.flags = SDL_MESSAGEBOX_ERROR; break;
      case MessageIcon::kNone: data.flags = 0; break;
    }
    data.flags |= SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.window = Owner();
    data.title = c.c_str();
    data.message = t.c_str();
    data.numbuttons = static_cast<int>(buttons.size());
    data.buttons = buttons.data();
    int id = -1;
    if (SDL_ShowMessageBox(&data, &id) != 0) return MessageAnswer::kFailed;
    if (id >= 0 && id < static_cast<int>(set.size())) return set[static_cast<size_t>(id)].answer;
    // The box's window was closed: Cancel where there is one, else the last button.
    return has_cancel ? MessageAnswer::kCancel : set.back().answer;
  }

 private:
  struct W {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    int32_t tex_w = 0, tex_h = 0;
    Uint32 id = 0;
    std::vector<uint8_t> pending;  // a frame presented by another thread
    int32_t pending_w = 0, pending_h = 0;
  };

  static bool Valid(int index) { return index >= 0 && index < kWindowCount; }
  // The owner of a dialog: the main window, but only for dialogs of the main
  // thread (a game thread's dialog stays unowned, away from the main
  // thread's window state).
  SDL_Window* Owner() const { return SDL_ThreadID() == main_thread_ ? win_[0].window : nullptr; }
  SDL_Window* Window(int index) { return Valid(index) ? win_[index].window : nullptr; }

  // SDL's window calls belong to the main thread: one made on another
  // thread (the game thread shows the main window after its first frame,
  // script commands change titles and sizes) waits for the main thread's
  // next event pump. Calling them from two threads deadlocks inside X11.
  // Returns true when the call was queued.
  bool Defer(std::function<void()> call) {
    if (SDL_ThreadID() == main_thread_) return false;
    std::lock_guard lock(mutex_);
    deferred_.push_back(std::move(call));
    return true;
  }

  void DestroyNow(int index) {
    W& w = win_[index];
    if (w.texture) SDL_DestroyTexture(w.texture);
    if (w.renderer) SDL_DestroyRenderer(w.renderer);
    if (w.window) SDL_DestroyWindow(w.window);
    w = W{};
  }

  int IndexOf(Uint32 window_id) {
    for (int i = 0; i < kWindowCount; ++i)
      if (win_[i].window && win_[i].id == window_id) return i;
    return -1;
  }

  // Moves every waiting SDL event into the queue as engine events. SDL's
  // event functions belong to the main thread; PostEvent may come from any.
  void Pump() {
    // Another thread that asks for events gets what the main thread has
    // already queued; SDL itself is pumped on the main thread only.
    if (SDL_ThreadID() != main_thread_) return;
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(deferred_);
    }
    for (auto& call : calls) call();
    for (int i = 0; i < kWindowCount; ++i) {
      std::vector<uint8_t> frame;
      int32_t fw = 0, fh = 0;
      {
        std::lock_guard lock(mutex_);
        frame.swap(win_[i].pending);
        fw = win_[i].pending_w;
        fh = win_[i].pending_h;
      }
      if (!frame.empty() && win_[i].renderer) Show(i, frame.data(), fw, fh, fw * 4);
    }
    if (TakeActivateRequest()) {
      RaiseWindow(0);
      Event e;
      e.type = EventType::kActivate;
      PostEvent(e);
    }
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      Event e;
      e.modifiers = Modifiers();
      switch (ev.type) {
        case SDL_QUIT:  // a signal or the session ending: the main window's close path
          if (!win_[0].window) continue;
          e.type = EventType::kClose;
          e.window = 0;
          break;
        case SDL_WINDOWEVENT:
          e.window = IndexOf(ev.window.windowID);
          if (e.window < 0) continue;
          switch (ev.window.event) {
            case SDL_WINDOWEVENT_CLOSE: e.type = EventType::kClose; break;
            case SDL_WINDOWEVENT_FOCUS_GAINED: e.type = EventType::kFocusGained; break;
            case SDL_WINDOWEVENT_FOCUS_LOST: e.type = EventType::kFocusLost; break;
            case SDL_WINDOWEVENT_MINIMIZED: e.type = EventType::kMinimized; break;
            case SDL_WINDOWEVENT_MAXIMIZED: e.type = EventType::kMaximized; break;
            case SDL_WINDOWEVENT_RESTORED: e.type = EventType::kRestored; break;
            case SDL_WINDOWEVENT_EXPOSED: e.type = EventType::kExposed; break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
              e.type = EventType::kResized;
              e.x = ev.window.data1;
              e.y = ev.window.data2;
              break;
            default: continue;
          }
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
          e.type = ev.type == SDL_KEYDOWN ? EventType::kKeyDown : EventType::kKeyUp;
          e.window = IndexOf(ev.key.windowID);
          e.key = MessageKey(VirtualKey(ev.key.keysym.scancode));
          e.repeat = ev.key.repeat != 0;
          if (e.key == 0) continue;
          break;
        case SDL_MOUSEMOTION:
          e.type = EventType::kMouseMove;
          e.window = IndexOf(ev.motion.windowID);
          e.x = ev.motion.x;
          e.y = ev.motion.y;
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
          e.type = ev.type == SDL_MOUSEBUTTONDOWN ? EventType::kMouseDown : EventType::kMouseUp;
          e.window = IndexOf(ev.button.windowID);
          e.button = ButtonValue(ev.button.button);
          e.x = ev.button.x;
          e.y = ev.button.y;
          if (e.button == 0) continue;
          break;
        case SDL_MOUSEWHEEL:
          e.type = EventType::kMouseWheel;
          e.window = IndexOf(ev.wheel.windowID);
          e.wheel = ev.wheel.y * 120 * (ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1);
          break;
        case SDL_DROPFILE:
          e.type = EventType::kDropFile;
          e.window = IndexOf(ev.drop.windowID);
          e.text = ev.drop.file ? ev.drop.file : "";
          SDL_free(ev.drop.file);
          break;
        default:
          continue;
      }
      PostEvent(e);
    }
  }

  struct Last {
    std::vector<uint8_t> bgra;
    int32_t width = 0, height = 0;
  };
  W win_[kWindowCount];
  Last last_[kWindowCount];
  SDL_Scancode scancodes_[256][2] = {};  // SDL_SCANCODE_UNKNOWN is 0
  SDL_threadID main_thread_ = SDL_ThreadID();  // the backend is made on the main thread
  std::mutex mutex_;
  std::deque<Event> queue_;
  std::vector<std::function<void()>> deferred_;  // window calls made on other threads, in order
};

SdlPlatform* g_sdl = nullptr;

}  // namespace

int VirtualKeyOfScancode(int scancode) {
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return 0;
  return VirtualKey(static_cast<SDL_Scancode>(scancode));
}

int MessageKeyOf(int vk) { return MessageKey(vk); }

bool UseSdl() {
  if (!g_sdl) {
    // Closing the last window must reach the engine as that window's close,
    // not as a second, separate quit.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
      std::fprintf(stderr, "kavro: SDL cannot start: %s\n", SDL_GetError());
      return false;
    }
    // Without a display SDL falls back to drivers that show nothing; a
    // player would wait for a window that never comes. Only an explicit
    // SDL_VIDEODRIVER may choose them.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    if (driver && (!asked || !*asked) && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0 ||
                                           std::strcmp(driver, "evdev") == 0)) {
      std::fprintf(stderr, "kavro: SDL found no display (video driver \"%s\")\n", driver);
      SDL_Quit();
      return false;
    }
    g_sdl = new SdlPlatform();  // lives until the process ends; SDL_Quit runs at exit
    std::atexit(SDL_Quit);
  }
  Install(g_sdl);
  return true;
}

}  // namespace kavro::platform
