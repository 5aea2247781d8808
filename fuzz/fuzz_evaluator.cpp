// Random token streams through every evaluator family, in run-time and
// load-time mode, with and without reference capture, and through LET; and
// random argument records through ARRAY.
// Input: byte 0 picks the family, selector and modes; the rest is the stream
// (for LET, split in two at byte 1; for ARRAY, 3-byte parameter records).
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "common/engine_state.h"
#include "common/report.h"
#include "vm/command_contract.h"
#include "vm/evaluator.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

using namespace kavro::vm;

namespace {

void Quiet(int32_t, uint8_t, bool, va_list) {}
void QuietBox(const char*, const char*) {}

void MakeVariables() {
  VariableRecord* r = FindVariable(1000);  // int a[4]
  r->dim_count = 1;
  r->dims[0] = 4;
  CreateIntVariable(1000, 3);
  CreateDoubleVariable(1001, 2.5);
  CreateTextVariable(1002, "text", 4);
  r = FindVariable(1003);  // text t[2][3]
  r->dim_count = 2;
  r->dims[0] = 2;
  r->dims[1] = 3;
  CreateTextVariable(1003, "\x82\xa0", 2);
  CreateIntVariable(50, 0);
  CreateDoubleVariable(51, 0.0);
  CreateTextVariable(52, "", 0);
  CreateIntVariable(70, 0);
  r = FindVariable(1004);  // text list[3]
  r->dim_count = 1;
  r->dims[0] = 3;
  CreateTextVariable(1004, "\x83\x5c" "b", 3);
  r = FindVariable(1005);  // double list[2]
  r->dim_count = 1;
  r->dims[0] = 2;
  CreateDoubleVariable(1005, -1.5);
  CreateTextVariable(1006, "12.5", 4);
  CreateTextVariable(1007, "\xb6\xde" "abc", 5);
}

void Setup() {
  kavro::ReportHandlers h;
  h.report = Quiet;
  h.message_box = QuietBox;
  kavro::SetReportHandlers(h);
  CreateVariableTable(1100);
  MakeVariables();
}

// ARRAY on argument records made of 3-byte groups: parameter, value, and the
// variable (1000..1007) and element the parameter refers to.
void RunArray(const uint8_t* p, uint32_t n) {
  static CommandArgs args;
  static CompiledArg compiled[kMaxCommandArgs + 1];
  args = CommandArgs{};
  for (uint32_t k = 0; k + 3 <= n && args.count < kMaxCommandArgs; k += 3) {
    const int param = p[k] % 29;
    if (args.slot[param]) continue;
    const int i = ++args.count;
    args.slot[param] = static_cast<uint8_t>(i);
    compiled[i] = CompiledArg{};
    compiled[i].param = static_cast<uint8_t>(param);
    compiled[i].op = static_cast<uint8_t>(p[k + 2] >> 5);
    args.arg[i] = FetchedArg{};
    args.arg[i].src = &compiled[i];
    args.arg[i].value = static_cast<int8_t>(p[k + 1]);
    args.arg[i].ref.number = 1000 + (p[k + 2] & 7);
    args.arg[i].ref.element = (p[k + 2] >> 3) & 3;
  }
  ExecuteArray(args);
  MakeVariables();  // keep sizes small for the next input
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const uint8_t* expr = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  const uint8_t selector = control & 0x0F;  // includes selectors without an entry
  SetEvaluatorMode((control & 0x10) ? 0 : 1);
  CaptureRefMode = (control & 0x20) ? 1 : 0;
  EvaluationFailed = 0;
  char text[kStringBufferSize];
  switch (control >> 6) {
    case 0: EvaluateInt(selector, expr, length); break;
    case 1: EvaluateDouble(selector, expr, length); break;
    case 2: EvaluateText(selector, text, expr, length); break;
    case 3: {
      CaptureRefMode = 0;
      SetEvaluatorMode(1);
      if (control & 0x10) {
        RunArray(expr, length);
        break;
      }
      if (length < 1) break;
      const uint8_t* body = expr + 1;
      const uint32_t body_length = length - 1;
      const uint32_t cut = expr[0] % (body_length + 1);
      CompiledArg target, value;
      target.selector = 1;
      target.op = static_cast<uint8_t>(selector % 10);
      target.expr = body;
      target.length = cut;
      value.selector = static_cast<uint8_t>(1 + (control & 3));
      value.expr = body + cut;
      value.length = body_length - cut;
      ExecuteLet(target, value);
      break;
    }
  }
  CaptureRefMode = 0;
  SetEvaluatorMode(1);
  kavro::StopRequested = 0;
  return 0;
}
