#include "vm/error_messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/cp932.h"
#include "common/report.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "platform/platform.h"
#include "vm/error_dialog.h"
#include "vm/executor.h"

namespace kavro::vm {
namespace {

constexpr int kMaxMessages = 256;
constexpr size_t kHeaderSize = 16;  // three unread words around the entry count
constexpr int kUnshownLogLimit = 100;

// ---- built-in texts (written here in UTF-8, handed out in CP932) ----

struct BuiltIn {
  int32_t number;
  const char* utf8;
};

const BuiltIn kBuiltIns[] = {
    {100000,
     "■ライセンスについて\n\n"
     "このソフトウェアは以下のライブラリを使用しています。\n\n"
     "Ogg Vorbis (libogg, libvorbis, libvorbisfile)\n"
     "Ogg および Vorbis は Xiph.Org Foundation の商標です。\n"
     "Copyright (c) Xiph.Org Foundation\n"
     "https://xiph.org/\n\n"
     "libpng\n"
     "Copyright (c) Glenn Randers-Pehrson, Cosmin Truta and the PNG Reference Library Authors\n"
     "http://www.libpng.org/pub/png/libpng.html\n\n"
     "zlib\n"
     "Copyright (c) Jean-loup Gailly and Mark Adler\n"
     "https://zlib.net/\n"},
    {100010, "メモリ不足です。"},
    {104010, "[%s]ファイルを\n読み込めませんでした。"},
    {104030, "メモリ不足のため[%s]ファイルを\n読み込めませんでした。"},
    {104060, "[%s]ファイルが\n存在しません。"},
    {104100, "パックファイル中に破損ファイルが見つかりました。\n\nPacFile = %s\nFile = %s"},
    {104110, "フォルダの数が多すぎます。"},
    {104111, "フォルダの階層が深すぎます。"},
    {104120, "パックファイル仕様が現在の仕様と一致しません。\n\n[%s]"},
    {104130, "パックファイルを同時に扱えるのは %d 個までです。"},
    {104140, "パックファイル内に含まれるファイルが、合計 %d 個を超えました。"},
    {104150, "パックファイル内のファイル\n[%s]が\n重複しています。"},
    {106010, "メモリ不足により\n[%s]ファイルを展開出来ませんでした。"},
    {900040, "[内部エラー]\n\nバッファ不足により\n[%s]ファイルを展開出来ませんでした。"},
    {901040, "[内部エラー]\n\nパックファイル[%s]が\nオープンできませんでした。"},
};
constexpr int kBuiltInCount = static_cast<int>(sizeof kBuiltIns / sizeof kBuiltIns[0]);
static_assert(kBuiltInCount == 15);

const char kInternalErrorUtf8[] =
    "[内部エラー]\n\nエラー文字列の指定ミスです。\nシステム開発者までお問い合わせください。";

// CP932 copies of the texts above, converted once.
struct Cp932Texts {
  std::string builtin[kBuiltInCount];
  std::string internal_error;
  std::string header_file, header_line, header_line_suffix, header_content;
  Cp932Texts() {
    for (int i = 0; i < kBuiltInCount; ++i) builtin[i] = Utf8ToCp932(kBuiltIns[i].utf8);
    internal_error = Utf8ToCp932(kInternalErrorUtf8);
    header_file = Utf8ToCp932("[対象ファイル]\n");
    header_line = Utf8ToCp932("\n\n[場所]\n");
    header_line_suffix = Utf8ToCp932(" 行目\n\n[内容]\n\n");
  }
};
const Cp932Texts& Texts() {
  static const Cp932Texts texts;
  return texts;
}

// ---- the message table ----

struct MessageTable {
  std::vector<char> image;  // the file image plus a terminator; kept for the run
  int32_t numbers[kMaxMessages] = {};
  const char* texts[kMaxMessages] = {};
  int count = 0;
};
MessageTable& Table() {
  static MessageTable table;
  return table;
}

void ClearTable() {
  MessageTable& t = Table();
  t.image.clear();
  t.count = 0;
  for (int i = 0; i < kMaxMessages; ++i) {
    t.numbers[i] = 0;
    t.texts[i] = "";
  }
}

// ---- report state ----

struct ReportState {
  char located[kErrorBufferSize] = {};  // location header + message text (a printf format)
  char message[kErrorBufferSize] = {};  // the formatted message the dialog shows
  char location_file[kErrorBufferSize] = {};
  bool has_location = false;
  int32_t location_line = 1;
  bool dialog_shown = false;
  int lines_logged = 0;  // report lines written to standard error and the log
  size_t header_chars = 0;  // length of the location header at the start of message
  ErrorLocationSource source = nullptr;
  ReportLineSink sink = nullptr;
};
ReportState& State() {
  static ReportState state;
  return state;
}

// The executor knows which command runs: its script's source file and line.
bool ExecutorLocation(char* file, size_t size, int32_t* line) {
  if (!ScriptExecuting()) return false;
  const char* name = CurrentScriptFileName();
  if (!name || !*name) return false;
  std::snprintf(file, size, "%s", name);
  *line = CurrentSourceLine();
  return true;
}

// Length of the longest prefix of s[0..n) that ends on a character boundary
// (a CP932 lead byte without its trail byte is dropped).
size_t CharBoundary(const char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    size_t step = IsCp932LeadByte(static_cast<uint8_t>(s[i])) ? 2 : 1;
    if (i + step > n) break;
    i += step;
  }
  return i;
}

// Appends text to out, keeping out below `limit` bytes and whole characters.
void AppendCut(std::string& out, std::string_view text, size_t limit) {
  if (out.size() >= limit) return;
  size_t room = limit - out.size();
  if (text.size() <= room) {
    out.append(text);
    return;
  }
  out.append(text.data(), CharBoundary(text.data(), room));
}

// Makes a message text safe to use as a printf format for the arguments
// its number is raised with (`args`: one kind per argument, 's' text, 'd'
// int, 'L' 64-bit). The texts come from a game file, so a damaged one must
// not make the formatter read arguments that were not passed or read them
// as the wrong type: from the first conversion that does not fit the next
// argument on, every conversion is written out literally ("%n", "%f", "%*d"
// and conversions beyond the arguments included). "%I64" (the Windows 64-bit
// length) is read as "ll"; a conversion cut off at the end is dropped.
std::string SafeFormat(std::string_view in, std::string_view args) {
  std::string out;
  size_t next_arg = 0;
  bool literal = false;  // a conversion did not fit: the rest is plain text
  size_t i = 0;
  // Byte by byte: the formatter knows no double-byte characters, and no
  // CP932 trail byte is '%', so a '%' after a lead byte is a conversion too.
  while (i < in.size()) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    std::string spec = "%";
    bool star = false;
    while (j < in.size() && std::strchr("-+ #0", in[j])) spec.push_back(in[j++]);
    while (j < in.size() && ((in[j] >= '0' && in[j] <= '9') || in[j] == '*' || in[j] == '.')) {
      star = star || in[j] == '*';
      spec.push_back(in[j++]);
    }
    std::string length;
    if (in.substr(j, 3) == "I64") {
      length = "ll";
      j += 3;
    } else {
      while (j < in.size() && std::strchr("hlLqjzt", in[j])) length.push_back(in[j++]);
    }
    if (j >= in.size()) break;  // cut-off conversion: dropped
    const char conv = in[j];
    const std::string_view written = in.substr(i, j + 1 - i);
    i = j + 1;
    if (conv == '%') {
      out += "%%";
      continue;
    }
    // The argument kind this conversion reads: 's', 'd', 'L', or none.
    char wants = 0;
    if (conv == 's' && length.empty()) wants = 's';
    else if (std::strchr("diouxXc", conv) && (length.empty() || length == "h" || length == "hh")) wants = 'd';
    else if (std::strchr("diouxX", conv) && (length == "l" || length == "ll" || length == "q" || length == "j")) wants = 'L';
    if (!literal && !star && wants && next_arg < args.size() && args[next_arg] == wants) {
      ++next_arg;
      out += spec;
      out += wants == 'L' ? std::string("ll") : length;
      out.push_back(conv);
      continue;
    }
    literal = true;
    for (char w : written) {
      out.push_back(w);
      if (w == '%') out.push_back('%');
    }
  }
  return out;
}

