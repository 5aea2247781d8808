/*
 * Runs a script through compile, VM start and a few frames, then lets a test read what is left in
 * variables, files and reports. SetUp installs Capture and Box as report handlers; being free
 * functions with no fixture at hand, they store into the static errors and boxes. Run keeps the
 * script in source_, and Var counts its definition lines to turn a name into the number that Int,
 * Double and Text read by. SetUp has to come before Run, since Run writes the compiled game into
 * dir.
 */
#include "save_fixture.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "../../data/error_ids.h"
#include "commands/command_table.h"
#include "commands/save_data.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "files/game_files.h"
#include "graphics/layers.h"
#include "kavroc.h"
#include "platform/platform.h"
#include "vm/executor.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

namespace kavro::test {

std::vector<SaveTest::Reported> SaveTest::errors;
std::vector<std::string> SaveTest::boxes;

namespace {

// A number that FindError does not know is still recorded, with an empty text, so HasError works
// for it. Texts are cut at 4095 bytes.
void Capture(int32_t number, uint8_t, bool, va_list args) {
  char text[4096] = "";
  if (const err::ErrorDef* d = err::FindError(number)) {
    std::string fmt(d->text);
    std::vsnprintf(text, sizeof text, fmt.c_str(), args);
  }
  SaveTest::errors.push_back({number, text});
}

void Box(const char*, const char* text) { SaveTest::boxes.push_back(Cp932ToUtf8(text ? text : "")); }

}  // namespace

// A missing file and an empty one both give an empty result.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void SaveTest::SetUp() {
  errors.clear();
  boxes.clear();
  StopRequested.store(0);
  ClearLastReportedError();
  platform::UseHeadless();
  SetReportHandlers(ReportHandlers{&Capture, &Box});
  // mkdtemp writes the final name over the X characters, so this must be a writable array, not a
  // literal.
  char tmpl[] = "/tmp/kavro-save-XXXXXX";
  dir = mkdtemp(tmpl);
  commands::InstallCommandTable();
  vm::Hooks() = vm::ExecutorHooks{};
  commands::ResetSaveData();
  platform::CommitSeam() = platform::FileCommitSeam{};
  std::string folder = dir.string() + "/save/";
  for (char& c : folder)
    if (c == '/') c = '\\';
  vm::SystemVars().save_folder = folder;
}

// Report handlers are put back after the shutdown calls, so a report made during those still lands
// in errors or boxes.
void SaveTest::TearDown() {
  vm::ShutdownScriptVm();
  vm::DestroyVariableTable();
  gfx::ShutdownLayerTree();
  files::StopGameFiles();
  commands::ResetSaveData();
  platform::CommitSeam() = platform::FileCommitSeam{};
  SetReportHandlers(ReportHandlers{});
  StopRequested.store(0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Each call starts with a new VM and variable table, but errors, boxes, memory saves and pending
// records carry over from the call before. A test that loops over cases clears them itself.
bool SaveTest::Run(const std::string& source, int frames) {
  vm::ShutdownScriptVm();
  vm::DestroyVariableTable();
  StopRequested.store(0);
  ClearLastReportedError();
  source_ = source;
  // The loop keeps the script alive after its last statement, so later frames still have something
  // to run.
  std::string text = source + "\n*kv_idle\nWAIT frames=1\ngoto *kv_idle\n";
  kavroc::CompileResult r = kavroc::CompileSources({{"main.kvs", text}}, "", {});
  std::string diag;
  for (const auto& e : r.errors) diag += e.Format() + "\n";
  EXPECT_TRUE(r.ok) << diag;
  if (!r.ok) return false;
  std::string error;
  if (kavroc::WriteKvbin(dir, r.files, &error) != 0) {
    ADD_FAILURE() << error;
    return false;
  }
  files::StartGameFiles(dir.string());
  gfx::LayerRoot();
  if (vm::StartScriptVm(r.script_key) != 0) {
    ADD_FAILURE() << Errors();
    return false;
  }
  Frames(frames);
  return true;
}

void SaveTest::Frames(int n) {
  for (int i = 0; i < n; ++i)
    if (vm::RunScriptPasses()) return;
}

// Counts lines that begin with "global " from 1000, so each variable needs a line of its own
// without indentation. With "global int a" then "global int b[3]", b gives 1001.
uint32_t SaveTest::Var(const std::string& name) const {
  std::istringstream in(source_);
  std::string line;
  uint32_t n = 1000;
  while (std::getline(in, line)) {
    if (line.rfind("global ", 0) != 0) continue;
    std::istringstream words(line);
    std::string g, type, var;
    words >> g >> type >> var;
    var = var.substr(0, var.find('['));
    if (var == name) return n;
    ++n;
  }
  ADD_FAILURE() << "no global " << name;
  return 0;
}

int64_t SaveTest::Int(const std::string& name, int64_t element) const { return vm::ReadIntElement(Var(name), element); }
double SaveTest::Double(const std::string& name, int64_t element) const {
  return vm::ReadDoubleElement(Var(name), element);
}
std::string SaveTest::Text(const std::string& name, int64_t element) const {
  const char* t = vm::ReadTextElement(Var(name), element);
  return t ? t : "";
}

bool SaveTest::HasError(int32_t number) const {
  for (const Reported& r : errors)
    if (r.number == number) return true;
  return false;
}

std::string SaveTest::Errors() const {
  std::string s;
  for (const Reported& r : errors) s += std::to_string(r.number) + " " + r.text + "\n";
  for (const std::string& b : boxes) s += "box: " + b + "\n";
  return s;
}

bool SaveTest::BoxContains(const std::string& utf8) const {
  for (const std::string& b : boxes)
    if (b.find(utf8) != std::string::npos) return true;
  return false;
}

Bytes SaveTest::ReadSave(const std::string& name) const { return ReadFileBytes(SavePath(name)); }

}  // namespace kavro::test
