/*
 * Gives each test its own VM and turns what scripts do into lists that tests can check. SetUp
 * fills a command table from the engine's rows, puts probe handlers in two slots and redirects
 * error reports to Capture; Start then writes the game folder and boots the VM, and Frames runs
 * it. The probe handlers and Capture are plain functions with no fixture pointer, so they append
 * to the static lists hits and errors, which SetUp empties.
 */
#include "vm_fixture.h"

#include <cstdio>
#include <unistd.h>

#include "../../data/error_ids.h"
#include "commands/command_table.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "files/game_files.h"
#include "platform/platform.h"
#include "vm/engine_tables.h"
#include "vm/error_messages.h"
#include "vm/evaluator.h"
#include "vm/executor.h"
#include "vm/variables.h"

namespace kavro::test {

std::vector<ProbeHit> VmTest::hits;
std::vector<Reported> VmTest::errors;

namespace {

vm::CommandHandler g_table[vm::kCommandTableSize];

// A handler's usual start: a failed fetch ends the turn without acting.
bool Record() {
  if (vm::FetchCommandArgs(vm::CurrentCommandCode()) != 0) return false;
  ObjectNode* node = vm::CurrentTaskNode();
  VmTest::hits.push_back({vm::Executor().pass_count, node ? node->name : std::string("?"), vm::ArgInt(0, -1)});
  return true;
}
int8_t Probe() { return Record() ? 0 : -1; }
// The result of Record is ignored because the turn ends with -1 whether or not the arguments could
// be fetched.
int8_t ProbeEnd() {
  Record();
  return -1;
}

// A runaway script (a fault that loops inside one turn) stops the test run
// instead of hanging it: every executed command counts against a budget.
int64_t g_budget = 0;
void CountCommand() {
  // Testing for exactly zero reports the runaway once; commands that still run afterwards take the
  // budget below zero without another failure.
  if (--g_budget == 0) {
    ADD_FAILURE() << "script ran more than 5,000,000 commands";
    StopRequested.store(1);
  }
}

void Capture(int32_t number, uint8_t, bool, va_list args) {
  char text[2048] = "";
  // A number without a definition is still recorded, with empty text, so HasError works for it.
  // Longer messages are cut to 2047 bytes.
  if (const err::ErrorDef* d = err::FindError(number)) {
    std::string fmt(d->text);
    std::vsnprintf(text, sizeof text, fmt.c_str(), args);
  }
  VmTest::errors.push_back({number, text});
}

}  // namespace

void VmTest::SetUp() {
  hits.clear();
  errors.clear();
  StopRequested.store(0);
  ClearLastReportedError();
  platform::UseHeadless();
  SetReportHandlers(ReportHandlers{&Capture, nullptr});
  // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/kavro-vmcore-XXXXXX";
  dir = mkdtemp(tmpl);
  for (int i = 0; i < vm::kCommandTableSize; ++i) g_table[i] = commands::CommandTableRow(i);
  g_table[kProbe] = &Probe;
  g_table[kProbeEnd] = &ProbeEnd;
  vm::InstallCommandTable(g_table);
  vm::Hooks() = vm::ExecutorHooks{};
  vm::Hooks().count_hot_corner = &CountCommand;
  g_budget = 5000000;
}

void VmTest::TearDown() {
  vm::ShutdownScriptVm();
  vm::Hooks() = vm::ExecutorHooks{};
  vm::DestroyVariableTable();
  files::StopGameFiles();
  SetReportHandlers(ReportHandlers{});
  StopRequested.store(0);
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

int VmTest::Start(uint32_t key) {
  game.WriteTo(dir, key);
  files::StartGameFiles(dir.string());
  int rc = vm::StartScriptVm(key);
  vm::Executor().debug_mode = 1;  // count commands against the budget
  return rc;
}

void VmTest::Frames(int n) {
  for (int i = 0; i < n; ++i) {
    vm::CheckInactivePause();
    if (vm::RunScriptPasses()) return;
  }
}

int64_t VmTest::IntVar(uint32_t number, int64_t element) { return vm::ReadIntElement(number, element); }

bool VmTest::HasError(int32_t number) const { return FindError(number) != nullptr; }

const Reported* VmTest::FindError(int32_t number) const {
  for (const Reported& r : errors)
    if (r.number == number) return &r;
  return nullptr;
}

std::string VmTest::ErrorList() const {
  std::string s;
  for (const Reported& r : errors) s += std::to_string(r.number) + " " + r.text + "\n";
  return s;
}

std::vector<std::string> VmTest::ProbeTasks() const {
  std::vector<std::string> v;
  for (const ProbeHit& h : hits) v.push_back(h.task);
  return v;
}

ArgSpec VmTest::LetTarget(uint16_t var) { return Raw(0, tok::H(var), 1); }

CommandSpec VmTest::LetInt(uint16_t var, int32_t value, uint8_t op) {
  CommandSpec c;
  c.code = kLet;
  ArgSpec target = LetTarget(var);
  // The operator is written on both the target and the value argument.
  target.op = op;
  ArgSpec v = Raw(1, tok::I(value), 1);
  v.op = op;
  c.args = {target, v};
  return c;
}

void VmTest::Let(ScriptBuilder& s, uint16_t var, int32_t value, uint8_t op) {
  CommandSpec c = LetInt(var, value, op);
  s.Add(c.code, c.args);
}

// Only adds to the game description, which Start writes to disk, so definitions must come before
// Start.
void VmTest::DefineInt(uint16_t number, std::vector<uint32_t> dims, int64_t value) {
  VarDefSpec v;
  v.scope = 1;
  v.number = number;
  v.type = 1;
  v.dims = std::move(dims);
  v.int_value = value;
  game.variables.push_back(v);
}

}  // namespace kavro::test