// A format cut at the buffer size may end inside a conversion ("%", "%-",
// "%ll"); that conversion is removed.
void DropCutConversion(std::string& f) {
  size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      ++i;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      i += 2;
      continue;
    }
    size_t j = i + 1;
    while (j < f.size() && std::strchr("-+ #0123456789.hl", f[j])) ++j;
    if (j >= f.size()) {
      f.resize(i);
      return;
    }
    i = j + 1;
  }
}

// A file name written into the located text must not act as a conversion.
std::string EscapePercent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '%') out.push_back('%');
  }
  return out;
}

// Builds the located text: the header when `located` and a script command
// runs, then the message text; sets the error location.
void ComposeLocated(int32_t number, bool located) {
  ReportState& st = State();
  st.has_location = false;
  st.header_chars = 0;
  st.location_file[0] = '\0';
  st.location_line = 1;
  const char* text = ErrorText(number);

  std::string located_text;
  char file[kErrorBufferSize];
  int32_t line = 1;
  ErrorLocationSource source = st.source ? st.source : ExecutorLocation;
  if (located && source(file, sizeof file, &line)) {
    file[sizeof file - 1] = '\0';
    const Cp932Texts& t = Texts();
    located_text = t.header_file + EscapePercent(file) + t.header_line + std::to_string(line) + t.header_line_suffix;
    st.header_chars = t.header_file.size() + std::strlen(file) + t.header_line.size() +
                      std::to_string(line).size() + t.header_line_suffix.size();
    std::snprintf(st.location_file, sizeof st.location_file, "%s", file);
    st.location_line = line;
    st.has_location = true;
  }
  const err::ErrorDef* def = err::FindError(number);
  located_text += SafeFormat(text, def ? def->args : std::string_view{});
  std::string cut;
  AppendCut(cut, located_text, kErrorBufferSize - 1);
  DropCutConversion(cut);
  std::memcpy(st.located, cut.c_str(), cut.size() + 1);
}

