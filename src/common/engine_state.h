// Process-wide engine state shared by every subsystem.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace kavro {

// Non-zero ends the engine at the next frame step. Written by error reports
// (their severity), the sound thread, the close path, the emergency exit and
// the end command; read by the frame loop.
extern std::atomic<uint8_t> StopRequested;

// The engine's one critical section: sound queue and states, the suspension
// flag and timers, the dropped-file list, the debug log. Recursive, as the
// original critical section was.
std::recursive_mutex& EngineLock();

// The 128 engine switches that scripts set with SWITCHES (entries 1 to 121).
// One-time initialisation sets every entry to 1. Entry 1 is the strict-
// argument switch of the layer commands; the others are only stored.
constexpr int kEngineSwitchCount = 128;
constexpr int kSwitchStrictLayerArgs = 1;
uint8_t* EngineSwitches();  // kEngineSwitchCount bytes

}  // namespace kavro
