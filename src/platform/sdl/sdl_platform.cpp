// The SDL2 backend: real windows presented through their window surface
// (or a GL context the renderer drives), SDL events translated to engine
// events, game controllers, SDL message boxes for the dialogs.
#include <SDL.h>

#include <algorithm>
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
// Letters and function keys are missing here because VirtualKey works them out from ranges. Digits
// are listed one by one, as SDL numbers its scan codes 1 to 9 and then 0. Two scan codes may share
// a key code, as Return and keypad Enter share 13, but a third with the same code would find no
// room in the two slots of scancodes_.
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

// Ranges are tried before the table. A to Z are consecutive scan codes, so C gives 'A' + 2 = 67.
int VirtualKey(SDL_Scancode sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return 'A' + (sc - SDL_SCANCODE_A);
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return 112 + (sc - SDL_SCANCODE_F1);
  // F13 to F24 need their own range: their scan codes do not follow F12's, though the key codes
  // run on without a gap. F12 gives 112 + 11 = 123 and F13 gives 124.
  if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) return 124 + (sc - SDL_SCANCODE_F13);
  for (const KeyRow& k : kKeys)
    if (k.scancode == sc) return k.vk;
  return 0;
}

// Key-down messages carry the generic shift, control and alt codes.
int MessageKey(int vk) {
  // The result goes into key events, so a held right shift (161) arrives as 16. The side is lost
  // there; KeyDown and KeyStates still tell left from right.
  if (vk == 160 || vk == 161) return 16;
  if (vk == 162 || vk == 163) return 17;
  if (vk == 164 || vk == 165) return 18;
  return vk;
}

// The values are the bits MouseState reports, so an event and a state query agree on a button. The
// 0 for other buttons makes Pump drop their events.
int ButtonValue(uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_RIGHT: return 2;
    case SDL_BUTTON_MIDDLE: return 4;
    default: return 0;
  }
}

// Reads the modifier state at the moment of the call. Pump calls it while translating, so an event
// carries the state SDL holds then, not one stored with the event.
uint32_t Modifiers() {
  SDL_Keymod m = SDL_GetModState();
  return ((m & KMOD_SHIFT) ? kModShift : 0) | ((m & KMOD_CTRL) ? kModCtrl : 0) | ((m & KMOD_ALT) ? kModAlt : 0);
}

// Engine strings are in code page 932 while SDL takes UTF-8, so titles, dialog texts and clipboard
// text pass through here on their way to SDL.
std::string Utf8(const std::string& cp932) { return Cp932ToUtf8(cp932); }

// Implements the platform interface on SDL with one thread, the one that constructs it, as the
// main thread. Window setters called there act at once; from another thread they are queued by
// Defer and run in the main thread's next Pump. Frames drawn elsewhere take a similar path, from a
// shadow through a handoff buffer to the window. Pump also turns SDL events into engine events,
// which HasEvent and PollEvent read from queue_. The shared parts of this traffic are guarded by
// mutex_.
class SdlPlatform : public Platform {
 public:
  SdlPlatform() {
    // Up to two scan codes per virtual key (main and keypad Enter, the two
    // keys of the Japanese backslash), so a state query is two lookups.
    for (int sc = 0; sc < SDL_NUM_SCANCODES; ++sc) {
      // This builds the inverse of VirtualKey. Key code 13 gets Return in slot 0 and keypad Enter
      // in slot 1; 226 gets its two keys the same way.
      int vk = VirtualKey(static_cast<SDL_Scancode>(sc));
      // 0 means the engine has no such key, and the upper bound keeps the index inside the 256
      // rows of scancodes_.
      if (vk <= 0 || vk > 255) continue;
      SDL_Scancode* slot = scancodes_[vk];
      if (slot[0] == SDL_SCANCODE_UNKNOWN) slot[0] = static_cast<SDL_Scancode>(sc);
      else if (slot[1] == SDL_SCANCODE_UNKNOWN) slot[1] = static_cast<SDL_Scancode>(sc);
    }
  }
  const char* Name() const override { return "sdl"; }

  // The 32-bit millisecond count wraps after about 49 days, so compare two readings by their
  // unsigned difference.
  uint32_t TicksMs() override { return SDL_GetTicks(); }
  void SleepMs(uint32_t ms) override { SDL_Delay(ms); }

  // Sound output lives in sdl_audio.cpp.
  bool OpenAudio(const AudioFormat& want, AudioPullFn pull, void* user, AudioFormat* have, std::string* error) override {
    return SdlOpenAudio(want, pull, user, have, error);
  }
  void CloseAudio() override { SdlCloseAudio(); }

