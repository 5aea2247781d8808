// Engine configurations (kvbin\kvcfg.kbn) and headless input scripts of any
// shape: decoded or refused with the engine's error, never read past the end.
// The first input byte chooses the parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/report.h"
#include "engine/settings.h"
#include "platform/headless/headless.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = false;
  if (!quiet) {
    SetReportHandlers(ReportHandlers{[](int32_t, uint8_t, bool, va_list) {}, [](const char*, const char*) {}});
    quiet = true;
  }
  if (size == 0) return 0;
  if (data[0] & 1) {
    engine::EngineConfig config;
    int r = engine::DecodeEngineConfig(data + 1, size - 1, 1920, 1080, &config);
    if (r == 0 && (config.title.empty() || config.title.size() > 128 || config.width < 128)) __builtin_trap();
  } else {
    platform::HeadlessPlatform h;
    h.SetQuiet(true);
    std::string error;
    if (h.ParseInputScript(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &error) != 0 &&
        error.empty())
      __builtin_trap();
    for (uint64_t f = 0; f < 4; ++f) h.BeforeFrame(f * 1000);
    platform::Event e;
    while (h.PollEvent(e)) {
    }
  }
  return 0;
}
