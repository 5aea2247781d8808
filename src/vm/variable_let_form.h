// Decoded LET forms: the head that the LET handler calls through, so that a
// decoded assignment costs one indirect call and no token parsing.
#pragma once
#include "vm/command_contract.h"
#include "vm/evaluator.h"
#include "vm/variable_commands.h"

namespace kavro::vm {

struct LetFormHead;
// Runs one decoded assignment; 0, or -1 after a report (as ExecuteLet).
using LetKernel = int8_t (*)(const LetFormHead* form);
struct LetFormHead {
  LetKernel run;
  // The command's two argument records (for the general path); set by
  // ExecuteLetCached, which stores the form.
  const CompiledArg* target = nullptr;
  const CompiledArg* value = nullptr;
};

// ExecuteLet with the handler's result (0, or -1 after a report).
int8_t RunLetGeneral(const CompiledArg& target, const CompiledArg& value);

// Runs a form stored by ExecuteLetCached in a command's slot. The decoded
// kernels assume run-time evaluation without reference capture; any other
// evaluator state takes the general path.
inline int8_t RunLetForm(const void* form) {
  const LetFormHead* f = static_cast<const LetFormHead*>(form);
  if (__builtin_expect(EvaluatorMode() != 1 || CaptureRefMode, 0)) return RunLetGeneral(*f->target, *f->value);
  return f->run(f);
}

}  // namespace kavro::vm
