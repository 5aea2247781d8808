// CSV_READ_TEXT, CSV_COUNT and TEXT_FILE_READ: a game file read whole, a line
// break appended, and the pure readers of text_files.h.
#include <cstdlib>
#include <cstring>

#include "command_ids.h"
#include "commands/command_results.h"
#include "commands/system_commands.h"
#include "commands/text_files.h"
#include "common/report.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "vm/command_contract.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

namespace kavro::commands {

namespace {

// The game file of parameter 0 with CR LF appended; false after a report.
bool ReadTextInput(int param, std::vector<uint8_t>* out) {
  uint8_t* data = nullptr;
  int32_t size = 0;
  std::string name = files::NormaliseGameFileName(std::string_view(vm::ArgText(param), vm::ArgTextLength(param)));
  if (files::ReadGameFile(name, &data, &size) != 0) return false;  // reported by the lookup
  out->assign(data, data + size);
  std::free(data);
  AppendLineBreak(*out);
  return true;
}

int64_t ElementCount(const vm::ArgVarRef& ref) {
  const vm::VariableRecord* r = vm::FindVariable(static_cast<uint32_t>(ref.number));
  return r ? r->element_count : 0;
}

// Stores spans into elements 0, 1, ... of a string array; the first element
// of a numeric array reports 101140.
int StoreSpans(const vm::ArgVarRef& ref, const std::vector<uint8_t>& bytes, const std::vector<TextSpan>& spans,
               const char* suffix) {
  auto number = static_cast<uint32_t>(ref.number);
  std::string text;
  for (size_t k = 0; k < spans.size(); ++k) {
    text.assign(reinterpret_cast<const char*>(bytes.data() + spans[k].offset), spans[k].length);
    text += suffix;
    if (StoreText(vm::ArgVarRef{static_cast<int32_t>(number), static_cast<int64_t>(k), 0, 0}, text) != 0) return -1;
  }
  return 0;
}

}  // namespace

int8_t Cmd_CSV_READ_TEXT() {
  namespace a = arg::CSV_READ_TEXT;
  if (vm::FetchCommandArgs(cmd::CSV_READ_TEXT) != 0) return -1;
  std::vector<uint8_t> bytes;
  if (!ReadTextInput(a::file, &bytes)) return -1;
  if (!vm::ArgGiven(a::var)) return 0;
  vm::ArgVarRef ref = vm::ArgRef(a::var);
  std::vector<TextSpan> fields;
  CsvSplit(bytes.data(), bytes.size(), static_cast<size_t>(ElementCount(ref)), &fields);
  return StoreSpans(ref, bytes, fields, "") != 0 ? -1 : 0;
}

int8_t Cmd_CSV_COUNT() {
  namespace a = arg::CSV_COUNT;
  if (vm::FetchCommandArgs(cmd::CSV_COUNT) != 0) return -1;
  std::vector<uint8_t> bytes;
  if (!ReadTextInput(a::file, &bytes)) return -1;
  int64_t count = CsvCount(bytes.data(), bytes.size());
  if (vm::ArgGiven(a::var) && StoreNumber(vm::ArgRef(a::var), count) != 0) return -1;
  return 0;
}

int8_t Cmd_TEXT_FILE_READ() {
  namespace a = arg::TEXT_FILE_READ;
  if (vm::FetchCommandArgs(cmd::TEXT_FILE_READ) != 0) return -1;
  if (vm::ArgGiven(a::file)) {
    std::vector<uint8_t> bytes;
    if (!ReadTextInput(a::file, &bytes)) return -1;
    vm::ArgVarRef ref = vm::ArgRef(a::var);
    int64_t count = vm::ArgGiven(a::var) ? ElementCount(ref) : 0;
    std::vector<TextSpan> lines;
    bool whole = TextLines(bytes.data(), bytes.size(), static_cast<size_t>(count), &lines);
    if (StoreSpans(ref, bytes, lines, "\r") != 0) return -1;
    if (whole) {
      // The two elements after the last line are emptied where they exist.
      for (int64_t k = static_cast<int64_t>(lines.size()); k < count && k < static_cast<int64_t>(lines.size()) + 2; ++k)
        if (StoreText(vm::ArgVarRef{ref.number, k, 0, 0}, "") != 0) return -1;
    }
  }
  if (vm::ArgGiven(a::clear_message) && vm::ArgInt(a::clear_message) == 1) {
    if (SysHooks().clear_message_buffer) SysHooks().clear_message_buffer();
    else vm::SystemVars().message_text.clear();
  }
  return 0;
}

}  // namespace kavro::commands
