// Random token streams through every evaluator family, in run-time and
// load-time mode, with and without reference capture, and through LET.
// Input: byte 0 picks the family, selector and modes; the rest is the stream
// (for LET, split in two at byte 1).
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "common/engine_state.h"
#include "common/report.h"
#include "vm/evaluator.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

using namespace kavro::vm;

namespace {

void Quiet(int32_t, uint8_t, bool, va_list) {}
void QuietBox(const char*, const char*) {}

void Setup() {
  kavro::ReportHandlers h;
  h.report = Quiet;
  h.message_box = QuietBox;
  kavro::SetReportHandlers(h);
  CreateVariableTable(1100);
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
