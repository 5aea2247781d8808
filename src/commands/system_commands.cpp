// Clipboard, message and input dialogs, END and SWITCHES.
#include "commands/system_commands.h"

#include <algorithm>

#include "command_ids.h"
#include "commands/command_results.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "platform/platform.h"
#include "vm/command_contract.h"
#include "vm/variables.h"

namespace kavro::commands {

// Runs the clipboard, dialog, stop and switch commands. Each handler first has FetchCommandArgs
// load its arguments, then reads them by parameter number, does its work and writes answers back
// through StoreText or StoreNumber. A return of -1 reports a failed fetch, dialog or store, or an
// empty clipboard; 0 also covers a command whose enabling argument is absent. The hooks and the
// state record are function-local statics, built at first use, so start-up order does not matter
// to their callers.
SystemHooks& SysHooks() {
  static SystemHooks h;
  return h;
}

SystemCommandState& SystemCommands() {
  static SystemCommandState s;
  return s;
}

// Assigns in place, so references already taken from SystemCommands() stay valid; the hooks are
// left as they are.
void ResetSystemCommands() { SystemCommands() = SystemCommandState{}; }

// ---- clipboard ----

int8_t Cmd_CLIPBOARD_SET() {
  namespace a = arg::CLIPBOARD_SET;
  if (vm::FetchCommandArgs(cmd::CLIPBOARD_SET) != 0) return -1;
  if (!vm::ArgGiven(a::enable) || !vm::ArgGiven(a::text)) return 0;
  platform::Get().SetClipboardText(std::string(vm::ArgText(a::text), vm::ArgTextLength(a::text)));
  return 0;
}

// Bytes below 32 are dropped, tabs and line breaks included: "A", CR, LF, "B" becomes "AB".
// Dropped bytes still use up the 1024 that are looked at.
std::string ClipboardCopy(const std::string& text) {
  constexpr size_t kLimit = 1024;
  std::string out;
  size_t n = std::min(text.size(), kLimit);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (IsCp932LeadByte(b)) {
      // A pair whose lead byte is the 1024th byte still comes whole; a lead
      // byte that ends the text has no second byte and is dropped.
      if (i + 1 < text.size()) out.append(text, i, 2);
      // Steps over the second byte, which must not be tested as a character of its own.
      ++i;
      continue;
    }
    if (b >= 32) out.push_back(static_cast<char>(b));
  }
  return out;
}

int8_t Cmd_CLIPBOARD_GET() {
  namespace a = arg::CLIPBOARD_GET;
  if (vm::FetchCommandArgs(cmd::CLIPBOARD_GET) != 0) return -1;
  if (!vm::ArgGiven(a::enable)) return 0;
  std::string text = platform::Get().ClipboardText();
  if (text.empty()) return -1;  // no text: the frame ends, the variable keeps its value
  std::string copy = ClipboardCopy(text);
  vm::ArgVarRef out = vm::ArgRef(a::var);
  if (vm::ArgGiven(a::var) && StoreText(out, copy) != 0) return -1;
  return 0;
}

// ---- message and input dialogs ----

namespace {

void ShowCursorForDialog() {
  if (SysHooks().show_cursor) SysHooks().show_cursor();
  else platform::Get().SetCursorVisible(true);
}

}  // namespace

