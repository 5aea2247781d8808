// The command table: one handler per command code 0..120, and the handlers
// that belong to no other subsystem.
#pragma once
#include <cstdint>

#include "vm/command_contract.h"

namespace kavro::commands {

// Hands the table to the VM (vm::InstallCommandTable). Call once before
// vm::StartScriptVm; codes without a handler get the undefined-command handler.
void InstallCommandTable();
// The handler row of a code (nullptr: undefined command), for tests.
vm::CommandHandler CommandTableRow(int code);

int8_t Cmd_NOP();           // 0, 9, 51, 77, 80, 82, 83, 84: nothing, no fetch
int8_t Cmd_RESERVED();      // 15, 66..68, 76, 88, 99, 101: fetch and range checks only
int8_t Cmd_LABEL_EXISTS();  // 52
int8_t Cmd_SCRIPT_INFO();   // 94
int8_t Cmd_FRAME_RATE();    // 28

// Frame-rate settings written by FRAME_RATE; the engine's pacer reads them
// through this hook (unset: the values are kept here only).
struct FrameRateSettings {
  int32_t frame_rate = 60;
  int32_t frame_skip_enabled = 1;
  void (*changed)() = nullptr;  // called after FRAME_RATE stored new values
};
FrameRateSettings& FrameRate();

}  // namespace kavro::commands
