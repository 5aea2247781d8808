// Feeds arbitrary bytes as compiled script 0 to the loader, and runs what
// loads for a few frames in the main task, with a command budget per run so
// that endless scripts end.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "commands/command_table.h"
#include "common/bytes.h"
#include "common/engine_state.h"
#include "common/hash.h"
#include "common/report.h"
#include "platform/platform.h"
#include "vm/engine_tables.h"
#include "vm/executor.h"
#include "vm/script_loader.h"
#include "vm/variables.h"

namespace {

using namespace kavro;

int g_budget = 0;

void Quiet(int32_t, uint8_t, bool, va_list) {}

void CountCommand() {
  if (--g_budget <= 0) StopRequested.store(1);
}

// Labels "SYSTEM_START" (script 0, command 0) and "L1".."L3" at commands 1..3.
Bytes LabelTable() {
  const char* names[] = {"SYSTEM_START", "L1", "L2", "L3"};
  std::vector<std::pair<uint32_t, int>> order;
  for (int i = 0; i < 4; ++i) order.push_back({MurmurHash2(names[i], std::strlen(names[i]), 0), i});
  std::sort(order.begin(), order.end());
  Bytes b(8, 0);
  AppendLE32(b, 4);
  for (int bucket = 0; bucket < 256; ++bucket) {
    uint32_t i = 0;
    while (i < order.size() && (order[i].first >> 24) < static_cast<uint32_t>(bucket)) ++i;
    AppendLE32(b, i);
  }
  for (auto [h, i] : order) {
    size_t len = std::strlen(names[i]);
    b.push_back(static_cast<uint8_t>(len));
    b.insert(b.end(), names[i], names[i] + len);
    AppendLE32(b, h);
    AppendLE32(b, static_cast<uint32_t>(i));
    AppendLE16(b, 0);
    b.push_back(0);
    b.push_back(0);
  }
  return b;
}

void Init() {
  platform::UseHeadless();
  SetReportHandlers(ReportHandlers{&Quiet, nullptr});
  commands::InstallCommandTable();
  vm::CreateVariableTable(1999);
  Bytes labels = LabelTable();
  vm::LoadLabelTableImage(labels.data(), labels.size());
  vm::Hooks().count_hot_corner = &CountCommand;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Init(), true);
  (void)ready;
  StopRequested.store(0);
  vm::CreateTaskTree();
  vm::CreateVariableTable(1999);  // variables made by the previous input go
  vm::Executor().debug_mode = 1;  // count commands against the budget
  vm::ResetLoadedScripts(1);
  if (vm::InstallScriptImage(0, std::vector<uint8_t>(data, data + size)) == 0) {
    vm::ScriptTask* main = vm::Executor().system_node->As<vm::ScriptTask>();
    if (vm::BindScript(main, 0) == 0) {
      g_budget = 20000;
      for (int frame = 0; frame < 4 && !StopRequested.load(); ++frame) vm::RunScriptPasses();
    }
  }
  StopRequested.store(0);
  return 0;
}
