// Compiled-script loader: unscrambling, per-command tables, label
// pre-resolution of GOTO and GOSUB.
#include "vm/script_loader.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "command_ids.h"
#include "files/game_files.h"
#include "vm/control_flow.h"
#include "vm/engine_tables.h"
#include "vm/evaluator.h"
#include "vm/executor.h"
#include "vm/variables.h"

namespace kavro::vm {
namespace {

struct ScriptStore {
  std::vector<std::unique_ptr<LoadedScript>> scripts;  // by script number
};
ScriptStore& Store() {
  static ScriptStore s;
  return s;
}

void FileNameOf(int n, char* out, size_t size) { std::snprintf(out, size, "kvbin\\kvt%05d.kbn", n); }

void ReportDamaged(int n) {
  char name[32];
  FileNameOf(n, name, sizeof name);
  ReportError(kErrDamagedScript, 1, name);
}

void SilentReport(int32_t, uint8_t, bool, va_list) {}

// Evaluates a label argument with the plain string evaluator in load-time
// mode. Any failure (a variable token, an invalid stream) is not an error
// here: the label is then looked up when the command runs, so reports are
// swallowed and the stop flag is left as it was.
int ResolveConstantLabel(const CompiledArg& arg) {
  if (!arg.expr) return -1;
  static char text[kStringBufferSize];
  uint8_t stop = StopRequested.load();
  int32_t last = LastReportedError();
  ReportHandlers old = SetReportHandlers(ReportHandlers{&SilentReport, nullptr});
  EvaluationFailed = 0;
  text[0] = 0;
  uint32_t len = EvaluatePlainText(text, arg.expr, arg.length);
  bool failed = EvaluationFailed != 0 || LastEvaluationFailed() || LastReportedError() != last;
  SetReportHandlers(old);
  StopRequested.store(stop);
  if (last == 0 && LastReportedError() != 0) ClearLastReportedError();
  if (failed || len >= kStringBufferSize) return -1;
  return FindLabel(text, len);
}

}  // namespace

void ResetLoadedScripts(int script_count) {
  ScriptStore& s = Store();
  for (auto& p : s.scripts) {
    if (!p) continue;
    for (size_t i = 0; i < p->commands.size() && i < p->cache_release.size(); ++i)
      if (p->commands[i].cache && p->cache_release[i]) p->cache_release[i](p->commands[i].cache);
  }
  s.scripts.clear();
  s.scripts.resize(script_count > 0 ? script_count : 0);
}

const LoadedScript* GetLoadedScript(int n) {
  ScriptStore& s = Store();
  if (n < 0 || n >= static_cast<int>(s.scripts.size()) || !s.scripts[n] || !s.scripts[n]->ok) return nullptr;
  return s.scripts[n].get();
}

int DecodeScriptImage(int n, std::vector<uint8_t> image, uint32_t key, LoadedScript* out) {
  out->number = n;
  out->ok = false;
  out->image = std::move(image);
  std::vector<uint8_t>& img = out->image;
  if (img.size() < static_cast<size_t>(kScriptHeaderSize)) {
    ReportDamaged(n);
    return -1;
  }
  int32_t c = static_cast<int32_t>(ReadLE32(img.data() + 8));
  uint64_t sa = ReadLE32(img.data() + 12), sb = ReadLE32(img.data() + 16);
  uint64_t sd = ReadLE32(img.data() + 20), sl = ReadLE32(img.data() + 24);
  // Section sizes must agree with the command count and fit in the file.
  if (c < 0 || sa != 4ull * static_cast<uint64_t>(c) || sl != sa || sb % 12 != 0 ||
      kScriptHeaderSize + sa + sb + sd + sl > img.size()) {
    ReportDamaged(n);
    return -1;
  }
  uint8_t* cmd_sec = img.data() + kScriptHeaderSize;
  uint8_t* arg_sec = cmd_sec + sa;
  uint8_t* data_sec = arg_sec + sb;
  uint8_t* line_sec = data_sec + sd;
  const uint8_t k[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                        static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
  if (key != 0) {
    for (auto [p, size] : {std::pair{cmd_sec, sa}, {arg_sec, sb}, {data_sec, sd}, {line_sec, sl}})
      for (uint64_t i = 0; i < size; ++i) p[i] ^= k[i & 3];
  }
  out->command_count = c;
  out->data = data_sec;
  out->data_size = static_cast<uint32_t>(sd);
  out->arg_section = arg_sec;

  // Commands and their argument counts; the argument section must hold
  // exactly the arguments the commands claim.
  uint64_t total_args = 0;
  out->commands.assign(c, CompiledCommand{});
  out->handlers.assign(c, nullptr);
  out->cache_release.assign(c, nullptr);
  for (int32_t i = 0; i < c; ++i) {
    CompiledCommand& cc = out->commands[i];
    const uint8_t* r = cmd_sec + 4 * i;
    cc.code = r[0];
    cc.arg_count = r[1];
    cc.value_counts = ReadLE16(r + 2);
    cc.first_arg = static_cast<uint32_t>(total_args);
    cc.line = static_cast<int32_t>(ReadLE32(line_sec + 4 * i));
    if (cc.arg_count > kMaxCommandArgs) {  // the argument record holds 1..99
      ReportDamaged(n);
      return -1;
    }
    if (cc.code == cmd::GOSUB || cc.code == cmd::RETURN) {
      // A call frame holds 16 values of each type.
      ValueCounts v = DecodeValueCounts(cc.value_counts);
      if (v.ints > kCallValueCount || v.doubles > kCallValueCount || v.texts > kCallValueCount) {
        ReportDamaged(n);
        return -1;
      }
    }
    out->handlers[i] = CommandTableEntry(cc.code);
    total_args += cc.arg_count;
  }
  if (total_args * 12 != sb) {
    ReportDamaged(n);
    return -1;
  }
  out->args.assign(total_args, CompiledArg{});
  for (int32_t i = 0; i < c; ++i) {
    const CompiledCommand& cc = out->commands[i];
    for (uint32_t a = 0; a < cc.arg_count; ++a) {
      uint32_t index = cc.first_arg + a;
      const uint8_t* r = arg_sec + 12 * index;
      CompiledArg& ca = out->args[index];
      ca.param = r[0];
      if (ca.param >= kParamIdCount) {
        ReportDamaged(n);
        return -1;
      }
      ca.selector = r[2];
      ca.op = r[3];
      ca.length = ReadLE32(r + 4);
      ca.offset = ReadLE32(r + 8);
      ca.kind = ParamKindOf(cc.code, ca.param);
      ca.range = RangeCodeOf(cc.code, ca.param);
      // Lengths of jump targets are command indices; only streams that lie
      // inside the data section get a pointer (the rest are refused on use).
      if (static_cast<uint64_t>(ca.offset) + ca.length <= sd) ca.expr = data_sec + ca.offset;
    }
  }

  // Constant label names of GOTO and GOSUB, resolved once.
  SetEvaluatorMode(0);
  for (int32_t i = 0; i < c; ++i) {
    CompiledCommand& cc = out->commands[i];
    if (cc.code == cmd::GOTO && cc.arg_count > 0) {
      CompiledArg& ca = out->args[cc.first_arg];
      if (ca.length >= kResolvedLabelMark) continue;  // not a stream length: left for run time
      int l = ResolveConstantLabel(ca);
      if (l >= 0) {
        ca.length = kResolvedLabelMark + static_cast<uint32_t>(l);
        WriteLE32(out->ArgRecord(cc.first_arg) + 4, ca.length);
      }
    } else if (cc.code == cmd::GOSUB) {
      for (uint32_t a = 0; a < cc.arg_count; ++a) {
        CompiledArg& ca = out->args[cc.first_arg + a];
        if (ca.param != 0) continue;
        int l = ResolveConstantLabel(ca);
        // The label number takes the selector and operator bytes; 0 means
        // "look it up by name" (so do numbers that do not fit 16 bits).
        uint16_t stored = (l > 0 && l <= 0xFFFF) ? static_cast<uint16_t>(l) : 0;
        ca.selector = static_cast<uint8_t>(stored);
        ca.op = static_cast<uint8_t>(stored >> 8);
        uint8_t* rec = out->ArgRecord(cc.first_arg + a);
        rec[2] = ca.selector;
        rec[3] = ca.op;
      }
    }
  }
  SetEvaluatorMode(1);
  out->ok = true;
  return 0;
}

int LoadScript(int n) {
  ScriptStore& s = Store();
  if (n < 0 || n >= static_cast<int>(s.scripts.size())) return 0;
  if (s.scripts[n]) return s.scripts[n]->ok ? 1 : 0;
  s.scripts[n] = std::make_unique<LoadedScript>();
  LoadedScript* ls = s.scripts[n].get();
  ls->number = n;

  char name[32];
  FileNameOf(n, name, sizeof name);
  files::FileLookup lookup{};
  int found = files::FindGameFile(files::NormaliseGameFileName(name), lookup);
  if (found == 0) return 0;  // missing: no report here
  if (found < 0) {
    ReportError(kErrPackUnreadable, 1, name);
    ls->reported = true;
    return 0;
  }
  if (files::LoadGameFile(lookup, name) != 0) {  // reported by the load
    std::free(lookup.data);
    ls->reported = true;
    return 0;
  }
  std::vector<uint8_t> image(lookup.data, lookup.data + lookup.size);
  std::free(lookup.data);
  if (DecodeScriptImage(n, std::move(image), Executor().script_key, ls) != 0) {
    ls->reported = true;
    return 0;
  }
  // A failure of the script's own variables is reported there; the script stays usable.
  InitVariables(n);
  return 1;
}

bool LoadFailureReported(int n) {
  ScriptStore& s = Store();
  return n >= 0 && n < static_cast<int>(s.scripts.size()) && s.scripts[n] && s.scripts[n]->reported;
}

void MarkLoadFailureReported(int n) {
  ScriptStore& s = Store();
  if (n >= 0 && n < static_cast<int>(s.scripts.size()) && s.scripts[n]) s.scripts[n]->reported = true;
}

void** CommandCache(void (*release)(void*)) {
  ScriptTask* task = CurrentTask();
  int32_t idx = CurrentCommandIndex();
  if (!task || !task->bound || idx < 0 || idx >= task->bound->command_count) return nullptr;
  LoadedScript* ls = const_cast<LoadedScript*>(task->bound);
  ls->cache_release[idx] = release;
  return &ls->commands[idx].cache;
}

int InstallScriptImage(int n, std::vector<uint8_t> image) {
  ScriptStore& s = Store();
  if (n < 0 || n >= static_cast<int>(s.scripts.size())) return -1;
  auto ls = std::make_unique<LoadedScript>();
  int rc = DecodeScriptImage(n, std::move(image), Executor().script_key, ls.get());
  s.scripts[n] = std::move(ls);
  return rc;
}

}  // namespace kavro::vm
