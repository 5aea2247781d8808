// The input table behind the script VM: the input hooks of the system
// variables, the INPUT_SWITCHES command and debug mode's hot-corner exit.
#pragma once
#include <cstdint>

namespace kavro::commands {

int8_t Cmd_INPUT_SWITCHES();  // 49

// Plugs the platform's input table into the system variables (hold
// counters, states, press counts).
void InstallInputHooks();
// Per executed command in debug mode: every 1024th looks at the pointer's
// desktop position; once all four screen corners were visited it asks
// whether to end, and Yes stops the engine.
void CountHotCorner();
// The frame's input update and what scripts read of it (cursor positions).
void UpdateInputForFrame();

}  // namespace kavro::commands