// The input argument chooses the text box; without it a message box with buttons is shown. Both
// share the caption and text.
int8_t Cmd_MESSAGE_DIALOG() {
  namespace a = arg::MESSAGE_DIALOG;
  if (vm::FetchCommandArgs(cmd::MESSAGE_DIALOG) != 0) return -1;
  if (vm::ArgGiven(a::skip)) return 0;
  ShowCursorForDialog();
  std::string caption(vm::ArgText(a::caption), vm::ArgTextLength(a::caption));
  std::string text(vm::ArgText(a::text), vm::ArgTextLength(a::text));

  if (vm::ArgGiven(a::input)) {
    platform::TextDialogRequest req;
    req.kind = platform::TextDialogKind::kInput;
    req.caption = caption;
    req.prompt = text;
    req.initial.assign(vm::ArgText(a::input_text), vm::ArgTextLength(a::input_text));
    int64_t limit = vm::ArgInt(a::max_length, 0);
    // 5000 becomes 4095; zero, a negative number or no argument becomes 0, which the cut below
    // takes as 4095.
    req.max_length = limit > 0 ? static_cast<int>(std::min<int64_t>(limit, 4095)) : 0;
    std::string result;
    int rc = platform::Get().TextDialog(req, &result);
    if (rc < 0) return -1;
    if (rc == 0) result = req.initial;  // the input box has no Cancel
    // Also bounds the initial text, which the line above may have put back at full length.
    result = CutAtCharacter(result, req.max_length > 0 ? static_cast<size_t>(req.max_length) : 4095);
    if (vm::ArgGiven(a::answer) && StoreNumber(vm::ArgRef(a::answer), 1) != 0) return -1;
    if (vm::ArgGiven(a::input_var) && StoreText(vm::ArgRef(a::input_var), result) != 0) return -1;
    return 0;
  }

  platform::MessageDialogRequest req;
  req.caption = caption;
  req.text = text;
  if (vm::ArgGiven(a::ok_cancel)) req.buttons = platform::MessageButtons::kOkCancel;
  // The tests run in order and the last one given wins, so ok_cancel together with yes_no shows
  // Yes and No.
  if (vm::ArgGiven(a::yes_no)) req.buttons = platform::MessageButtons::kYesNo;
  if (vm::ArgGiven(a::yes_no_cancel)) req.buttons = platform::MessageButtons::kYesNoCancel;
  int64_t def = vm::ArgInt(a::default_button, 1);
  // Scripts count buttons from 1, the request from 0; anything but 2 or 3 selects the first.
  req.default_button = def == 2 ? 1 : def == 3 ? 2 : 0;
  switch (vm::ArgInt(a::icon, 0)) {
    case 1: req.icon = platform::MessageIcon::kInformation; break;
    case 2: req.icon = platform::MessageIcon::kQuestion; break;
    case 3: req.icon = platform::MessageIcon::kExclamation; break;
    case 4: req.icon = platform::MessageIcon::kStop; break;
    default: req.icon = platform::MessageIcon::kNone; break;
  }
  platform::MessageAnswer answer = platform::Get().MessageDialog(req);
  if (answer == platform::MessageAnswer::kFailed) return -1;
  if (!vm::ArgGiven(a::answer)) return 0;
  bool ok_type = req.buttons == platform::MessageButtons::kOk || req.buttons == platform::MessageButtons::kOkCancel;
  int64_t value = 0;
  switch (answer) {
    case platform::MessageAnswer::kOk: value = 1; break;
    case platform::MessageAnswer::kYes: value = 1; break;
    case platform::MessageAnswer::kNo: value = 2; break;
    // Cancel is numbered by its place: 2 after OK, 3 after Yes and No.
    case platform::MessageAnswer::kCancel: value = ok_type ? 2 : 3; break;
    case platform::MessageAnswer::kFailed: break;
  }
  return StoreNumber(vm::ArgRef(a::answer), value) != 0 ? -1 : 0;
}

// ---- END and SWITCHES ----

int8_t Cmd_END() {
  if (vm::FetchCommandArgs(cmd::END) != 0) return -1;
  if (vm::ArgGiven(arg::END::restart) && SysHooks().set_restart_on_exit)
    SysHooks().set_restart_on_exit(static_cast<uint8_t>(vm::ArgInt(arg::END::restart)));
  // Only raises the flag and returns; the restart value has been handed over by then.
  StopRequested = 1;
  return 0;
}

int8_t Cmd_SWITCHES() {
  if (vm::FetchCommandArgs(cmd::SWITCHES) != 0) return -1;
  uint8_t* sw = EngineSwitches();
  // Parameter p sets switch p - 2, so 3 to 123 reach switches 1 to 121. Switches whose parameter
  // is not given keep their value.
  for (int p = 3; p <= 123; ++p)
    if (vm::ArgGiven(p)) sw[p - 2] = static_cast<uint8_t>(vm::ArgInt(p));
  return 0;
}

}  // namespace kavro::commands
