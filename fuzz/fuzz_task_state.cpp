// An input is a task state text. A game of two scripts compiled at start
// gives the script list and the command counts the restore checks against.
// A text that restores must give a state text that restores to itself.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/engine_state.h"
#include "common/report.h"
#include "files/game_files.h"
#include "kavroc.h"
#include "platform/platform.h"
#include "vm/executor.h"
#include "vm/task_state.h"

namespace {

using namespace kavro;

void Quiet(int32_t, uint8_t, bool, va_list) {}
void QuietBox(const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::UseHeadless();
  SetReportHandlers(ReportHandlers{&Quiet, &QuietBox});
  char tmpl[] = "/tmp/kavro-fuzztask-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  kavroc::CompileResult r = kavroc::CompileSources(
      {{"a.kvs", "*SYSTEM_START\nloop 3\n  if 1\n    gosub *b\n  endif\nendloop\nWAIT frames=1\ngoto *SYSTEM_START\n"},
       {"b.kvs", "*b\nloop 2\nendloop\nreturn 1, 2.0, 'x'\n"}},
      "", {});
  if (!r.ok) std::abort();
  std::string error;
  if (kavroc::WriteKvbin(dir, r.files, &error) != 0) std::abort();
  files::StartGameFiles(dir);
  if (vm::StartScriptVm(r.script_key) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as a text argument
  vm::ScriptTask task;
  if (vm::RestoreTaskState(&task, text.c_str()) == 0) {
    std::string out;
    if (!vm::TaskStateText(&task, &out)) return 0;
    vm::ScriptTask again;
    if (vm::RestoreTaskState(&again, out.c_str()) != 0) std::abort();
    std::string out2;
    vm::TaskStateText(&again, &out2);
    if (out2 != out) std::abort();
  }
  StopRequested.store(0);
  return 0;
}
