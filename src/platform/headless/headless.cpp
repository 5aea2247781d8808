#include "platform/headless/headless.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/cp932.h"
#include "platform/platform_internal.h"

namespace kavro::platform {

namespace {

bool ValidIndex(int index) { return index >= 0 && index < kWindowCount; }

// Dialog texts go to stderr as UTF-8 so a terminal or a log shows them readably.
void PrintDialog(const char* kind, const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "[%s] %s: %s\n", kind, Cp932ToUtf8(caption).c_str(), Cp932ToUtf8(text).c_str());
}

}  // namespace

uint32_t HeadlessPlatform::TicksMs() { return clock_.load(); }

void HeadlessPlatform::SleepMs(uint32_t ms) {
  clock_ += ms;
  slept_ += ms;
  ++sleeps_;
}

DisplayInfo HeadlessPlatform::Display() {
  std::lock_guard lock(mutex_);
  return display_;
}

bool HeadlessPlatform::CreateWindow(int index, const WindowDesc& desc) {
  if (!ValidIndex(index) || desc.width <= 0 || desc.height <= 0) return false;
  std::lock_guard lock(mutex_);
  Win& w = windows_[index];
  w = Win{};
  w.exists = true;
  w.visible = desc.visible;
  w.desc = desc;
  return true;
}

void HeadlessPlatform::DestroyWindow(int index) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  if (!windows_[index].exists) return;
  windows_[index].exists = false;
  windows_[index].visible = false;
  Event e;
  e.type = EventType::kDestroyed;
  e.window = index;
  events_.push_back(e);
}

bool HeadlessPlatform::WindowExists(int index) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  return windows_[index].exists;
}

void HeadlessPlatform::SetWindowTitle(int index, const std::string& cp932) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  windows_[index].desc.title = cp932;
}

void HeadlessPlatform::SetWindowSize(int index, int32_t width, int32_t height) {
  if (!ValidIndex(index) || width <= 0 || height <= 0) return;
  std::lock_guard lock(mutex_);
  windows_[index].desc.width = width;
  windows_[index].desc.height = height;
}

bool HeadlessPlatform::GetWindowSize(int index, int32_t* width, int32_t* height) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  if (!windows_[index].exists) return false;
  if (width) *width = windows_[index].desc.width;
  if (height) *height = windows_[index].desc.height;
  return true;
}

void HeadlessPlatform::ShowWindow(int index, bool show) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  if (windows_[index].exists) windows_[index].visible = show;
}

void HeadlessPlatform::RaiseWindow(int index) { ShowWindow(index, true); }

void HeadlessPlatform::SetFullscreen(int index, bool on) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  windows_[index].fullscreen = on;
}

int HeadlessPlatform::Present(int index, const uint8_t* bgra, int32_t width, int32_t height, int32_t stride) {
  if (!ValidIndex(index) || width < 0 || height < 0 || (width > 0 && (bgra == nullptr || stride < width * 4)))
    return -1;
  std::lock_guard lock(mutex_);
  Win& w = windows_[index];
  if (!w.exists) return -1;
  HeadlessFrame& f = w.frame;
  f.width = width;
  f.height = height;
  f.bgra.resize(static_cast<size_t>(width) * height * 4);
  for (int32_t y = 0; y < height; ++y)
    std::copy_n(bgra + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * 4,
                f.bgra.begin() + static_cast<ptrdiff_t>(y) * width * 4);
  ++f.count;
  return 0;
}

void HeadlessPlatform::PumpActivate() {
  if (!TakeActivateRequest()) return;
  for (Win& w : windows_)
    if (w.exists) w.visible = true;
  Event e;
  e.type = EventType::kActivate;
  events_.push_back(e);
}

bool HeadlessPlatform::HasEvent() {
  std::lock_guard lock(mutex_);
  PumpActivate();
  return !events_.empty();
}

bool HeadlessPlatform::PollEvent(Event& out) {
  std::lock_guard lock(mutex_);
  PumpActivate();
  if (events_.empty()) return false;
  out = std::move(events_.front());
  events_.pop_front();
  return true;
}

