// Scripts compiled by kavroc from source and run headless: loops, a call
// with values, a task beside the main one, waits and task ends.
#include <filesystem>

#include "common/bytes.h"
#include "common/engine_state.h"
#include "files/game_files.h"
#include "kavroc.h"
#include "vm/executor.h"
#include "vm/variables.h"
#include "vm_fixture.h"

namespace kavro::test {
namespace {

// Numbers of the global script variables (1000 and above) of kvv.kbn, in file order.
std::vector<uint32_t> GlobalNumbers(const Bytes& kvv) {
  std::vector<uint32_t> out;
  if (kvv.size() < 10) return out;
  size_t count = ReadLE16(kvv.data() + 8), pos = 10;
  for (size_t i = 0; i < count && pos + 8 <= kvv.size(); ++i) {
    const uint8_t* d = kvv.data() + pos;
    uint8_t type = d[6], dims = d[7];
    if ((d[0] == 1 || d[0] == 3) && ReadLE16(d + 4) >= vm::kFirstScriptVariable) out.push_back(ReadLE16(d + 4));
    pos += 8 + 4u * dims;
    if (type == 3) pos += 2 + (pos + 2 <= kvv.size() ? ReadLE16(kvv.data() + pos) : 0);
    else pos += 8;
  }
  return out;
}

class CompiledScenarioTest : public VmTest {
 protected:
  // Compiles the sources into the test's game folder and starts the VM.
  std::vector<uint32_t> CompileAndStart(std::vector<kavroc::SourceFile> sources) {
    kavroc::CompileResult r = kavroc::CompileSources(std::move(sources), "", {});
    std::string diag;
    for (const auto& e : r.errors) diag += e.Format() + "\n";
    EXPECT_TRUE(r.ok) << diag;
    if (!r.ok) return {};
    std::string error;
    EXPECT_EQ(kavroc::WriteKvbin(dir, r.files, &error), 0) << error;
    Bytes kvv;
    for (const auto& f : r.files)
      if (f.name == "kvbin\\kvv.kbn") kvv = f.data;
    files::StartGameFiles(dir.string());
    EXPECT_EQ(vm::StartScriptVm(r.script_key), 0) << ErrorList();
    vm::Executor().debug_mode = 1;  // count commands against the fixture's budget
    return GlobalNumbers(kvv);
  }
};

TEST_F(CompiledScenarioTest, LoopsCallsTasksAndWaitsRunAsWritten) {
  const char* main_src =
      "global int total\n"
      "global int calls\n"
      "global int ticks\n"
      "global int returned\n"
      "*SYSTEM_START\n"
      "loop 5\n"
      "  total += 1\n"
      "endloop\n"
      "loop 0\n"
      "  total += 100\n"
      "endloop\n"
      "gosub *add(10)\n"
      "returned = sys_ret_int[1]\n"
      "TASK name='ticker' label=*ticker priority=50\n"
      "WAIT frames=3\n"
      "TASK_END name='ticker'\n"
      "*done\n"
      "WAIT frames=1\n"
      "goto *done\n";
  const char* other_src =
      "*add\n"
      "calls += 1\n"
      "total += sys_param_int[1]\n"
      "return 7\n"
      "*ticker\n"
      "ticks += 1\n"
      "WAIT frames=1\n"
      "goto *ticker\n";
  std::vector<uint32_t> vars = CompileAndStart({{"main.kvs", main_src}, {"other.kvs", other_src}});
  ASSERT_EQ(vars.size(), 4u);
  Frames(10);
  EXPECT_EQ(IntVar(vars[0]), 15) << ErrorList();
  EXPECT_EQ(IntVar(vars[1]), 1);
  // The ticker runs in frames 1, 2 and 3; SYSTEM ends it in frame 4 before its turn.
  EXPECT_EQ(IntVar(vars[2]), 3);
  EXPECT_EQ(IntVar(vars[3]), 7);
  EXPECT_EQ(vm::FindTaskNode("ticker"), nullptr);
  EXPECT_TRUE(errors.empty()) << ErrorList();
}

TEST_F(CompiledScenarioTest, ConditionalsAndBreakFollowTheirBranches) {
  const char* src =
      "global int hits\n"
      "global int n\n"
      "*SYSTEM_START\n"
      "loop\n"
      "  n += 1\n"
      "  if n % 3 == 0\n"
      "    continue\n"
      "  elif n > 10\n"
      "    break\n"
      "  else\n"
      "    hits += 1\n"
      "  endif\n"
      "endloop\n"
      "*idle\n"
      "WAIT frames=1\n"
      "goto *idle\n";
  std::vector<uint32_t> vars = CompileAndStart({{"main.kvs", src}});
  ASSERT_EQ(vars.size(), 2u);
  Frames(2);
  // n = 1..10 without multiples of 3 count (7 of them); 11 breaks.
  EXPECT_EQ(IntVar(vars[0]), 7) << ErrorList();
  EXPECT_EQ(IntVar(vars[1]), 11);
  vm::ScriptTask* t = vm::Executor().system_node->As<vm::ScriptTask>();
  EXPECT_EQ(t->block_depth, 0);
  EXPECT_EQ(t->loop_depth, 0);
}

}  // namespace
}  // namespace kavro::test
