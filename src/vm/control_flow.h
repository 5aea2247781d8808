// Control-flow command handlers: jumps, subroutine calls, conditional
// blocks, counted loops, waits and the task commands.
#pragma once
#include <cstdint>

namespace kavro::vm {

int8_t Cmd_GOTO();          // 42
int8_t Cmd_GOSUB();         // 43
int8_t Cmd_RETURN();        // 79
int8_t Cmd_BLOCK_BEGIN();   // 44
int8_t Cmd_BLOCK_CHECK();   // 11
int8_t Cmd_BLOCK_EXIT();    // 45
int8_t Cmd_BLOCK_LEAVE();   // 46
int8_t Cmd_BLOCK_REPEAT();  // 47
int8_t Cmd_BLOCK_END();     // 48
int8_t Cmd_LOOP_BEGIN();    // 55
int8_t Cmd_LOOP_LEAVE();    // 56
int8_t Cmd_LOOP_NEXT();     // 57
int8_t Cmd_LOOP_END();      // 58
int8_t Cmd_WAIT();          // 104
int8_t Cmd_TASK();          // 95
int8_t Cmd_TASK_END();      // 96
int8_t Cmd_TASK_INFO();     // 97

// The three counts of a value-count word: integers, doubles, texts.
struct ValueCounts { int ints, doubles, texts; };
constexpr ValueCounts DecodeValueCounts(uint16_t w) {
  return {(w >> 3) & 31, (w & 7) * 4 + ((w >> 14) & 3), (w >> 9) & 31};
}

}  // namespace kavro::vm