void HeadlessPlatform::PostEvent(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

bool HeadlessPlatform::KeyDown(int vk) {
  std::lock_guard lock(mutex_);
  return vk >= 0 && vk < 256 && keys_[vk];
}

uint32_t HeadlessPlatform::MouseState(int32_t* x, int32_t* y) {
  std::lock_guard lock(mutex_);
  if (x) *x = mouse_x_;
  if (y) *y = mouse_y_;
  return mouse_buttons_;
}

void HeadlessPlatform::MessageBox(const std::string& caption, const std::string& text) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back({HeadlessDialog::kMessageBox, caption, text});
  if (!quiet_) PrintDialog("message", caption, text);
}

DialogChoice HeadlessPlatform::ErrorDialog(const ErrorDialogRequest& request) {
  for (;;) {
    DialogChoice choice = DialogChoice::kExit;
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back({HeadlessDialog::kErrorDialog, request.caption, request.message});
      if (!quiet_) PrintDialog("error dialog", request.caption, request.message);
      if (!dialog_answers_.empty()) {
        choice = dialog_answers_.front();
        dialog_answers_.pop_front();
      }
    }
    // A greyed or absent Edit button cannot be pressed.
    if (choice == DialogChoice::kEdit && !(request.show_edit && request.edit_enabled)) choice = DialogChoice::kExit;
    if (choice == DialogChoice::kEdit && request.on_edit) {
      request.on_edit(request.user);
      continue;  // the dialog stays open
    }
    return choice;
  }
}

bool HeadlessPlatform::AskYesNo(const std::string& caption, const std::string& text) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back({HeadlessDialog::kYesNo, caption, text});
  if (!quiet_) PrintDialog("question", caption, text);
  if (yes_no_answers_.empty()) return true;
  bool yes = yes_no_answers_.front();
  yes_no_answers_.pop_front();
  return yes;
}

std::string HeadlessPlatform::ClipboardText() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void HeadlessPlatform::SetClipboardText(const std::string& cp932) {
  std::lock_guard lock(mutex_);
  clipboard_ = cp932;
}

int HeadlessPlatform::WriteLastFrame(int index, const std::string& path) {
  HeadlessFrame f = Frame(index);
  if (f.count == 0) return -1;
  return WritePng(path, f.bgra.data(), f.width, f.height, f.width * 4);
}

void HeadlessPlatform::SetKey(int vk, bool down) {
  std::lock_guard lock(mutex_);
  if (vk >= 0 && vk < 256) keys_[vk] = down;
}

void HeadlessPlatform::SetMouse(int32_t x, int32_t y, uint32_t buttons) {
  std::lock_guard lock(mutex_);
  mouse_x_ = x;
  mouse_y_ = y;
  mouse_buttons_ = buttons;
}

void HeadlessPlatform::QueueDialogAnswer(DialogChoice choice) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(choice);
}

void HeadlessPlatform::QueueYesNoAnswer(bool yes) {
  std::lock_guard lock(mutex_);
  yes_no_answers_.push_back(yes);
}

std::vector<HeadlessDialog> HeadlessPlatform::Dialogs() {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

HeadlessFrame HeadlessPlatform::Frame(int index) {
  if (!ValidIndex(index)) return {};
  std::lock_guard lock(mutex_);
  return windows_[index].frame;
}

WindowDesc HeadlessPlatform::Window(int index) {
  if (!ValidIndex(index)) return {};
  std::lock_guard lock(mutex_);
  return windows_[index].desc;
}

bool HeadlessPlatform::WindowVisible(int index) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  return windows_[index].visible;
}

namespace {
std::unique_ptr<HeadlessPlatform> g_headless;
}

void UseHeadless() {
  // The old instance stays alive until the next call: a thread that still
  // holds a reference (a test's leftover) never touches freed memory.
  static std::unique_ptr<HeadlessPlatform> previous;
  previous = std::move(g_headless);
  g_headless = std::make_unique<HeadlessPlatform>();
  Install(g_headless.get());
}

HeadlessPlatform* Headless() { return dynamic_cast<HeadlessPlatform*>(&Get()); }

}  // namespace kavro::platform
