// Message files (kvbin\kve.kbn) of any shape: loaded into the table, every
// entry's text looked up and composed into a report with the location
// header, through the same formatting the error dialog shows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/report.h"
#include "vm/error_messages.h"

using namespace kavro::vm;

namespace {

bool FuzzLocation(char* file, size_t size, int32_t* line) {
  std::snprintf(file, size, "%s", "scenario\\%s%n.txt");
  *line = 12;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = false;
  if (!installed) {
    InstallErrorReporter();
    installed = true;
  }
  ResetErrorState();
  SetErrorLocationSource(FuzzLocation);
  if (LoadErrorMessagesFromImage(data, size) != 0) return 0;
  // Report the first few numbers of the file. Every argument is a valid text:
  // the conversions a text may keep read at most one pointer-sized argument
  // each, of the kinds its number is raised with.
  const char* s = "arg";
  size_t pos = 16;
  for (int i = 0; i < 4 && pos + 4 <= size; ++i) {
    const int32_t number = static_cast<int32_t>(kavro::ReadLE32(data + pos));
    pos += 4;
    const void* nul = std::memchr(data + pos, 0, size - pos);
    pos = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) + 1 : size;
    if (!ErrorText(number)) __builtin_trap();
    kavro::ReportScriptError(number, 0, s, s, s, s, s, s, s, s, s, s);
    if (std::strlen(LastErrorMessage()) >= kErrorBufferSize) __builtin_trap();
  }
  return 0;
}
