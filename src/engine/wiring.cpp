#include "engine/wiring.h"

#include "engine/engine.h"

namespace kavro::engine {

void WireSubsystems() {}

int ExitStatus(int quit_code, bool started) {
  const EngineState& s = State();
  if (s.start_failed) return 1;
  if (started && s.stopped_by_error) return 3;
  return quit_code;
}

}  // namespace kavro::engine
