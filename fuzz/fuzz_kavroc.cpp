// Feeds arbitrary bytes to the script compiler as a script source, and the
// part after a first NUL byte as game.cfg. The compiler must answer with a
// complete result or with diagnostics, never crash or overrun.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavroc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string script(all.substr(0, nul));
  std::string cfg(nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1));
  kavro::kavroc::CompileOptions options;
  options.script_key = 0x12345678u;
  kavro::kavroc::CompileResult result =
      kavro::kavroc::CompileSources({{"main.kvs", std::move(script)}}, cfg, options);
  // A successful compile always produces the engine files; a failed one names why.
  if (result.ok == result.files.empty()) __builtin_trap();
  if (!result.ok && result.errors.empty()) __builtin_trap();
  return 0;
}
