// The Windows command-line splitting of FILE's program parameters, and the
// source-line tokeniser of DEVELOP 22, on any text: no crash, and the
// splitting never makes text out of nothing (each argument is no longer than
// the line).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/disk_paths.h"
#include "commands/system_commands.h"

using namespace kavro::commands;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const std::string& a : SplitCommandLine(line)) total += a.size();
  if (total > line.size()) std::abort();
  int64_t state = size ? data[0] & 1 : 0;
  bool written = false;
  std::vector<TokenWrite> writes;
  int64_t count = TokenizeScriptLine(line.substr(0, 1023), &state, &written, &writes);
  if (count < 0 || count > static_cast<int64_t>(line.size()) + 1) std::abort();
  return 0;
}
