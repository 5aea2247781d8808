// The command handler contract and the argument record every handler fills.
//
// A handler takes no arguments and returns an 8-bit result: 0 goes on with
// the next command in the same frame, any other value (handlers use -1) ends
// the running task's turn. When a handler runs, the task's command position
// already points at the next command. A failing handler reports its error
// (severity 1) and returns -1.
//
// FetchCommandArgs(code) fills CurrentArgs() for the command being executed:
// every compiled argument in order, evaluated by the kind of its parameter
// (number, string or raw) and checked against the parameter's range code.
// Handlers then read parameters by identifier through the accessors below.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kavro::vm {

using CommandHandler = int8_t (*)();

constexpr int kCommandTableSize = 121;  // codes 0..120; 0..116 are in use
constexpr int kParamIdCount = 124;      // parameter identifiers 0..123
constexpr int kMaxCommandArgs = 99;     // argument numbers 1..99
constexpr size_t kArgTextSize = 4096;   // text buffer of one argument

// Parameter kinds of the command definitions.
enum ParamKind : uint8_t { kKindNumber = 0, kKindString = 1, kKindRaw = 2 };

// Assignment operators carried by an argument.
enum AssignOp : uint8_t {
  kOpSet = 0, kOpAdd = 1, kOpSub = 2, kOpMul = 3, kOpDiv = 4,
  kOpMod = 5, kOpAnd = 6, kOpOr = 7, kOpXor = 8,  // LET only
};

// The variable element an evaluation referred to (copied from the evaluator's
// last variable reference after a number or string fetch).
struct ArgVarRef {
  int32_t number = 0;   // variable number
  int64_t element = 0;  // flat element index
  uint8_t kind = 0;     // 0 value, 1 "`", 2 "#"
  uint8_t whole = 0;    // the whole variable was named ("v" token)
};

// One compiled argument, decoded once when its script is loaded.
struct CompiledArg {
  uint8_t param = 0;       // parameter identifier (0..123)
  uint8_t selector = 0;    // evaluator selector
  uint8_t op = 0;          // AssignOp
  uint8_t kind = 0;        // ParamKind of (code, param), from the command definitions
  uint8_t range = 0;       // range code of (code, param)
  uint32_t length = 0;     // expression length in bytes (or a command index, see executor)
  uint32_t offset = 0;     // expression offset in the data section
  const uint8_t* expr = nullptr;  // data section + offset (valid when in bounds)
};

// One fetched argument.
struct FetchedArg {
  const CompiledArg* src = nullptr;  // the compiled argument it came from
  int64_t value = 0;                 // kind 0: the number
  char* text = nullptr;              // kind 1: NUL-terminated text (kArgTextSize bytes, kept)
  uint32_t text_length = 0;
  ArgVarRef ref;                     // variable reference left by the evaluator
};

struct CommandArgs {
  uint8_t slot[kParamIdCount] = {};          // parameter id -> argument number, 0 = not given
  int count = 0;                              // arguments of the command
  FetchedArg arg[kMaxCommandArgs + 1] = {};  // 1..99 used
};

// The argument record of the command being executed (main thread only).
extern CommandArgs g_command_args;  // use CurrentArgs()
inline CommandArgs& CurrentArgs() { return g_command_args; }

// Fills CurrentArgs() for the current command of the current task; `code` is
// its command code (names and range errors take the names from it). Returns 0,
// or -1 after a reported error (range error, failed evaluation, stop request).
int FetchCommandArgs(int code);

// Like FetchCommandArgs, but every string parameter is read with the plain
// string evaluator (the call command's label argument has its selector
// bytes overwritten by the loader).
int FetchGosubArgs(int code);

// ---- accessors a handler uses after the fetch ----
inline bool ArgGiven(int param) { return CurrentArgs().slot[param] != 0; }
inline const FetchedArg* Arg(int param) {
  const CommandArgs& a = CurrentArgs();
  return a.slot[param] ? &a.arg[a.slot[param]] : nullptr;
}
// Number value, or `fallback` when not given.
inline int64_t ArgInt(int param, int64_t fallback = 0) {
  const FetchedArg* a = Arg(param);
  return a ? a->value : fallback;
}
// Text value ("" when not given or not a string parameter).
inline const char* ArgText(int param) {
  const FetchedArg* a = Arg(param);
  return (a && a->text) ? a->text : "";
}
inline uint32_t ArgTextLength(int param) {
  const FetchedArg* a = Arg(param);
  return (a && a->text) ? a->text_length : 0;
}
// Raw expression of a parameter (kind 2, or any kind): bytes and length.
struct RawExpr { const uint8_t* bytes = nullptr; uint32_t length = 0; uint8_t selector = 0; };
inline RawExpr ArgRaw(int param) {
  const FetchedArg* a = Arg(param);
  if (!a || !a->src) return {};
  return {a->src->expr, a->src->length, a->src->selector};
}
inline ArgVarRef ArgRef(int param) {
  const FetchedArg* a = Arg(param);
  return a ? a->ref : ArgVarRef{};
}
inline uint8_t ArgOp(int param) {
  const FetchedArg* a = Arg(param);
  return (a && a->src) ? a->src->op : 0;
}

// Applies an assignment operator of TASK-style numeric parameters:
// set, add, subtract, multiply, divide (division by 0 keeps `current`).
int64_t ApplyAssignOp(uint8_t op, int64_t current, int64_t value);

// Checks `value` against range code `range` for parameter `param` of command
// `code`; reports the range error and returns -1 when it is outside.
int CheckRange(int code, int param, uint8_t range, int64_t value);

// The undefined-command handler: reports 900050 and ends the turn.
int8_t Cmd_UNDEFINED();

}  // namespace kavro::vm
