// Fixtures for the error, system-variable and calculation tests: a platform
// that records dialogs, a kve.kbn builder, token streams, and a runner that
// executes one command handler on an in-memory script.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/cp932.h"
#include "platform/platform.h"
#include "vm/command_contract.h"
#include "vm/evaluator.h"
#include "vm/executor.h"
#include "vm/script_loader.h"
#include "vm/variables.h"

namespace kavro::vm::testing {

// Records every dialog and message box; answers the error dialog with Exit.
class RecordingPlatform : public platform::Platform {
 public:
  // ErrorDialog and MessageBox append in call order, so a test can check both how many were shown
  // and which came first.
  std::vector<platform::ErrorDialogRequest> dialogs;
  std::vector<std::pair<std::string, std::string>> boxes;
  bool cursor_shown = false;
  // The clock stands still until a test sets this field, because TicksMs only returns it.
  uint32_t ticks = 0;

  const char* Name() const override { return "recording"; }
  platform::DisplayInfo display;
  uint32_t TicksMs() override { return ticks; }
  platform::DisplayInfo Display() override { return display; }
  void MessageBox(const std::string& caption, const std::string& text) override { boxes.emplace_back(caption, text); }
  // The request is copied before the fixed answer is returned, so nothing waits for a user and the
  // record outlives the caller's object.
  platform::DialogChoice ErrorDialog(const platform::ErrorDialogRequest& r) override {
    dialogs.push_back(r);
    return platform::DialogChoice::kExit;
  }
  void SetCursorVisible(bool visible) override { cursor_shown = visible; }
};

// kve.kbn: three unread words around the count, then number + NUL-terminated text.
inline Bytes MessageFile(const std::vector<std::pair<int32_t, std::string>>& entries, int32_t count_field) {
  // The count is a separate argument so that a test can make it disagree with the entries. One
  // entry {5, "ab"} gives 16 header bytes, 4 for the number and 3 for the text with its NUL, 23 in
  // all.
  Bytes b;
  AppendLE32(b, 0x4556454B);  // unread header words
  AppendLE32(b, 1);
  AppendLE32(b, static_cast<uint32_t>(count_field));
  AppendLE32(b, 0);
  for (const auto& [number, text] : entries) {
    AppendLE32(b, static_cast<uint32_t>(number));
    // The text is copied unchanged, so a NUL inside it would look like the end of the entry.
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
  }
  return b;
}
// The usual form, whose count matches the entries.
inline Bytes MessageFile(const std::vector<std::pair<int32_t, std::string>>& entries) {
  return MessageFile(entries, static_cast<int32_t>(entries.size()));
}

// ---- token streams (opcode, 16-bit payload length, payload) ----

inline Bytes Token(uint8_t op, const Bytes& payload) {
  // The length covers the payload only, not the three bytes before it. It is narrowed to 16 bits,
  // so a payload must stay below 65536 bytes.
  Bytes b{op};
  AppendLE16(b, static_cast<uint16_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
inline Bytes IntTok(int64_t v) {
  // Negative values go out as their two's complement bits, so -1 becomes eight 0xFF bytes; the
  // whole token is 11 bytes.
  Bytes p;
  AppendLE64(p, static_cast<uint64_t>(v));
  return Token(kTokLong, p);
}
inline Bytes FloatTok(double v) {
  Bytes p(8);
  // The bits are copied as they lie in memory, without the explicit little-endian step used for
  // integers.
  std::memcpy(p.data(), &v, 8);
  return Token(kTokFloat, p);
}
inline Bytes TextTok(const std::string& cp932) {
  // The quotes belong to the payload, so a two-byte text has payload length 4. A quote inside the
  // text is not escaped.
  Bytes p{'\''};
  p.insert(p.end(), cp932.begin(), cp932.end());
  p.push_back('\'');
  return Token(kTokString, p);
}
inline Bytes VarTok(uint16_t number) {
  Bytes p{kRefNone};
  AppendLE16(p, number);
  return Token(kTokVariable, p);
}
// variable[index]
inline Bytes ElementTok(uint16_t number, int64_t index) {
  // Three tokens in a row: the opening one names the variable, an integer token holds the index,
  // and the closing one has an empty payload. That makes 6 + 11 + 3 = 20 bytes.
  Bytes p{kRefNone};
  AppendLE16(p, number);
  Bytes b = Token(kTokArrayOpen, p);
  Bytes i = IntTok(index);
  b.insert(b.end(), i.begin(), i.end());
  Bytes c = Token(kTokArrayClose, {});
  b.insert(b.end(), c.begin(), c.end());
  return b;
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// ---- variables ----

inline void MakeArray(uint32_t number, uint32_t size) {
  // The variable number must exist in the table, since the record is used without a null check.
  // Only the shape is written here; the callers create the variable afterwards.
  VariableRecord* rec = FindVariable(number);
  rec->dim_count = 1;
  // All dimensions are cleared first so that a record shaped earlier keeps no old extents.
  for (uint32_t& d : rec->dims) d = 0;
  rec->dims[0] = size;
}
inline void MakeIntArray(uint32_t number, const std::vector<int64_t>& values) {
  // The shape comes before the create call, which takes no size itself, and the elements are
  // stored last because they need the created array.
  MakeArray(number, static_cast<uint32_t>(values.size()));
  CreateIntVariable(number, 0);
  for (size_t i = 0; i < values.size(); ++i) StoreIntElement(number, static_cast<int64_t>(i), values[i]);
}
inline void MakeDoubleArray(uint32_t number, const std::vector<double>& values) {
  MakeArray(number, static_cast<uint32_t>(values.size()));
  CreateDoubleVariable(number, 0.0);
  for (size_t i = 0; i < values.size(); ++i) StoreNumberElement(number, static_cast<int64_t>(i), values[i]);
}
inline void MakeTextArray(uint32_t number, const std::vector<std::string>& values) {
  MakeArray(number, static_cast<uint32_t>(values.size()));
  CreateTextVariable(number, "", 0);
  // The length is passed explicitly, so the store does not depend on a terminator in the value.
  for (size_t i = 0; i < values.size(); ++i)
    StoreTextBytes(number, static_cast<int64_t>(i), values[i].data(), values[i].size());
}

// ---- one command on an in-memory script ----

class CommandRunner {
 public:
  explicit CommandRunner(int code) : code_(code) {}
  // Source line of the command (for the location header).
  CommandRunner& Line(int32_t line) {
    line_ = line;
    return *this;
  }

  // Adds an argument: parameter id, kind, evaluator selector, expression.
  CommandRunner& Arg(int param, uint8_t kind, uint8_t selector, Bytes expr) {
    // Each expression has its own heap object. The argument below keeps a raw pointer into its
    // bytes, and growth of the list moves only the owning pointers, so earlier arguments stay
    // valid.
    exprs_.push_back(std::make_unique<Bytes>(std::move(expr)));
    CompiledArg a;
    a.param = static_cast<uint8_t>(param);
    a.kind = kind;
    a.selector = selector;
    a.length = static_cast<uint32_t>(exprs_.back()->size());
    a.expr = exprs_.back()->data();
    args_.push_back(a);
    return *this;
  }
  CommandRunner& Num(int param, Bytes expr) { return Arg(param, kKindNumber, 1, std::move(expr)); }
  CommandRunner& Flag(int param) { return Num(param, IntTok(1)); }
  CommandRunner& Text(int param, const std::string& cp932) { return Arg(param, kKindString, 3, TextTok(cp932)); }
  // For arguments whose evaluator selector matters to the test; Num and Text fix it at 1 and 3.
  CommandRunner& Raw(int param, uint8_t selector, Bytes expr) { return Arg(param, kKindRaw, selector, std::move(expr)); }

  // Runs handler as the current command of a task bound to the script.
  int8_t Run(CommandHandler handler) {
    // Script and task live on this stack frame, so the handler must not keep pointers to them
    // after it returns.
    LoadedScript script;
    script.number = 0;
    script.ok = true;
    script.command_count = 1;
    CompiledCommand cc;
    cc.code = static_cast<uint8_t>(code_);
    cc.arg_count = static_cast<uint8_t>(args_.size());
    // The script has a single command, so its arguments start at 0 and take up the whole list.
    cc.first_arg = 0;
    cc.line = line_;
    script.commands.push_back(cc);
    // The arguments are assigned rather than moved, so the runner keeps them; their expression
    // pointers still lead into exprs_, which must outlive the call.
    script.args = args_;
    script.handlers.push_back(handler);
    ScriptTask task;
    task.bound = &script;
    ExecutorState& ex = Executor();
    // The executor state is shared, so the previous task and command are saved and put back after
    // the call. Otherwise it would go on pointing at the local task.
    ScriptTask* saved_task = ex.task;
    int32_t saved_command = ex.command;
    ex.task = &task;
    ex.command = 0;
    // The handler is called directly, without the executor's loop, and its result is returned
    // unchanged.
    int8_t r = handler();
    ex.task = saved_task;
    ex.command = saved_command;
    return r;
  }

 private:
  int code_;
  int32_t line_ = 1;
  std::vector<std::unique_ptr<Bytes>> exprs_;
  std::vector<CompiledArg> args_;
};

}  // namespace kavro::vm::testing