  // Describes the first display. If SDL cannot tell, the caller gets DisplayInfo's default values
  // and no error.
  DisplayInfo Display() override {
    DisplayInfo d;
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
      d.width = mode.w;
      d.height = mode.h;
      d.bits_per_pixel = static_cast<int32_t>(SDL_BITSPERPIXEL(mode.format));
      // SDL counts the colour bits only: a format with 8 bits each of red, green and blue in a
      // 4-byte pixel reports 24. The engine is told the storage size, 32. DisplayModes does the
      // same.
      if (d.bits_per_pixel == 24) d.bits_per_pixel = 32;
      d.refresh_rate = mode.refresh_rate;
    }
    return d;
  }

  // Unlike the setters this is not queued and works on the calling thread, so call it on the main
  // thread. A window already at this index is replaced without a kDestroyed event, because
  // DestroyNow posts none.
  bool CreateWindow(int index, const WindowDesc& desc) override {
    if (!Valid(index) || desc.width <= 0 || desc.height <= 0) return false;
    DestroyNow(index);
    Uint32 flags = 0;
    flags |= desc.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
    if (desc.resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (!desc.framed) flags |= SDL_WINDOW_BORDERLESS;
    if (desc.tool_window) flags |= SDL_WINDOW_SKIP_TASKBAR;
    if (desc.opengl) flags |= SDL_WINDOW_OPENGL;
    W& w = win_[index];
    w.window = SDL_CreateWindow(Utf8(desc.title).c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                desc.width, desc.height, flags);
    // DestroyNow has already reset the slot, so after a failure the index simply holds no window.
    if (!w.window) return false;
    // SDL events name windows by this id; IndexOf maps it back to the engine's index.
    w.id = SDL_GetWindowID(w.window);
    // Fills the cached size now, so that another thread can lock a shadow before the first size
    // event has been pumped.
    CacheSize(index);
    return true;
  }

  // Posts kDestroyed only when there was a window, so a second call for the same index is silent.
  // The event is queued after the window is gone.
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
    // The pattern of the setters: off the main thread the lambda is queued and calls the same
    // method again from Pump, where Defer returns false and the body runs. Captures are by value
    // because the caller's string may be gone by then. The index is looked up again at that time,
    // so a call for a window destroyed meanwhile does nothing.
    if (Defer([=, this] { SetWindowTitle(index, cp932); })) return;
    if (SDL_Window* w = Window(index)) SDL_SetWindowTitle(w, Utf8(cp932).c_str());
  }
  void SetWindowSize(int index, int32_t width, int32_t height) override {
    if (Defer([=, this] { SetWindowSize(index, width, height); })) return;
    if (SDL_Window* w = Window(index); w && width > 0 && height > 0) SDL_SetWindowSize(w, width, height);
  }
  // The size is in SDL's window units; DrawableSize gives pixels. On failure the outputs are left
  // untouched.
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
  // Also the answer to an activation request in Pump. A minimized window has to be restored and a
  // hidden one shown before raising can bring it to the front.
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
    // The desktop kind of full screen keeps the display's current mode and stretches the window
    // over it, so no mode switch takes place.
    if (SDL_Window* w = Window(index)) SDL_SetWindowFullscreen(w, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  }
  void SetCursorVisible(bool visible) override {
    if (Defer([=, this] { SetCursorVisible(visible); })) return;
    SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
  }

  // ---- displays and window states ----

  int DisplayCount() override { return std::max(SDL_GetNumVideoDisplays(), 0); }

  bool DisplayBounds(int display, Rect32* bounds, Rect32* work_area) override {
    SDL_Rect b, u;
    if (SDL_GetDisplayBounds(display, &b) != 0) return false;
    // Where the usable area is unknown, the whole display counts as work area, so the call still
    // succeeds.
    if (SDL_GetDisplayUsableBounds(display, &u) != 0) u = b;
    if (bounds) *bounds = Rect32{b.x, b.y, b.w, b.h};
    if (work_area) *work_area = Rect32{u.x, u.y, u.w, u.h};
    return true;
  }

  std::vector<DisplayMode> DisplayModes(int display) override {
    std::vector<DisplayMode> out;
    int n = SDL_GetNumDisplayModes(display);
    // SDL returns a negative count on error, which skips the loop and gives an empty list. The
    // upper limit bounds the loop whatever the driver reports.
    for (int i = 0; i < n && i < 10000; ++i) {
      SDL_DisplayMode m;
      if (SDL_GetDisplayMode(display, i, &m) != 0) continue;
      int bits = static_cast<int>(SDL_BITSPERPIXEL(m.format));
      out.push_back({m.w, m.h, bits == 24 ? 32 : bits, m.refresh_rate});
    }
    return out;
  }

  // Falls back to display 0 for a missing window or an SDL error, so the result is never negative.
  int WindowDisplay(int index) override {
    SDL_Window* w = Window(index);
    int d = w ? SDL_GetWindowDisplayIndex(w) : 0;
    return d < 0 ? 0 : d;
  }

  bool GetWindowPosition(int index, int32_t* x, int32_t* y) override {
    SDL_Window* w = Window(index);
    if (!w) return false;
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(w, &wx, &wy);
    if (x) *x = wx;
    if (y) *y = wy;
    return true;
  }
  void SetWindowPosition(int index, int32_t x, int32_t y) override {
    if (Defer([=, this] { SetWindowPosition(index, x, y); })) return;
    if (SDL_Window* w = Window(index)) SDL_SetWindowPosition(w, x, y);
  }

  WindowState GetWindowState(int index) override {
    SDL_Window* w = Window(index);
    if (!w) return WindowState::kNormal;
    Uint32 f = SDL_GetWindowFlags(w);
    // The flags can be set together, so the order decides: full screen wins over minimized, and
    // minimized over maximized. The desktop kind of full screen includes this bit and is caught as
    // well.
    if (f & SDL_WINDOW_FULLSCREEN) return WindowState::kFullscreen;
    if (f & SDL_WINDOW_MINIMIZED) return WindowState::kMinimized;
    if (f & SDL_WINDOW_MAXIMIZED) return WindowState::kMaximized;
    return WindowState::kNormal;
  }
  bool SetWindowState(int index, WindowState state) override {
    // True here means the change was queued. Whether SDL then managed it is not reported back to
    // the calling thread.
    if (Defer([=, this] { SetWindowState(index, state); })) return true;
    SDL_Window* w = Window(index);
    if (!w) return false;
    bool full = (SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN) != 0;
    if (state == WindowState::kFullscreen) {
      if (!full && SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) return false;
    } else {
      // Full screen is left first, since the three states below apply to an ordinary window. If
      // that fails, the window stays as it was and the call reports it.
      if (full && SDL_SetWindowFullscreen(w, 0) != 0) return false;
      if (state == WindowState::kMinimized) SDL_MinimizeWindow(w);
      if (state == WindowState::kMaximized) SDL_MaximizeWindow(w);
      if (state == WindowState::kNormal) SDL_RestoreWindow(w);
    }
    // Refreshes the size at once instead of waiting for the size event, so a drawing thread sees
    // the change as early as possible.
    CacheSize(index);
    return true;
  }
  void SetWindowFramed(int index, bool framed) override {
    if (Defer([=, this] { SetWindowFramed(index, framed); })) return;
    if (SDL_Window* w = Window(index)) SDL_SetWindowBordered(w, framed ? SDL_TRUE : SDL_FALSE);
  }
  void SetWindowResizable(int index, bool resizable) override {
    if (Defer([=, this] { SetWindowResizable(index, resizable); })) return;
    if (SDL_Window* w = Window(index)) SDL_SetWindowResizable(w, resizable ? SDL_TRUE : SDL_FALSE);
  }
  // Gives the sum of the borders on both sides, not one side: borders of 8 left and 8 right give a
  // width of 16. On failure the outputs are set to 0, unlike in GetWindowSize, which leaves them
  // alone.
  bool FrameSize(int index, int32_t* width, int32_t* height) override {
    SDL_Window* w = Window(index);
    int top = 0, left = 0, bottom = 0, right = 0;
    if (!w || SDL_GetWindowBordersSize(w, &top, &left, &bottom, &right) != 0) {
      if (width) *width = 0;
      if (height) *height = 0;
      return false;
    }
    if (width) *width = left + right;
    if (height) *height = top + bottom;
    return true;
  }
  int FlashWindow(int index, int count, int interval_ms) override {
    (void)interval_ms;  // the window manager paces the flashing
    if (Defer([=, this] { FlashWindow(index, count, interval_ms); })) return 0;
    SDL_Window* w = Window(index);
    if (!w) return -1;
    // The number itself does not reach SDL: 1 and 10 both flash until the window gets the focus,
    // while 0 or less stops the flashing.
    return SDL_FlashWindow(w, count > 0 ? SDL_FLASH_UNTIL_FOCUSED : SDL_FLASH_CANCEL) == 0 ? 0 : -1;
  }
  int SetWindowShape(int index, const std::vector<Rect32>& rects) override {
    (void)index;
    (void)rects;
    static bool told = false;
    if (!told) std::fprintf(stderr, "kavro: window shapes are not supported by this display\n");
    told = true;
    return -1;
  }
  void SetDragMask(int index, const uint8_t* pixels, int32_t width, int32_t height, const Rect32& drawn) override {
    if (!Valid(index)) return;
    std::vector<uint8_t> copy;
    // The mask holds one byte per game pixel, width * height in total. It is copied because a
    // queued call runs in a later pump, when the caller's buffer may already have changed.
    if (pixels && width > 0 && height > 0) copy.assign(pixels, pixels + static_cast<size_t>(width) * height);
    if (Defer([=, this, copy = std::move(copy)] { ApplyDragMask(index, copy, width, height, drawn); })) return;
    ApplyDragMask(index, copy, width, height, drawn);
  }
  void EnableScreenSaver(bool on) override {
    if (Defer([=, this] { EnableScreenSaver(on); })) return;
    on ? SDL_EnableScreenSaver() : SDL_DisableScreenSaver();
  }

  bool DrawableSize(int index, int32_t* width, int32_t* height) override {
    if (!Valid(index) || !win_[index].window) return false;
    // Only the main thread may ask SDL for the size; another thread gets the value cached by the
    // last CacheSize.
    if (SDL_ThreadID() == main_thread_) CacheSize(index);
    std::lock_guard lock(mutex_);
    if (width) *width = win_[index].drawable_w;
    if (height) *height = win_[index].drawable_h;
    return true;
  }

  // ---- presenting ----

  // On the main thread the window surface itself (or, for a surface not in
  // B, G, R, X order, a shadow converted at the update). On another thread
  // a shadow that UpdateSurface hands over to the main thread's next pump.
  bool LockSurface(int index, Surface* out) override {
    // The pointer handed out stays good only until the size changes or the window is destroyed, so
    // lock again for each frame instead of keeping it. No mutex is held after the return.
    if (!Valid(index) || !win_[index].window || !out) return false;
    W& w = win_[index];
    if (SDL_ThreadID() != main_thread_) {
      int32_t dw, dh;
      {
        // CacheSize writes these two on the main thread. Copying them together under the lock
        // gives a width and height that belong to each other.
        std::lock_guard lock(mutex_);
        dw = w.drawable_w;
        dh = w.drawable_h;
      }
      if (dw <= 0 || dh <= 0) return false;
      // A new size starts with a zeroed shadow; the old picture is not carried over, so the caller
      // has to draw the whole frame. For 640x480 this is 1,228,800 bytes with a pitch of 2560.
      if (w.shadow_w != dw || w.shadow_h != dh) {
        w.shadow.assign(static_cast<size_t>(dw) * dh * 4, 0);
        w.shadow_w = dw;
        w.shadow_h = dh;
      }
      *out = Surface{w.shadow.data(), dw, dh, dw * 4};
      return true;
    }
    SDL_Surface* s = SDL_GetWindowSurface(w.window);
    if (!s) return false;
    CacheSize(index);
    // With four bytes per pixel and these masks the window surface already has the layout the
    // engine draws, so it is handed out directly and no conversion is needed at the update.
    if (s->format->BytesPerPixel == 4 && s->format->Rmask == 0x00FF0000 && s->format->Gmask == 0x0000FF00 &&
        s->format->Bmask == 0x000000FF) {
      *out = Surface{static_cast<uint8_t*>(s->pixels), s->w, s->h, s->pitch};
      return true;
    }
    // The conversion surface lives as long as the window keeps its size. ShowRects uses it only
    // while its size equals the window surface's, so both must be compared here too.
    if (!w.convert || w.convert->w != s->w || w.convert->h != s->h) {
      if (w.convert) SDL_FreeSurface(w.convert);
      w.convert = SDL_CreateRGBSurfaceWithFormat(0, s->w, s->h, 32, SDL_PIXELFORMAT_ARGB8888);
      if (!w.convert) return false;
    }
    *out = Surface{static_cast<uint8_t*>(w.convert->pixels), w.convert->w, w.convert->h, w.convert->pitch};
    return true;
  }

  // On another thread 0 means the pixels were handed over, not that they are on screen; that
  // happens in the main thread's next pump. The frame must have been drawn into what LockSurface
  // returned on the same kind of thread.
  int UpdateSurface(int index, const Rect32* rects, int count) override {
    if (!Valid(index) || !win_[index].window) return -1;
    W& w = win_[index];
    if (SDL_ThreadID() != main_thread_) {
      // The shadow is made by LockSurface, so it is empty when no lock has come first.
      if (w.shadow.empty()) return -1;
      std::lock_guard lock(mutex_);
      // On a size change the waiting rectangle is dropped along with the old pixels, as its
      // coordinates belong to the old size.
      if (w.handoff_w != w.shadow_w || w.handoff_h != w.shadow_h) {
        w.handoff.assign(w.shadow.size(), 0);
        w.handoff_w = w.shadow_w;
        w.handoff_h = w.shadow_h;
        w.handoff_rect = Rect32{};
      }
      for (int i = 0; i < count; ++i) {
        // Clipping comes before the copy because the offsets below are not checked again; a
        // rectangle reaching past the edge would run over the buffers.
        Rect32 r = Clip(rects[i], w.shadow_w, w.shadow_h);
        if (r.empty()) continue;
        for (int32_t y = r.y; y < r.y + r.height; ++y) {
          // Rows are packed without padding. With a width of 640, the pixel at x 10, y 2 starts at
          // byte (2 * 640 + 10) * 4 = 5160, the same in both buffers.
          size_t at = (static_cast<size_t>(y) * w.shadow_w + r.x) * 4;
          std::memcpy(w.handoff.data() + at, w.shadow.data() + at, static_cast<size_t>(r.width) * 4);
        }
        // Several updates may arrive before the main thread pumps. They grow into one box, and the
        // parts of it not copied this time show what handoff already held.
        w.handoff_rect = Union(w.handoff_rect, r);
      }
      return 0;
    }
    return ShowRects(index, rects, count);
  }

  // ---- GL ----

  bool CreateGlContext(int index, const GlRequest& r) override {
    SDL_Window* w = Window(index);
    // A context needs a window created with desc.opengl set; the flag cannot be added afterwards.
    // The call is refused on other threads instead of queued, since the caller needs the result at
    // once.
    if (!w || SDL_ThreadID() != main_thread_ || !(SDL_GetWindowFlags(w) & SDL_WINDOW_OPENGL)) return false;
    DestroyGlContext(index);
    // SDL's GL attributes are global and stay set between calls, so they are reset first.
    // Otherwise the robustness flags of an earlier request would leak into one that does not ask
    // for them.
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, r.major);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, r.minor);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, r.es ? SDL_GL_CONTEXT_PROFILE_ES : SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    if (r.reset_notification) {
      // Asks for a context that reports a graphics reset, and is lost with it, so that the
      // renderer can find out and rebuild its objects.
      SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_ROBUST_ACCESS_FLAG);
      SDL_GL_SetAttribute(SDL_GL_CONTEXT_RESET_NOTIFICATION, SDL_GL_CONTEXT_RESET_LOSE_CONTEXT);
    }
    SDL_GLContext c = SDL_GL_CreateContext(w);
    if (!c) return false;
    // On success the new context stays current on the main thread. If it cannot be made current it
    // is deleted here, and the slot keeps no context.
    if (SDL_GL_MakeCurrent(w, c) != 0) {
      SDL_GL_DeleteContext(c);
      return false;
    }
    win_[index].gl = c;
    return true;
  }
  void* GlProc(const char* name) override { return SDL_GL_GetProcAddress(name); }
  void GlSwap(int index) override {
    if (SDL_Window* w = Window(index); w && win_[index].gl) SDL_GL_SwapWindow(w);
  }
  void GlSwapInterval(int interval) override { SDL_GL_SetSwapInterval(interval); }
  // The context is detached before it is deleted, and the window must still exist for that, which
  // is why DestroyNow calls this first. Calling it without a context does nothing.
  void DestroyGlContext(int index) override {
    if (!Valid(index) || !win_[index].gl) return;
    SDL_GL_MakeCurrent(win_[index].window, nullptr);
    SDL_GL_DeleteContext(win_[index].gl);
    win_[index].gl = nullptr;
  }

  // ---- controllers ----

  int JoystickCount() override {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (int j = 0; j < kPads; ++j)
      if (pads_[j].joystick) n = j + 1;
    return n;
  }

  bool ReadJoystick(int j, JoystickState* out) override {
    if (j < 0 || j >= kPads) return false;
    // Held for the whole read, so that ClosePad on the main thread cannot close the pad between
    // two queries.
    std::lock_guard lock(mutex_);
    Pad& p = pads_[j];
    if (!p.joystick) return false;
    JoystickState st;
    // Shifts SDL's signed range to 0..65535: -32768 becomes 0, the centre 0 becomes 32768 and
    // 32767 becomes 65535.
    auto axis = [](Sint16 v) { return static_cast<uint32_t>(static_cast<int32_t>(v) + 32768); };
    if (p.controller) {
      // The order of the classic joystick buttons: A, B, X, Y, shoulders,
      // Back, Start, stick presses, triggers, guide as buttons 1 to 13.
      static constexpr SDL_GameControllerButton kOrder[] = {
          SDL_CONTROLLER_BUTTON_A,         SDL_CONTROLLER_BUTTON_B,          SDL_CONTROLLER_BUTTON_X,
          SDL_CONTROLLER_BUTTON_Y,         SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
          SDL_CONTROLLER_BUTTON_BACK,      SDL_CONTROLLER_BUTTON_START,      SDL_CONTROLLER_BUTTON_LEFTSTICK,
          SDL_CONTROLLER_BUTTON_RIGHTSTICK};
      for (int b = 0; b < 10; ++b)
        if (SDL_GameControllerGetButton(p.controller, kOrder[b])) st.buttons |= 1u << b;
      // A trigger rests at 0 and reaches 32767, so it counts as pressed from just over half way.
      if (SDL_GameControllerGetAxis(p.controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > 16384) st.buttons |= 1u << 10;
      if (SDL_GameControllerGetAxis(p.controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > 16384) st.buttons |= 1u << 11;
      if (SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_GUIDE)) st.buttons |= 1u << 12;
      st.x = axis(SDL_GameControllerGetAxis(p.controller, SDL_CONTROLLER_AXIS_LEFTX));
      st.y = axis(SDL_GameControllerGetAxis(p.controller, SDL_CONTROLLER_AXIS_LEFTY));
      // The pad's cross counts as the stick pushed fully.
      if (SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_DPAD_LEFT)) st.x = 0;
      // The later tests win: with left and right both pressed x ends at 65535, and with up and
      // down both pressed y does.
      if (SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_DPAD_RIGHT)) st.x = 65535;
      if (SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_DPAD_UP)) st.y = 0;
      if (SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_DPAD_DOWN)) st.y = 65535;
    } else {
      // The buttons are bits of a 32-bit mask, so the 33rd and later ones are not reported;
      // shifting by 32 or more would be undefined.
      int buttons = std::min(SDL_JoystickNumButtons(p.joystick), 32);
      for (int b = 0; b < buttons; ++b)
        if (SDL_JoystickGetButton(p.joystick, b)) st.buttons |= 1u << b;
      // A device with fewer than two axes leaves x and y at JoystickState's defaults.
      if (SDL_JoystickNumAxes(p.joystick) >= 2) {
        st.x = axis(SDL_JoystickGetAxis(p.joystick, 0));
        st.y = axis(SDL_JoystickGetAxis(p.joystick, 1));
      }
    }
    if (out) *out = st;
    return true;
  }

  bool GlobalMouse(int32_t* x, int32_t* y) override {
    const char* driver = SDL_GetCurrentVideoDriver();
    // Wayland does not tell clients where the pointer is outside their own windows, so the call
    // fails there instead of giving a wrong position.
    if (driver && std::strcmp(driver, "wayland") == 0) return false;
    int mx = 0, my = 0;
    SDL_GetGlobalMouseState(&mx, &my);
    if (x) *x = mx;
    if (y) *y = my;
    return true;
  }

  void KeyStates(uint8_t out[256]) override {
    int n = 0;
    const Uint8* state = SDL_GetKeyboardState(&n);
    // Cleared first, as the loops below only ever set the bytes of keys that are down.
    std::memset(out, 0, 256);
    for (int vk = 0; vk < 256; ++vk)
      for (SDL_Scancode sc : scancodes_[vk])
        if (sc != SDL_SCANCODE_UNKNOWN && sc < n && state[sc]) out[vk] = 0x80;
    // The generic codes have no row in scancodes_, so they are derived from the two sides: holding
    // right shift sets both 161 and 16.
    auto either = [&](int generic, int left, int right) {
      if (out[left] || out[right]) out[generic] = 0x80;
    };
    either(16, 160, 161);
    either(17, 162, 163);
    either(18, 164, 165);
  }

  bool HasEvent() override {
    // Pump has to run before the lock is taken. It locks mutex_ itself, and a std::mutex locked
    // twice by one thread deadlocks.
    Pump();
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }
  // Takes the oldest event. With more than one reading thread a true HasEvent is no promise,
  // because another thread may take the event in between; go by the return value here.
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

  // Reads SDL's own key table, which changes only when SDL's events are pumped, so a loop waiting
  // for a key must keep pumping on the main thread.
  bool KeyDown(int vk) override {
    int n = 0;
    const Uint8* state = SDL_GetKeyboardState(&n);
    auto down = [&](SDL_Scancode sc) { return sc < n && state[sc]; };
    // The generic codes come first because VirtualKey never yields them, so their rows in
    // scancodes_ are empty.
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
    // With the pointer outside the program's windows SDL keeps the last position. Reporting -1, -1
    // lets the caller tell that apart; the button bits are still returned.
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
    // If no box can be shown, the text goes to stderr so that the message is not lost.
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, c.c_str(), t.c_str(), nullptr) != 0)
      std::fprintf(stderr, "[message] %s: %s\n", c.c_str(), t.c_str());
  }

  DialogChoice ErrorDialog(const ErrorDialogRequest& request) override {
    std::string caption = Utf8(request.caption), message = Utf8(request.message);
    // SDL buttons cannot be greyed: a disabled Edit button is left out.
    bool edit = request.show_edit && request.edit_enabled;
    // Without an Edit button the request's default might name a button that is not there, so Exit
    // takes the Return key.
    DialogChoice def = edit ? request.default_button : DialogChoice::kExit;
    // "&" marks the access key of a Windows button; SDL shows labels as they are.
    const Uint32 kDefault = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    std::vector<SDL_MessageBoxButtonData> buttons;
    // The button ids, 1 for Edit and 0 for Exit, are what the loop below compares; neither may be
    // -1, which stands for no choice.
    if (edit) buttons.push_back({def == DialogChoice::kEdit ? kDefault : 0u, 1, "編集(E)"});
    buttons.push_back({def == DialogChoice::kExit ? kDefault : 0u, 0, "終了(X)"});
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_ERROR | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.window = Owner();
    data.title = caption.c_str();
    data.message = message.c_str();
    data.numbuttons = static_cast<int>(buttons.size());
    data.buttons = buttons.data();
    // Ends with Exit, with an SDL error, or with Edit when there is no callback. With a callback,
    // Edit runs it and the dialog opens again, so the user can edit several times before leaving.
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
    // If the question cannot be shown the answer is yes, the same as the button under the Return
    // key. Callers cannot tell this from a real yes.
    if (SDL_ShowMessageBox(&data, &id) != 0) return true;
    return id == 1;
  }

  std::string ClipboardText() override {
    char* t = SDL_GetClipboardText();
    std::string s = t ? Utf8ToCp932(t) : std::string();
    // SDL allocates the string, so it goes back through SDL_free, and only after the conversion
    // has made its own copy. Null is allowed there.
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
    // An index outside the chosen set falls back to the first button: 2 is valid for Yes/No/Cancel
    // but becomes 0 for Yes/No.
    int def = request.default_button >= 0 && request.default_button < static_cast<int>(set.size()) ? request.default_button : 0;
    // Cancel is the last entry in each set that has it, so looking at the last one is enough. A
    // new set must keep that order and must not be empty.
    bool has_cancel = set.back().answer == MessageAnswer::kCancel;
    std::vector<SDL_MessageBoxButtonData> buttons;
    for (size_t i = 0; i < set.size(); ++i) {
      Uint32 flags = static_cast<int>(i) == def ? static_cast<Uint32>(SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT) : 0u;
      // Escape is tied to Cancel alone. In a Yes/No box it is bound to neither button, so it does
      // not quietly pick one of them.
      if (has_cancel && set[i].answer == MessageAnswer::kCancel) flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
      // The id is the button's place in the set, which is how the result is turned back into an
      // answer below.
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
  int TextDialog(const TextDialogRequest& request, std::string* text) override {
    return ExternalTextDialog(request, text);
  }
  int FileDialog(const FileDialogRequest& request, std::string* path) override {
    return ExternalFileDialog(request, path);
  }

 private:
  // State of one window slot; a null window means the slot is free. The drawable size and the
  // handoff fields are shared between threads under mutex_. The shadow is filled and resized by
  // the drawing thread without that lock, which is why the main thread shows the handoff copy and
  // never the shadow.
  struct W {
    SDL_Window* window = nullptr;
    Uint32 id = 0;
    SDL_GLContext gl = nullptr;
    SDL_Surface* convert = nullptr;   // B, G, R, X copy for a surface of another format
    int32_t drawable_w = 0, drawable_h = 0;  // the surface size, as the main thread last saw it
    // Frames drawn on another thread: its shadow, and the handed-over copy
    // with the rectangle the main thread still has to show.
    std::vector<uint8_t> shadow, handoff;
    int32_t shadow_w = 0, shadow_h = 0, handoff_w = 0, handoff_h = 0;
    Rect32 handoff_rect;
    // Drag by body: the mask of game pixels and where the game is drawn.
    std::vector<uint8_t> drag_mask;
    int32_t drag_w = 0, drag_h = 0;
    Rect32 drag_drawn;
  };
  static constexpr int kPads = 16;
  // A slot is in use when joystick is set. If controller is set too, joystick was obtained from it
  // and is not closed on its own.
  struct Pad {
    SDL_Joystick* joystick = nullptr;
    SDL_GameController* controller = nullptr;  // when SDL knows the pad's layout
    SDL_JoystickID instance = -1;
  };

  // Returns the part inside 0..w and 0..h, or an empty rectangle. {-10, 5, 30, 20} in 100x20
  // becomes {0, 5, 20, 15}.
  static Rect32 Clip(Rect32 r, int32_t w, int32_t h) {
    int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int32_t x1 = std::min(r.x + r.width, w), y1 = std::min(r.y + r.height, h);
    return x0 < x1 && y0 < y1 ? Rect32{x0, y0, x1 - x0, y1 - y0} : Rect32{};
  }
  // The smallest box around both: {0, 0, 10, 10} and {20, 5, 5, 10} give {0, 0, 25, 15}. Empty
  // inputs are handled first, since a default rectangle would otherwise pull the box towards the
  // origin.
  static Rect32 Union(Rect32 a, Rect32 b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int32_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return Rect32{x0, y0, x1 - x0, y1 - y0};
  }

  // The drawable size as the surface has it (main thread).
  void CacheSize(int index) {
    W& w = win_[index];
    if (!w.window) return;
    int dw = 0, dh = 0;
    // SDL is asked before the lock is taken, which keeps the lock short. As this method locks
    // mutex_ itself, it must not be called with the mutex held.
    SDL_GetWindowSizeInPixels(w.window, &dw, &dh);
    std::lock_guard lock(mutex_);
    w.drawable_w = dw;
    w.drawable_h = dh;
  }

  // Shows rectangles of the main thread's surface (converting a shadow first).
  int ShowRects(int index, const Rect32* rects, int count) {
    W& w = win_[index];
    SDL_Surface* s = SDL_GetWindowSurface(w.window);
    if (!s) return -1;
    std::vector<SDL_Rect> list;
    for (int i = 0; i < count; ++i) {
      Rect32 r = Clip(rects[i], s->w, s->h);
      if (r.empty()) continue;
      SDL_Rect sr{r.x, r.y, r.width, r.height};
      // A conversion surface of the same size means LockSurface gave that one out, so its pixels
      // have to reach the window surface before the update.
      if (w.convert && w.convert->w == s->w && w.convert->h == s->h) {
        // SDL_BlitSurface writes the clipped result into the destination rectangle, so it gets a
        // copy and sr stays as it goes into the list.
        SDL_Rect dr = sr;
        SDL_BlitSurface(w.convert, &sr, s, &dr);
      }
      list.push_back(sr);
    }
    // Nothing visible to show counts as success; an SDL failure gives -1.
    if (list.empty()) return 0;
    return SDL_UpdateWindowSurfaceRects(w.window, list.data(), static_cast<int>(list.size())) == 0 ? 0 : -1;
  }

  // Shows what another thread handed over (main thread, in the pump).
  void ShowHandoff(int index) {
    W& w = win_[index];
    // Held to the end, so the drawing thread cannot write into handoff while it is copied to the
    // window. Nothing called from here may lock mutex_ again.
    std::lock_guard lock(mutex_);
    if (w.handoff_rect.empty() || w.handoff.empty()) return;
    Rect32 r = w.handoff_rect;
    // Cleared before the checks below, so a frame that no longer fits is dropped instead of being
    // tried again in each pump.
    w.handoff_rect = Rect32{};
    SDL_Surface* s = SDL_GetWindowSurface(w.window);
    if (!s || s->w != w.handoff_w || s->h != w.handoff_h) return;  // resized meanwhile: the next frame redraws
    bool direct = s->format->BytesPerPixel == 4 && s->format->Rmask == 0x00FF0000 && s->format->Bmask == 0x000000FF;
    if (direct) {
      // Copied row by row because the two pitches may differ: the window surface can pad its rows,
      // while handoff has exactly handoff_w * 4 bytes per row.
      for (int32_t y = r.y; y < r.y + r.height; ++y)
        std::memcpy(static_cast<uint8_t*>(s->pixels) + static_cast<size_t>(y) * s->pitch + size_t(r.x) * 4,
                    w.handoff.data() + (static_cast<size_t>(y) * w.handoff_w + r.x) * 4, size_t(r.width) * 4);
    } else {
      // This surface only wraps the handoff memory, without a copy, so it must be freed before the
      // lock ends and the buffer can change or move.
      SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(w.handoff.data(), w.handoff_w, w.handoff_h, 32,
                                                            w.handoff_w * 4, SDL_PIXELFORMAT_ARGB8888);
      if (!src) return;
      SDL_Rect sr{r.x, r.y, r.width, r.height}, dr = sr;
      SDL_BlitSurface(src, &sr, s, &dr);
      SDL_FreeSurface(src);
    }
    SDL_Rect sr{r.x, r.y, r.width, r.height};
    SDL_UpdateWindowSurfaceRects(w.window, &sr, 1);
  }

  static SDL_HitTestResult HitTest(SDL_Window* window, const SDL_Point* at, void* data) {
    (void)window;
    const W* w = static_cast<const W*>(data);
    const Rect32& d = w->drag_drawn;
    if (w->drag_mask.empty() || d.width <= 0 || d.height <= 0) return SDL_HITTEST_NORMAL;
    // Scales a window position to a mask pixel. With the game drawn at x 100, 1280 wide, and a
    // mask 640 wide, the point x 740 gives 640 * 640 / 1280 = 320. The product is 64-bit so that
    // large sizes do not overflow.
    int64_t gx = (int64_t{at->x} - d.x) * w->drag_w, gy = (int64_t{at->y} - d.y) * w->drag_h;
    // The sign is tested before the division, which rounds towards zero: a point one pixel left of
    // the game would otherwise land in column 0.
    if (gx < 0 || gy < 0) return SDL_HITTEST_NORMAL;
    gx /= d.width;
    gy /= d.height;
    if (gx >= w->drag_w || gy >= w->drag_h) return SDL_HITTEST_NORMAL;
    return w->drag_mask[static_cast<size_t>(gy) * w->drag_w + gx] ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
  }

  void ApplyDragMask(int index, const std::vector<uint8_t>& mask, int32_t width, int32_t height, Rect32 drawn) {
    W& w = win_[index];
    if (!w.window) return;
    w.drag_mask = mask;
    w.drag_w = width;
    w.drag_h = height;
    w.drag_drawn = drawn;
    // SDL keeps the pointer to the slot. That works because win_ is a fixed array inside this
    // object, and DestroyNow removes the hit test before it resets the slot. An empty mask turns
    // dragging off.
    SDL_SetWindowHitTest(w.window, mask.empty() ? nullptr : HitTest, mask.empty() ? nullptr : &w);
  }

  void OpenPad(int device) {
    std::lock_guard lock(mutex_);
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device);
    // One game controller announces itself twice, as a joystick and as a controller, and both
    // events come here. The instance id shows that the second one is already open.
    for (Pad& p : pads_)
      if (p.joystick && p.instance == id) return;
    for (Pad& p : pads_) {
      if (p.joystick) continue;
      if (SDL_IsGameController(device)) {
        p.controller = SDL_GameControllerOpen(device);
        p.joystick = p.controller ? SDL_GameControllerGetJoystick(p.controller) : nullptr;
      }
      // Reached by plain joysticks and also by controllers that could not be opened as such; both
      // are then read through the raw button and axis calls.
      if (!p.joystick) {
        p.controller = nullptr;
        p.joystick = SDL_JoystickOpen(device);
      }
      if (p.joystick) p.instance = SDL_JoystickInstanceID(p.joystick);
      // Only the first free slot is tried, even if opening failed. With all 16 slots taken the
      // device is ignored.
      return;
    }
  }

  void ClosePad(SDL_JoystickID id) {
    std::lock_guard lock(mutex_);
    for (Pad& p : pads_) {
      if (!p.joystick || p.instance != id) continue;
      // Closing the controller also closes the joystick it was opened with, so exactly one of the
      // two calls is made.
      if (p.controller) SDL_GameControllerClose(p.controller);
      else SDL_JoystickClose(p.joystick);
      // Resets the slot in place, without moving later pads down, so their numbers stay the same
      // for the engine. The next pad plugged in takes the first free slot.
      p = Pad{};
    }
  }

  static bool Valid(int index) { return index >= 0 && index < kWindowCount; }
  // The owner of a dialog: the main window, but only for dialogs of the main
  // thread (a game thread's dialog stays unowned, away from the main
  // thread's window state).
  SDL_Window* Owner() const { return SDL_ThreadID() == main_thread_ ? win_[0].window : nullptr; }
  // Null for a bad index as well as for an empty slot, so the callers need just one check.
  SDL_Window* Window(int index) { return Valid(index) ? win_[index].window : nullptr; }

  // SDL's window calls belong to the main thread: one made on another
  // thread (the game thread shows the main window after its first frame,
  // script commands change titles and sizes) waits for the main thread's
  // next event pump. Calling them from two threads deadlocks inside X11.
  // Returns true when the call was queued.
  bool Defer(std::function<void()> call) {
    // Refusing to queue on the main thread also ends the recursion: a queued lambda calls its
    // method again from Pump, and that call must run instead of being queued anew.
    if (SDL_ThreadID() == main_thread_) return false;
    std::lock_guard lock(mutex_);
    deferred_.push_back(std::move(call));
    return true;
  }

  void DestroyNow(int index) {
    W& w = win_[index];
    // The order matters: the GL context is detached through the window and the hit test points at
    // this slot, so both go before the window does.
    DestroyGlContext(index);
    if (w.window) SDL_SetWindowHitTest(w.window, nullptr, nullptr);
    if (w.convert) SDL_FreeSurface(w.convert);
    if (w.window) SDL_DestroyWindow(w.window);
    // The lock covers only the reset, as DestroyGlContext and the SDL calls do not need it. The
    // reset also discards the cached size, the shadow and any frame still waiting.
    std::lock_guard lock(mutex_);
    w = W{};
  }

  // Returns -1 for an id no slot holds, such as that of a window already destroyed. Pump drops
  // window events with -1 but passes key, mouse and drop events on with that index.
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
      // The list is swapped out under the lock and run after it is released, because the calls may
      // lock mutex_ themselves. Calls queued while these run wait for the next pump.
      std::lock_guard lock(mutex_);
      calls.swap(deferred_);
    }
    for (auto& call : calls) call();
    // Frames come after the queued calls, so a size change asked for earlier takes effect first
    // and a frame of the old size is then dropped by ShowHandoff.
    for (int i = 0; i < kWindowCount; ++i)
      if (win_[i].window) ShowHandoff(i);
    if (TakeActivateRequest()) {
      // Runs at once, as this is the main thread. The event follows so that the engine also learns
      // of the request.
      RaiseWindow(0);
      Event e;
      e.type = EventType::kActivate;
      PostEvent(e);
    }
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      Event e;
      e.modifiers = Modifiers();
      // In this switch, break leads to PostEvent at the end of the loop, while continue drops the
      // event and goes on to the next one.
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
            case SDL_WINDOWEVENT_MOVED:
              e.type = EventType::kMoved;
              e.x = ev.window.data1;
              e.y = ev.window.data2;
              break;
            // SDL sends this for each size change, whether by the user or by a call. Its separate
            // RESIZED event falls to the default below, so one change does not arrive twice. The
            // cache is refreshed before the event can be read.
            case SDL_WINDOWEVENT_SIZE_CHANGED:
              CacheSize(e.window);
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
          // A key VirtualKey does not know gives 0 and is not reported.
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
          // One wheel step becomes 120. The sign is turned back when the system reports flipped
          // scrolling: y = -2 flipped gives 240.
          e.wheel = ev.wheel.y * 120 * (ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1);
          break;
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_JOYDEVICEADDED:
          // For both kinds of event this is a device index, good only for opening. The removal
          // event below carries the instance id instead, which is what ClosePad compares.
          OpenPad(ev.type == SDL_JOYDEVICEADDED ? ev.jdevice.which : ev.cdevice.which);
          continue;
        case SDL_JOYDEVICEREMOVED:
          ClosePad(ev.jdevice.which);
          continue;
        case SDL_DROPFILE:
          e.type = EventType::kDropFile;
          e.window = IndexOf(ev.drop.windowID);
          // SDL hands over an allocated string, copied here and then freed. The path stays in
          // SDL's UTF-8; it is not converted to code page 932 like the clipboard text.
          e.text = ev.drop.file ? ev.drop.file : "";
          SDL_free(ev.drop.file);
          break;
        default:
          continue;
      }
      PostEvent(e);
    }
  }

  W win_[kWindowCount];
  Pad pads_[kPads];
  SDL_Scancode scancodes_[256][2] = {};  // SDL_SCANCODE_UNKNOWN is 0
  SDL_threadID main_thread_ = SDL_ThreadID();  // the backend is made on the main thread
  // Guards queue_, deferred_, pads_ and the shared size and handoff fields of win_. It is not
  // recursive, so methods that lock it must not be called while it is held.
  std::mutex mutex_;
  std::deque<Event> queue_;
  std::vector<std::function<void()>> deferred_;  // window calls made on other threads, in order
};

