// Emitters of the evaluator's postfix token streams: an opcode byte, a 16-bit
// payload length, the payload.
#pragma once
#include <cstdint>
#include <string_view>

#include "common/bytes.h"

namespace kavro::kavroc {

void EmitToken(Bytes& out, char opcode, const uint8_t* payload = nullptr, uint16_t length = 0);
inline void EmitOp(Bytes& out, char opcode) { EmitToken(out, opcode); }
// Smallest of "B", "W", "I", "L" that holds v.
void EmitInt(Bytes& out, int64_t v);
void EmitDouble(Bytes& out, double v);
// A "M" literal of CP932 text: backslashes doubled (trail bytes left alone),
// delimited by a byte that the text does not hold as a single-byte character.
// Returns false when no delimiter is free.
bool EmitText(Bytes& out, std::string_view cp932);
// "H", "V" or "v" with a reference-kind byte (0 plain, '`' or '#' reference).
void EmitVariable(Bytes& out, char opcode, uint8_t kind, uint16_t number);

// Runs a stream of number literals and operators as the engine's evaluator
// does, in integer or double context, so that a constant the compiler
// computes is exactly the one the engine would. False when the stream holds
// anything else (texts, variables, conversions) or is not well formed.
bool EvaluateConstantCode(const Bytes& code, bool double_context, int64_t* int_value, double* double_value);

}  // namespace kavro::kavroc
