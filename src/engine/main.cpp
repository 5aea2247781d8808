// The kavro program: reads the command line, selects the platform backend,
// plugs the subsystems into the engine and runs it.
#include <cstdio>

#include "engine/engine.h"
#include "engine/wiring.h"
#include "platform/headless/headless.h"
#include "platform/platform.h"

// Maps the parse verdict to output and an exit status, then sets up in a fixed order: platform
// backend, audio options, subsystem hooks, engine. Help, version and the font list end before a
// backend is chosen, so they work without a display.
int main(int argc, char** argv) {
  using namespace kavro;
  engine::EngineOptions options;
  std::string error;
  switch (engine::ParseCommandLine(argc, argv, &options, &error)) {
    case engine::ParseResult::kHelp:
      std::fputs(engine::UsageText(), stdout);
      return 0;
    case engine::ParseResult::kVersion:
      std::fputs(engine::VersionText(), stdout);
      return 0;
    case engine::ParseResult::kError:
      std::fprintf(stderr, "kavro: %s\n", error.c_str());
      return 2;
    case engine::ParseResult::kRun:
      break;
  }
  if (options.list_fonts) return engine::ListFonts(options);
  if (options.headless) {
    platform::UseHeadless();
    // The script is loaded into the headless backend, so UseHeadless must come first.
    if (!options.input_script.empty() && platform::Headless()->LoadInputScript(options.input_script, &error) != 0) {
      std::fprintf(stderr, "kavro: --input %s: %s\n", options.input_script.c_str(), error.c_str());
      return 2;
    }
  } else if (!platform::UseSdl()) {
    std::fprintf(stderr, "kavro: no display (use --headless to run without one)\n");
    return 1;
  }
  platform::SetAudioOptions(options.audio_none, options.dump_audio);
  engine::WireSubsystems();
  bool started = false;
  // RunEngine also returns 0 when it ends before the main loop; started lets ExitStatus tell the
  // cases apart.
  int code = engine::RunEngine(options, &started);
  return engine::ExitStatus(code, started);
}