SdlPlatform* g_sdl = nullptr;

}  // namespace

int VirtualKeyOfScancode(int scancode) {
  // Scan code 0 is SDL's unknown key and the upper bound is the size of its table, so any integer
  // can be passed and bad ones give 0.
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return 0;
  return VirtualKey(static_cast<SDL_Scancode>(scancode));
}

int MessageKeyOf(int vk) { return MessageKey(vk); }

// Starts SDL on the first successful call; later calls only install the same object again. After a
// failure g_sdl stays null, so another call tries from the start. The calling thread becomes the
// main thread of the backend.
bool UseSdl() {
  if (!g_sdl) {
    // Closing the last window must reach the engine as that window's close,
    // not as a second, separate quit.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // Leaves SDL's own signal handlers on, so an interrupt or terminate signal arrives in Pump as
    // SDL_QUIT and closes the main window in the normal way.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "0");
    // Window surfaces stay in system memory: SDL would otherwise put them on
    // a GL texture, five times slower here and gone with a lost GL context.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // Lets controllers be read even when no window of the program has the focus. Like the other
    // hints it is set before the part of SDL it affects is started.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
      std::fprintf(stderr, "kavro: SDL cannot start: %s\n", SDL_GetError());
      return false;
    }
    // Without a display SDL falls back to drivers that show nothing; a
    // player would wait for a window that never comes. Only an explicit
    // SDL_VIDEODRIVER may choose them.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    // An unset and an empty variable both count as no choice by the user.
    if (driver && (!asked || !*asked) && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0 ||
                                           std::strcmp(driver, "evdev") == 0)) {
      std::fprintf(stderr, "kavro: SDL found no display (video driver \"%s\")\n", driver);
      // Undoes the start, so that a false return does not leave SDL running.
      SDL_Quit();
      return false;
    }
    // Controllers are optional: a system without them still plays.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
      std::fprintf(stderr, "kavro: no game controllers: %s\n", SDL_GetError());
    g_sdl = new SdlPlatform();  // lives until the process ends; SDL_Quit runs at exit
    // Registered inside this block, so it happens once even if UseSdl is called again.
    std::atexit(SDL_Quit);
  }
  Install(g_sdl);
  return true;
}

}  // namespace kavro::platform
