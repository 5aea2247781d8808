// An input is a save image. Every DNO its table names (and DNO 1) is loaded
// from it as a save file and as a memory save into prepared targets (the
// record's own variable, whole variables of each type, an element, a layer);
// then a pending record is committed to it, which walks it for a rewrite or
// appends to it. Run with a low -malloc_limit_mb to catch lengths that are
// trusted before they are checked.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/save_data.h"
#include "commands/save_format.h"
#include "common/bytes.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "graphics/layers.h"
#include "platform/platform.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

namespace {

using namespace kavro;

void Quiet(int32_t, uint8_t, bool, va_list) {}
void QuietBox(const char*, const char*) {}

std::string g_folder;

void MakeVariable(uint32_t n, int type, std::vector<uint32_t> dims, int group) {
  vm::VariableRecord* r = vm::FindVariable(n);
  r->dim_count = static_cast<int8_t>(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) r->dims[i] = dims[i];
  r->group = static_cast<int8_t>(group);
  if (vm::CheckElementCount(n) != 0) return;
  if (type == 1) vm::CreateIntVariable(n, 3);
  if (type == 2) vm::CreateDoubleVariable(n, 0.5);
  if (type == 3) vm::CreateTextVariable(n, "t", 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::UseHeadless();
  SetReportHandlers(ReportHandlers{&Quiet, &QuietBox});
  char tmpl[] = "/tmp/kavro-fuzzsave-XXXXXX";
  g_folder = std::string(mkdtemp(tmpl)) + "/save/";
  std::string cp = g_folder;
  for (char& c : cp)
    if (c == '/') c = '\\';
  vm::SystemVars().save_folder = cp;
  vm::CreateVariableTable(1010);
  MakeVariable(1000, 1, {}, 1);
  MakeVariable(1001, 1, {4}, 1);
  MakeVariable(1002, 2, {}, 1);
  MakeVariable(1003, 3, {3}, 1);
  MakeVariable(1004, 1, {2, 2}, 2);
  MakeVariable(1005, 2, {2, 3}, 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace commands::save;
  std::filesystem::create_directories(g_folder);
  if (std::FILE* f = std::fopen((g_folder + "f.sd").c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  commands::ResetSaveData();
  commands::SetMemorySave(0, data, size);
  // A fresh layer tree per input, released at its end: nothing an input
  // does to the layers outlives it.
  gfx::CreateSizedLayer("W0", 8, 8, 0);
  gfx::CreateSizedLayer("W0/pic", 2, 2, 0);
  struct Target {
    int32_t var;
    bool whole;
    int64_t element;
    const char* layer;
  };
  const Target kTargets[] = {{-1, true, 0, nullptr},   {1001, true, 0, nullptr}, {1003, true, 0, nullptr},
                             {1005, true, 0, nullptr}, {1001, false, 2, nullptr}, {1003, false, 9, nullptr},
                             {-1, false, 0, "pic"}};
  for (int dno = 1; dno <= kSlotCount; ++dno) {
    if (dno != 1 && (size < kRecordsOffset || TableEntry(data, dno) == 0)) continue;
    for (const Target& t : kTargets) {
      for (int source = 0; source < 2; ++source) {
        StopRequested.store(0);
        commands::LoadSaveRecord(source == 0 ? "f" : nullptr, 0, dno, t.var, t.whole, t.element, t.layer);
        if (dno == kBundleDno) break;
      }
      if (dno == kBundleDno) break;
    }
  }
  // A commit walks the image (rewrite) or appends to it.
  const Bytes body = {0, 1, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
  commands::SetPendingRecord(1, body.data(), body.size());
  commands::SetPendingRecord(1022, body.data(), body.size());
  StopRequested.store(0);
  commands::CommitPendingToFile("f");
  commands::CommitPendingToMemory(1);
  StopRequested.store(0);
  gfx::ShutdownLayerTree();
  return 0;
}
