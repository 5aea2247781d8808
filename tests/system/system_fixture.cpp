/*
 * Compiles a script source, writes the result into the test's folder and starts the VM on it, then
 * reads the script's variables back by name. StartSource fills numbers_ from the source text, and
 * Number, Int, Double and Text look names up there, so they need a StartSource that compiled
 * first. SetUp and TearDown reset the command state around each test, because the VM runs in the
 * test's own process.
 */
#include "system_fixture.h"

#include <sstream>

#include "commands/system_commands.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "files/game_files.h"
#include "kavroc.h"
#include "vm/executor.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

namespace kavro::test {

std::string Sj(const char* utf8) { return Utf8ToCp932(utf8); }

void SystemTest::SetUp() {
  VmTest::SetUp();
  commands::ResetSystemCommands();
  vm::ResetSystemState();
  // A test that needs a switch off has to clear it after SetUp.
  for (int i = 0; i < kEngineSwitchCount; ++i) EngineSwitches()[i] = 1;
  Headless().SetQuiet(true);
}

void SystemTest::TearDown() {
  commands::ResetSystemCommands();
  commands::SysHooks() = commands::SystemHooks{};
  VmTest::TearDown();
}

bool SystemTest::StartSource(const std::string& source) {
  kavroc::CompileResult r = kavroc::CompileSources({{"main.kvs", source}}, "", {});
  std::string diag;
  for (const auto& e : r.errors) diag += e.Format() + "\n";
  EXPECT_TRUE(r.ok) << diag;
  if (!r.ok) return false;
  std::string error;
  EXPECT_EQ(kavroc::WriteKvbin(dir, r.files, &error), 0) << error;
  // Global variables are numbered from 1000 in the order they are written.
  numbers_.clear();
  uint32_t next = vm::kFirstScriptVariable;
  std::istringstream in(source);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string scope, type, name;
    // Each declaration needs its own line starting with the word global, or the numbers after it
    // shift.
    if (!(w >> scope >> type >> name) || scope != "global") continue;
    // Cuts an array size or a value written against the name: "f[8]" becomes "f".
    name = name.substr(0, name.find_first_of("[="));
    numbers_[name] = next++;
  }
  files::StartGameFiles(dir.string());
  int rc = vm::StartScriptVm(r.script_key);
  EXPECT_EQ(rc, 0) << ErrorList();
  vm::Executor().debug_mode = 1;
  return rc == 0;
}

uint32_t SystemTest::Number(const std::string& name) const {
  auto it = numbers_.find(name);
  EXPECT_NE(it, numbers_.end()) << name;
  return it == numbers_.end() ? 0 : it->second;
}

int64_t SystemTest::Int(const std::string& name, int64_t element) const { return vm::ReadIntElement(Number(name), element); }

double SystemTest::Double(const std::string& name, int64_t element) const {
  return vm::ReadDoubleElement(Number(name), element);
}

std::string SystemTest::Text(const std::string& name, int64_t element) const {
  const char* t = vm::ReadTextElement(Number(name), element);
  // A null pointer reads as "<absent>", which keeps it apart from an empty text.
  return t ? std::string(t, vm::TextElementLength(Number(name), element)) : std::string("<absent>");
}

}  // namespace kavro::test