void FormatMessage(va_list args) {
  ReportState& st = State();
  int n = std::vsnprintf(st.message, sizeof st.message, st.located, args);
  if (n < 0) {
    st.message[0] = '\0';
    return;
  }
  size_t len = std::strlen(st.message);
  st.message[CharBoundary(st.message, len)] = '\0';
}

// One line per report, the first too, on standard error and in the debug
// log: "kavro: error 108180 (stop) at scene01.kvs:42: message", the message's
// own line breaks turned into spaces. Limited per run, so that an error
// repeated every frame does not flood either.
std::string ReportLine(int32_t number, uint8_t severity) {
  const ReportState& st = State();
  std::string line = "kavro: error " + std::to_string(number) + (severity ? " (stop)" : " (continue)");
  if (st.has_location) line += std::string(" at ") + st.location_file + ":" + std::to_string(st.location_line);
  line += ": ";
  const size_t len = std::strlen(st.message);
  const size_t from = st.header_chars <= len ? st.header_chars : len;
  bool space = false;
  for (size_t i = from; i < len; ++i) {
    char c = st.message[i];
    if (c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    if (space && line.back() != ' ' && line.back() != ':') line.push_back(' ');
    space = false;
    line.push_back(c);
    if (IsCp932LeadByte(static_cast<uint8_t>(c)) && i + 1 < len) line.push_back(st.message[++i]);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void Report(int32_t number, uint8_t severity, bool located, va_list args) {
  ComposeLocated(number, located);
  FormatMessage(args);
  ReportState& st = State();
  if (st.lines_logged < kUnshownLogLimit) {
    const std::string line = ReportLine(number, severity);
    if (st.sink) st.sink(line);
    else std::fprintf(stderr, "%s\n", Cp932ToUtf8(line).c_str());
    if (++st.lines_logged == kUnshownLogLimit) std::fprintf(stderr, "kavro: further errors not logged\n");
  }
  // Only the first error of a run is shown.
  if (st.dialog_shown) return;
  st.dialog_shown = true;
  ShowErrorDialog(st.message, st.has_location ? st.location_file : nullptr, st.location_line);
}

// The front door cut the text at its buffer size; a cut inside a double-byte
// character leaves a lone lead byte, which is dropped here.
void MessageBoxHandler(const char* caption, const char* text) {
  const std::string_view t = text ? text : "";
  platform::Get().MessageBox(caption ? caption : "", std::string(t.substr(0, CharBoundary(t.data(), t.size()))));
}

}  // namespace

int LoadErrorMessagesFromImage(const uint8_t* data, size_t size) {
  ClearTable();
  if (!data || size < kHeaderSize) return -1;
  MessageTable& t = Table();
  t.image.assign(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  t.image.push_back('\0');  // the last text ends inside the image even when its NUL is missing
  int32_t n = static_cast<int32_t>(ReadLE32(data + 8));
  if (n > kMaxMessages) n = kMaxMessages;
  size_t pos = kHeaderSize;
  int count = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (pos + 4 > size) break;  // truncated file: keep the complete entries
    t.numbers[count] = static_cast<int32_t>(ReadLE32(data + pos));
    pos += 4;
    const char* text = t.image.data() + pos;
    t.texts[count] = text;
    ++count;
    pos += std::strlen(text) + 1;
  }
  t.count = count;
  return 0;
}

int LoadErrorMessages() {
  uint8_t* data = nullptr;
  int32_t size = 0;
  // The lookup reports a missing file (104060), a read failure (104010) and
  // an unopenable pack (901040) itself, each with the file name.
  if (files::ReadGameFile("kvbin\\kve.kbn", &data, &size) != 0) return -1;
  int r = LoadErrorMessagesFromImage(data, static_cast<size_t>(size));
  std::free(data);
  // A file too short for its header would end the start-up without a word;
  // the read-failure text is built in, so it can still be shown.
  if (r != 0) ReportError(err::kErrFileReadFailed, 1, "kvbin\\kve.kbn");
  return r;
}

const char* InternalErrorText() { return Texts().internal_error.c_str(); }

const char* ErrorText(int32_t number) {
  for (int i = 0; i < kBuiltInCount; ++i)
    if (kBuiltIns[i].number == number) return Texts().builtin[i].c_str();
  const MessageTable& t = Table();
  for (int i = 0; i < t.count; ++i)
    if (t.numbers[i] == number) return t.texts[i];
  return InternalErrorText();
}

void InstallErrorReporter() {
  ReportHandlers handlers;
  handlers.report = Report;
  handlers.message_box = MessageBoxHandler;
  SetReportHandlers(handlers);
}

void ResetErrorState() {
  ClearTable();
  ReportState& st = State();
  ReportLineSink sink = st.sink;
  st = ReportState{};
  st.sink = sink;
}

void SetReportLineSink(ReportLineSink sink) { State().sink = sink; }

std::string LocationHeader(const char* file, int32_t line) {
  const Cp932Texts& t = Texts();
  return t.header_file + file + t.header_line + std::to_string(line) + t.header_line_suffix;
}

const char* ErrorLocationFile() {
  const ReportState& st = State();
  return st.has_location ? st.location_file : nullptr;
}

int32_t ErrorLocationLine() { return State().location_line; }

void SetErrorLocationSource(ErrorLocationSource source) { State().source = source; }

const char* LastErrorMessage() { return State().message; }

bool ErrorDialogWasShown() { return State().dialog_shown; }

}  // namespace kavro::vm
