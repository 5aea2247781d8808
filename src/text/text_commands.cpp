// The message buffer and the text commands: TEXT_STYLE (26), TEXT_INFO (27),
// TEXT_BREAK (81), TEXT_APPEND (108), TEXT_APPEND_VALUE (112).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "command_ids.h"
#include "common/cp932.h"
#include "common/report.h"
#include "error_ids.h"
#include "graphics/layer_commands.h"
#include "text/text_internal.h"
#include "vm/command_contract.h"
#include "vm/engine_tables.h"
#include "vm/evaluator.h"
#include "vm/executor.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

namespace kavro::text {

namespace {

// Holds the pending text and a copy of context 0's style; TEXT_STYLE keeps the copy up to date and
// TEXT_INFO answers from it.
MessageBuffer g_message;

constexpr size_t kValueTextLimit = 1024;       // TEXT_APPEND_VALUE: longest value text
constexpr size_t kValueTotalLimit = 8189;      // TEXT_APPEND_VALUE: longest message text

// Appends `length` bytes and one class character per character. The class
// string keeps its terminator: class characters that no longer fit (only
// after several breaks in one frame) are dropped.
int AppendText(const char* bytes, size_t length, size_t limit) {
  MessageBuffer& m = g_message;
  // Refuses the whole text rather than cutting it, before anything is changed. Both callers'
  // limits are below 8191, so the terminator fits.
  if (m.text_length + length > limit) {
    ReportScriptError(err::kErrMessageTextFull, 1);
    return -1;
  }
  std::memcpy(m.text + m.text_length, bytes, length);
  m.text_length += static_cast<uint32_t>(length);
  m.text[m.text_length] = '\0';
  std::string_view t(bytes, length);
  for (size_t i = 0; i < length;) {
    size_t n = Cp932CharLength(t, i);
    // The one-byte 'A' followed by 0x82 0xA0 adds "12": three bytes of text, two class characters.
    if (m.class_length + 1 < kMessageBufferSize) m.classes[m.class_length++] = n == 2 ? '2' : '1';
    i += n;
  }
  m.classes[m.class_length] = '\0';
  return 0;
}

void ReportRange(int code, int param, int64_t value, int lo, int hi) {
  ReportScriptError(err::kErrValueOutOfRange, 1, vm::CommandName(code), vm::ParamName(code, param),
                    static_cast<long long>(value), lo, hi);
}

// Applies a TEXT_STYLE operator: set stores; add limits at max; subtract,
// multiply, divide limit at 0 and max (division by 0 keeps the value).
int64_t Apply(uint8_t op, int64_t current, int64_t value, int64_t max) {
  switch (op) {
    case vm::kOpSet: return value;
    // Has no lower limit, so a negative addend can go below 0: size 20 plus -30 gives -10, which
    // TEXT_STYLE then rejects.
    case vm::kOpAdd: return std::min(current + value, max);
    case vm::kOpSub: return std::clamp(current - value, int64_t{0}, max);
    case vm::kOpMul: return std::clamp(current * value, int64_t{0}, max);
    case vm::kOpDiv: return value == 0 ? current : std::clamp(current / value, int64_t{0}, max);
    default: return value;
  }
}

// The argument's value with wrap-free arithmetic on the 32-bit range of the settings.
int64_t ParamValue(int param) {
  // The largest settings are colours, below 2^24 in magnitude, so with a 32-bit operand the
  // product in Apply stays within 2^55 and cannot overflow.
  return std::clamp<int64_t>(vm::ArgInt(param), INT32_MIN, INT32_MAX);
}

// Number 122 selects the text, any other number the classes. The view points into the live buffer,
// so it must be used before the next append or clear.
std::string_view ReadMessage(int32_t number) {
  return number == 122 ? std::string_view(g_message.text, g_message.text_length)
                       : std::string_view(g_message.classes, g_message.class_length);
}

// An assignment copies the text and sets the length to it.
void AssignMessage(int32_t number, std::string_view text) {
  // Leaves a place for the terminator. Up to 8191 bytes can be stored, above both append limits,
  // and appends are then refused until the text is shortened or cleared. The other string is not
  // touched, so assigning the text does not renew its classes.
  size_t n = std::min(text.size(), kMessageBufferSize - 1);
  char* dest = number == 122 ? g_message.text : g_message.classes;
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
  (number == 122 ? g_message.text_length : g_message.class_length) = static_cast<uint32_t>(n);
}

int LayerFilterText(gfx::LayerNode* dest, const char* text, int64_t pen_x, int64_t pen_y, int64_t edge,
                    int64_t context) {
  // A null layer is passed on instead of returning here, so DrawTextInto still checks the context
  // number. The text ends at its first null byte.
  return DrawTextInto(dest ? gfx::LayerOf(dest) : nullptr, text, text ? std::strlen(text) : 0, pen_x, pen_y, edge,
                      context);
}

void BreakCleared() {
  // Text appended without a TEXT_BREAK stays, since TEXT_BREAK is what sets the flag.
  if (g_message.text_present) ClearMessageBuffer();
}

}  // namespace

MessageBuffer& Message() { return g_message; }

void ClearMessageBuffer() {
  // The style copy in the same struct is left alone: the text goes, the colours and sizes remain.
  std::memset(g_message.text, 0, sizeof g_message.text);
  std::memset(g_message.classes, 0, sizeof g_message.classes);
  g_message.text_length = g_message.class_length = 0;
  g_message.text_present = 0;
}

void InstallTextHooks() {
  vm::MessageTextHooks h;
  h.read = ReadMessage;
  h.assign = AssignMessage;
  vm::SetMessageTextHooks(h);
  vm::Hooks().reset_message_text = BreakCleared;
  gfx::LayerHooks().draw_text = LayerFilterText;
}

int8_t Cmd_TEXT_STYLE() {
  namespace a = arg::TEXT_STYLE;
  constexpr int code = cmd::TEXT_STYLE;
  if (vm::FetchCommandArgs(code) != 0) return -1;
  int n = 0;
  if (vm::ArgGiven(a::context)) {
    int64_t v = vm::ArgInt(a::context);
    if (v < 0 || v >= kContextCount) {
      ReportRange(code, a::context, v, 0, kContextCount - 1);
      return -1;
    }
    n = static_cast<int>(v);
  }
  // Settings are written straight into the context as the arguments are read, so an error part-way
  // returns with the earlier ones kept.
  TextSettings& s = Context(n).s;
  const int64_t count = static_cast<int64_t>(FontList().size());
  if (vm::ArgGiven(a::font)) {
    int64_t v = vm::ArgInt(a::font);
    if (v < 1) {
      ReportScriptError(err::kErrValueBelowMinimum, 1, vm::CommandName(code), vm::ParamName(code, a::font),
                        static_cast<long long>(v), 1);
      return -1;
    }
    if (v > count) {
      ReportScriptError(err::kErrFontNumberTooLarge, 1, static_cast<long long>(v), static_cast<int>(count));
      return -1;
    }
    s.font = static_cast<int32_t>(v - 1);
  }
  if (vm::ArgGiven(a::font_name)) {
    std::string_view name(vm::ArgText(a::font_name), vm::ArgTextLength(a::font_name));
    const std::vector<FontEntry>& fonts = FontList();
    // Runs after the font number, so a name that is found wins when both are given. The comparison
    // is by exact bytes, the first match is taken, and an unknown name changes nothing.
    for (size_t i = 0; i < fonts.size(); ++i)
      if (fonts[i].name == name) {
        s.font = static_cast<int32_t>(i);
        break;
      }
  }
  if (vm::ArgGiven(a::smoothing)) s.smoothing = static_cast<uint8_t>(vm::ArgInt(a::smoothing));

  auto value = [](int param, int64_t current, int64_t max) {
    return Apply(vm::ArgOp(param), current, ParamValue(param), max);
  };
  if (vm::ArgGiven(a::colour_a)) s.colour_a = static_cast<int32_t>(value(a::colour_a, s.colour_a, 0xFFFFFF) & 0xFFFFFF);
  if (vm::ArgGiven(a::colour_b)) {
    int64_t v = value(a::colour_b, s.colour_b, 0xFFFFFF);
    // -1 means the same colour as A and must bypass the mask, which would turn it into 0xFFFFFF.
    s.colour_b = v == -1 ? -1 : static_cast<int32_t>(v & 0xFFFFFF);
  }
  if (vm::ArgGiven(a::gradient)) s.direction = static_cast<uint8_t>(value(a::gradient, s.direction, 8));
  // Values from 4 to 8 can be stored, but BuildGradient and StampCell treat them as 0.
  if (vm::ArgGiven(a::orientation)) s.orientation = static_cast<uint8_t>(value(a::orientation, s.orientation, 8));
  if (vm::ArgGiven(a::overlay)) s.overlay = static_cast<uint8_t>(value(a::overlay, s.overlay, 1));
  for (int param : {static_cast<int>(a::size), static_cast<int>(a::cell_height)}) {
    if (!vm::ArgGiven(param)) continue;
    int32_t& field = param == a::size ? s.size : s.cell_height;
    int64_t v = value(param, field, kMaxTextSize);
    // 0 is accepted here; RasterizeGlyph then draws nothing for a size of 0.
    if (v < 0 || v > kMaxTextSize) {  // not a bitmap of gigabytes
      ReportScriptError(err::kErrOutOfMemory, 1);
      return -1;
    }
    field = static_cast<int32_t>(v);
  }
  if (vm::ArgGiven(a::bold)) s.bold = static_cast<uint8_t>(value(a::bold, s.bold, 1));

  if (n == 0) {
    // Copies only the settings that were given. The buffer's colour B starts at -1 and context 0's
    // at 0xFFFFFF, so copying everything would change what TEXT_INFO reports for a colour that was
    // never set.
    MessageBuffer& m = g_message;
    if (vm::ArgGiven(a::smoothing)) m.smoothing = s.smoothing;
    if (vm::ArgGiven(a::colour_a)) m.colour_a = s.colour_a;
    if (vm::ArgGiven(a::colour_b)) m.colour_b = s.colour_b;
    if (vm::ArgGiven(a::gradient)) m.direction = s.direction;
    if (vm::ArgGiven(a::orientation)) m.orientation = s.orientation;
    if (vm::ArgGiven(a::overlay)) m.overlay = s.overlay;
    if (vm::ArgGiven(a::size)) m.size = s.size;
    if (vm::ArgGiven(a::cell_height)) m.cell_height = s.cell_height;
    if (vm::ArgGiven(a::bold)) m.bold = s.bold;
  }
  return 0;
}

int8_t Cmd_TEXT_INFO() {
  namespace a = arg::TEXT_INFO;
  constexpr int code = cmd::TEXT_INFO;
  if (vm::FetchCommandArgs(code) != 0) return -1;
  const vm::ArgVarRef out = vm::ArgRef(a::var);
  const uint32_t var = static_cast<uint32_t>(out.number);
  const MessageBuffer& m = g_message;
  auto store = [&](int64_t v) {
    vm::StoreIntElement(var, out.element, v);
    return int8_t{0};
  };
  auto is_one = [](int param) { return vm::ArgGiven(param) && vm::ArgInt(param) == 1; };

  // One value is stored per call: the first query given, in this order, wins and later ones are
  // ignored.
  if (vm::ArgGiven(a::smoothing)) return store(m.smoothing);
  if (vm::ArgGiven(a::colour_a)) return store(m.colour_a);
  if (vm::ArgGiven(a::colour_b)) return store(m.colour_b);
  if (vm::ArgGiven(a::gradient)) return store(m.direction);
  if (vm::ArgGiven(a::orientation)) return store(m.orientation);
  if (vm::ArgGiven(a::overlay)) return store(m.overlay);
  if (vm::ArgGiven(a::size)) return store(m.size);
  if (vm::ArgGiven(a::cell_height)) return store(m.cell_height);
  if (vm::ArgGiven(a::bold)) return store(m.bold);
  if (is_one(a::font_count)) return store(static_cast<int64_t>(FontList().size()));
  if (vm::ArgGiven(a::always_zero)) return store(0);
  // Measures only the first character of the text. With both queries given, the advance is stored.
  if (vm::ArgGiven(a::advance) || vm::ArgGiven(a::height)) {
    const bool advance = vm::ArgGiven(a::advance);
    const char* t = vm::ArgText(a::text);
    const uint32_t len = vm::ArgTextLength(a::text);
    if (len == 0) return store(0);
    const auto* p = reinterpret_cast<const uint8_t*>(t);
    uint16_t ch = (IsCp932LeadByte(p[0]) && len > 1) ? static_cast<uint16_t>(p[0] << 8 | p[1]) : p[0];
    TextContext& ctx = MeasureContext();
    // The message buffer keeps no font, so it comes from context 0. Calling RasterizeGlyph
    // directly avoids building a coverage cell, because only the metrics are needed; a failing
    // font gives 0.
    ctx.s.font = Context(0).s.font;
    ctx.s.size = m.size;
    ctx.s.cell_height = m.cell_height;
    ctx.s.bold = m.bold;
    ctx.s.smoothing = m.smoothing;
    GlyphMetrics g = RasterizeGlyph(ctx, ch);
    return store(advance ? g.advance : g.height);
  }
  const bool name = is_one(a::font_name), script = is_one(a::font_script);
  if (name || script) {
    const int64_t count = static_cast<int64_t>(FontList().size());
    // Without a number the current context's font is used, raised by 1 because scripts count from
    // 1. The default font -1 becomes 0 and is reported as below the minimum.
    int64_t number = vm::ArgGiven(a::font) ? vm::ArgInt(a::font) : CurrentContext().s.font + 1;
    if (number < 1) {
      ReportScriptError(err::kErrValueBelowMinimum, 1, vm::CommandName(code), vm::ParamName(code, a::font),
                        static_cast<long long>(number), 1);
      return -1;
    }
    if (number > count) {
      ReportScriptError(err::kErrFontNumberTooLarge, 1, static_cast<long long>(number), static_cast<int>(count));
      return -1;
    }
    const FontEntry& e = FontList()[static_cast<size_t>(number - 1)];
    if (name) {
      vm::StoreTextBytes(var, out.element, e.name.data(), e.name.size());
      return 0;
    }
    return store(e.script_flag);
  }
  return store(0);
}

int8_t Cmd_TEXT_BREAK() {
  namespace a = arg::TEXT_BREAK;
  if (vm::FetchCommandArgs(cmd::TEXT_BREAK) != 0) return -1;
  MessageBuffer& m = g_message;
  // Set even when the "E" finds no room, because BreakCleared goes by this flag.
  m.text_present = 1;
  if (m.class_length + 1 < kMessageBufferSize) {  // an "E" that does not fit is dropped
    m.classes[m.class_length++] = 'E';
    m.classes[m.class_length] = '\0';
  }
  if (vm::ScriptTask* task = vm::CurrentTask()) {
    task->text_break = 1;
    task->text_mark[0] = static_cast<int32_t>(vm::ArgInt(a::mark1));
    task->text_mark[1] = static_cast<int32_t>(vm::ArgInt(a::mark2));
  }
  // Success returns -1 just as a failed fetch does; what marks a break is text_break on the task.
  return -1;
}

int8_t Cmd_TEXT_APPEND() {
  if (vm::FetchCommandArgs(cmd::TEXT_APPEND) != 0) return -1;
  vm::RawExpr raw = vm::ArgRaw(arg::TEXT_APPEND::text);
  // The argument's raw bytes are themselves the text and are not evaluated, unlike in
  // TEXT_APPEND_VALUE.
  if (!raw.bytes || raw.length == 0) return 0;
  return AppendText(reinterpret_cast<const char*>(raw.bytes), raw.length, kMessageTextLimit) == 0 ? 0 : -1;
}

int8_t Cmd_TEXT_APPEND_VALUE() {
  if (vm::FetchCommandArgs(cmd::TEXT_APPEND_VALUE) != 0) return -1;
  vm::RawExpr raw = vm::ArgRaw(arg::TEXT_APPEND_VALUE::value);
  if (!raw.bytes) return 0;
  // Being static, the buffer is shared by successive calls; AppendText copies out of it before the
  // command returns.
  static char text[vm::kStringBufferSize + 64];
  size_t length = 0;
  // Selectors 3 and 4 give text, 1 an integer, and the rest a floating-point number with six
  // decimals, so 1.5 is appended as 1.500000.
  if (raw.selector == 3 || raw.selector == 4) {
    length = vm::EvaluateText(raw.selector, text, raw.bytes, raw.length);
  } else if (raw.selector == 1) {
    int64_t v = vm::EvaluateInt(raw.selector, raw.bytes, raw.length);
    length = static_cast<size_t>(std::snprintf(text, sizeof text, "%" PRId64, v));
  } else {
    double v = vm::EvaluateDouble(raw.selector, raw.bytes, raw.length);
    int n = std::snprintf(text, sizeof text, "%f", v);
    length = n < 0 ? 0 : static_cast<size_t>(n);  // beyond the buffer: too long below
  }
  // Checked before the result is used, so a failed evaluation appends nothing.
  if (vm::LastEvaluationFailed()) return -1;
  if (length > kValueTextLimit) {
    ReportScriptError(err::kErrValueTextTooLong, 1);
    return -1;
  }
  return AppendText(text, length, kValueTotalLimit) == 0 ? 0 : -1;
}

}  // namespace kavro::text
