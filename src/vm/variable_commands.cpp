// INT_VAR, FLOAT_VAR, STRING_VAR and LET.
#include "vm/variable_commands.h"

#include <cstring>
#include <new>

#include "error_ids.h"
#include "common/report.h"
#include "vm/evaluator.h"
#include "vm/evaluator_internal.h"
#include "vm/executor.h"
#include "vm/script_loader.h"
#include "vm/variable_let_form.h"
#include "vm/variables.h"

namespace kavro::vm {

namespace {

constexpr int32_t kErrWrongKind = err::kErrVariableTypeMismatch;
constexpr int32_t kErrBadCommand = err::kErrUnknownOpcode;
constexpr int32_t kErrNoVariable = err::kErrVariableMissing;

// Evaluation buffers kept for later calls (one command at a time).
char g_value_text[kStringBufferSize];
// Separate from g_value_text because an append needs the evaluated value and the joined result at
// the same time.
char g_join_text[kStringBufferSize];

inline const uint8_t* Bytes(const CompiledArg& a) { return a.expr; }
// A record without an expression counts as empty, whatever its length field says.
inline uint32_t Length(const CompiledArg& a) { return a.expr ? a.length : 0; }

}  // namespace

// Evaluates the name to get the variable number and sizes, stores the shape in the record, then
// evaluates the value and creates the variable from it. The Create functions receive no sizes, so
// the shape has to be in the record before they are called.
int DefineVariable(int8_t type, const CompiledArg& name, const CompiledArg& value) {
  // The target names the variable and writes its dimension sizes as indices.
  CaptureRefMode = 1;
  kIntEvaluators[1](Bytes(name), Length(name));
  // Reset before the failure check, so that an early return cannot leave the capture mode on for
  // later evaluations.
  CaptureRefMode = 0;
  if (LastEvaluationFailed()) return -1;
  // The number and index count are taken out now because evaluating the value can overwrite
  // LastVariableRef.
  const uint32_t v = LastVariableRef.number;
  VariableRecord* r = FindVariable(v);
  if (!r) {
    ReportScriptError(kErrNoVariable, 1, static_cast<int>(v));
    return -1;
  }
  const int k = LastVariableRef.index_count;
  // Two indices 3 and 4 give dim_count 2 and dims 3, 4, with the remaining entries 0. A name
  // without indices gives dim_count 0.
  r->dim_count = static_cast<int8_t>(k);
  for (int d = 0; d < kMaxDimensions; ++d)
    r->dims[d] = d < k ? static_cast<uint32_t>(LastVariableRef.indices[d]) : 0;
  // Decoded LET forms keep element pointers and limits for one shape generation; a shape change
  // has to be announced so that they look them up again.
  NoteShapeChange();
  switch (type) {
    case kVarInt: {
      int64_t x = EvaluateInt(value.selector, Bytes(value), Length(value));
      if (LastEvaluationFailed()) return -1;
      return CreateIntVariable(v, x);
    }
    case kVarDouble: {
      double x = EvaluateDouble(value.selector, Bytes(value), Length(value));
      if (LastEvaluationFailed()) return -1;
      return CreateDoubleVariable(v, x);
    }
    case kVarText: {
      uint32_t n = EvaluatePlainText(g_value_text, Bytes(value), Length(value));
      if (LastEvaluationFailed()) return -1;
      return CreateTextVariable(v, g_value_text, n);
    }
    default:
      return -1;
  }
}

// The general path of LET, also used by decoded forms whenever a run does not fit them. The target
// is evaluated only for the reference it leaves in LastVariableRef; its value is dropped. The
// variable's type then decides in which context the value is evaluated.
int ExecuteLet(const CompiledArg& target, const CompiledArg& value) {
  EvaluateInt(target.selector, Bytes(target), Length(target));
  if (LastEvaluationFailed()) return -1;
  // Copied before the value is evaluated, since variables in the value replace LastVariableRef.
  const uint32_t v = LastVariableRef.number;
  const int64_t e = LastVariableRef.element;
  const bool whole = LastVariableRef.whole != 0;
  const uint8_t op = target.op;
  const VariableRecord* r = FindVariable(v);
  // An unknown variable gets kVarNone and so ends in one of the default branches, which report the
  // wrong kind.
  const int8_t type = r ? r->type : static_cast<int8_t>(kVarNone);

  if (v < kFirstScriptVariable) {
    if (whole) return 0;  // a whole system variable is not assignable
    switch (type) {
      case kVarInt: {
        int64_t x = EvaluateInt(value.selector, Bytes(value), Length(value));
        if (LastEvaluationFailed()) return -1;
        // For system variables the setter's result becomes the result of LET, while stores into
        // script elements below return 0.
        return AssignSystemValueInt(v, e, op, x);
      }
      case kVarDouble: {
        double x = EvaluateDouble(value.selector, Bytes(value), Length(value));
        if (LastEvaluationFailed()) return -1;
        return AssignSystemValueDouble(v, e, op, x);
      }
      case kVarText: {
        uint32_t n = EvaluateText(value.selector, g_value_text, Bytes(value), Length(value));
        if (LastEvaluationFailed()) return -1;
        return AssignSystemValueText(v, e, g_value_text, n);
      }
      default:
        ReportScriptError(kErrWrongKind, 1);
        return -1;
    }
  }

  if (whole) {  // re-create the whole variable with the value; op is ignored
    switch (type) {
      case kVarInt: {
        int64_t x = EvaluateInt(value.selector, Bytes(value), Length(value));
        if (LastEvaluationFailed()) return -1;
        return CreateIntVariable(v, x);
      }
      case kVarDouble: {
        double x = EvaluateDouble(value.selector, Bytes(value), Length(value));
        if (LastEvaluationFailed()) return -1;
        return CreateDoubleVariable(v, x);
      }
      case kVarText: {
        uint32_t n = EvaluateText(value.selector, g_value_text, Bytes(value), Length(value));
        if (LastEvaluationFailed()) return -1;
        return CreateTextVariable(v, g_value_text, n);
      }
      default:
        ReportScriptError(kErrWrongKind, 1);
        return -1;
    }
  }

  switch (type) {
    case kVarInt: {
      int64_t x = EvaluateInt(value.selector, Bytes(value), Length(value));
      if (LastEvaluationFailed()) return -1;
      CompoundAssignInt(op, v, e, x);
      return 0;
    }
    case kVarDouble: {
      // Always double context, whatever the value's own selector asks for.
      double x = EvaluateDouble(static_cast<uint8_t>(value.selector + 5), Bytes(value), Length(value));
      if (LastEvaluationFailed()) return -1;
      CompoundAssignDouble(op, v, e, x);
      return 0;
    }
    case kVarText: {
      if (op == 0) {
        uint32_t n = EvaluateText(value.selector, g_value_text, Bytes(value), Length(value));
        if (LastEvaluationFailed()) return -1;
        StoreTextBytes(v, e, g_value_text, n);
        return 0;
      }
      if (op == 1) {  // append while the joined text stays below the expression limit
        const char* cur = ReadTextElement(v, e);
        // Leaves before the value is evaluated, so errors in the value are not reported in this
        // case.
        if (!cur) return 0;
        const size_t cur_len = TextElementLength(v, e);
        uint32_t n = EvaluateText(value.selector, g_value_text, Bytes(value), Length(value));
        if (LastEvaluationFailed()) return -1;
        // A joined text that is too long leaves the element as it was and the script goes on
        // without a report. The longest result stored has kStringBufferSize - 1 bytes.
        if (cur_len + n >= static_cast<size_t>(kStringBufferSize)) return 0;
        std::memcpy(g_join_text, cur, cur_len);
        std::memcpy(g_join_text + cur_len, g_value_text, n);
        // The joined text is built in its own buffer, so the store does not read from the element
        // it is replacing.
        StoreTextBytes(v, e, g_join_text, cur_len + n);
        return 0;
      }
      ReportScriptError(kErrWrongKind, 1);
      return -1;
    }
    default:
      ReportScriptError(kErrWrongKind, 1);
      return -1;
  }
}

// ---- Handlers ---------------------------------------------------------------------

namespace {

// Shared body of the three definition handlers; code is the command's own number, used to fetch
// its arguments. The name is argument 1 and the value argument 2, and both need a source record
// because DefineVariable works on the undecoded expressions.
int8_t DefinitionCommand(int code, int8_t type) {
  if (FetchCommandArgs(code) != 0) return -1;
  const CommandArgs& a = CurrentArgs();
  if (a.count < 2 || !a.arg[1].src || !a.arg[2].src) {
    ReportScriptError(kErrBadCommand, 1, 0);
    return -1;
  }
  return DefineVariable(type, *a.arg[1].src, *a.arg[2].src) == 0 ? 0 : -1;
}

}  // namespace

int8_t Cmd_FLOAT_VAR() { return DefinitionCommand(25, kVarDouble); }
int8_t Cmd_INT_VAR() { return DefinitionCommand(50, kVarInt); }
int8_t Cmd_STRING_VAR() { return DefinitionCommand(92, kVarText); }

namespace {

// LET's first run of a command (and anything irregular): checks the records,
// stores the decoded form in the command's slot and runs it.
[[gnu::noinline]] int8_t FirstLet() {
  const ScriptTask* task = CurrentTask();
  const LoadedScript* s = task ? task->bound : nullptr;
  const int32_t index = CurrentCommandIndex();
  if (!s || index < 0 || static_cast<size_t>(index) >= s->commands.size()) return -1;
  const CompiledCommand& c = s->commands[static_cast<size_t>(index)];
  // The second record, first_arg + 1, must exist too. Widening to size_t before the addition keeps
  // it from wrapping in a narrower type.
  if (c.arg_count < 2 || static_cast<size_t>(c.first_arg) + 1 >= s->args.size()) {
    ReportScriptError(kErrBadCommand, 1, 0);
    return -1;
  }
  // CommandCache is asked for a slot only while the command has no form, and gets ReleaseLetForm
  // as the function that frees what is stored there. ExecuteLetCached copes with a null slot by
  // taking the general path.
  void** cache = c.cache ? const_cast<void**>(&c.cache) : CommandCache(ReleaseLetForm);
  return ExecuteLetCached(s->args[c.first_arg], s->args[c.first_arg + 1], cache) == 0 ? 0 : -1;
}

}  // namespace

// LET takes its two argument records straight from the current command. A
// command that has run once holds its decoded form (its records were checked
// then and do not change), which runs without further lookups.
int8_t Cmd_LET() {
  const ScriptTask* task = CurrentTask();
  if (task && task->bound) {
    const LoadedScript* s = task->bound;
    const int32_t index = CurrentCommandIndex();
    // A bound script is a complete one: command_count commands.
    if (static_cast<uint32_t>(index) < static_cast<uint32_t>(s->command_count)) {
      const CompiledCommand& c = s->commands[static_cast<size_t>(index)];
      // The form already points to this command's argument records from its first run, so nothing
      // has to be passed along.
      if (const void* form = c.cache) return RunLetForm(form);
    }
  }
  return FirstLet();
}

}  // namespace kavro::vm
