// Plugs the subsystems of the kavro program into the engine's hooks. Part of
// the program only (not of the engine library), so that the library and its
// tests build before the subsystems do.
#pragma once

#include "engine/engine.h"

namespace kavro::engine {

// Fills Hooks() with the subsystems' entry points.
void WireSubsystems();
// The process exit status for the result of RunEngine: 0 normal end (also
// the switches and a second instance that handed over), 1 start-up failed,
// 3 the run ended because of an error of severity 1.
int ExitStatus(int quit_code, bool started);
// --list-fonts: builds the font list (with --font-dir folders) and prints it; the exit status.
int ListFonts(const EngineOptions& options);

}  // namespace kavro::engine
