// Decoded LET forms: the head that the LET handler calls through, so that a
// decoded assignment costs one indirect call and no token parsing.
#pragma once
#include "vm/command_contract.h"
#include "vm/evaluator.h"
#include "vm/variable_commands.h"

namespace kavro::vm {

struct LetFormHead;
// Runs one decoded assignment; 0, or -1 after a report (as ExecuteLet).
using LetKernel = int8_t (*)(const LetFormHead* form, const CompiledArg& target, const CompiledArg& value);
struct LetFormHead {
  LetKernel run;
};

// ExecuteLet with the handler's result (0, or -1 after a report).
int8_t RunLetGeneral(const CompiledArg& target, const CompiledArg& value);

// Runs a form stored by ExecuteLetCached in a command's slot. The decoded
// kernels assume run-time evaluation without reference capture; any other
// evaluator state takes the general path.
inline int8_t RunLetForm(const void* form, const CompiledArg& target, const CompiledArg& value) {
  if (__builtin_expect(EvaluatorMode() != 1 || CaptureRefMode, 0)) return RunLetGeneral(target, value);
  const LetFormHead* f = static_cast<const LetFormHead*>(form);
  return f->run(f, target, value);
}

}  // namespace kavro::vm
