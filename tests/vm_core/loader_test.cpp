// Compiled-script loading: unscrambling, decoded tables, damaged files,
// label pre-resolution, lazy single loads.
#include <filesystem>

#include "common/bytes.h"
#include "common/engine_state.h"
#include "files/game_files.h"
#include "vm/engine_tables.h"
#include "vm/executor.h"
#include "vm/script_loader.h"
#include "vm_fixture.h"

namespace kavro::test {
namespace {

// A main script that only ends its turn.
ScriptBuilder IdleMain() {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kProbeEnd);
  // Jumping back keeps the task inside the script however many frames a test runs, as running past
  // the last command is reported as a damaged script.
  s.Add(kGoto, {Str(0, tok::S("SYSTEM_START"))});
  return s;
}

class LoaderTest : public VmTest {};

TEST_F(LoaderTest, SectionsUnscrambleWithTheKeyRestartingPerSection) {
  ScriptBuilder s = IdleMain();
  // A data section of 5 bytes in the second script: one expression "B" 7 plus 1 byte.
  ScriptBuilder t;
  // The token takes 4 bytes, so the section is 5 bytes long and no multiple of the 32-bit key's
  // size. That tests the leftover byte at its end as well.
  t.Add(kProbe, {Num(0, tok::Token('B', {7}) + Bytes{0})}, 0x1234);
  // Line numbers have a section of their own. Reading back 77 shows that this section, too, was
  // unscrambled from the start of the key.
  t.commands[0].line = 77;
  game.AddScript(s);
  game.AddScript(t);
  const uint32_t kKey = 0xA1B2C3D4;
  ASSERT_EQ(Start(kKey), 0) << ErrorList();
  // Start-up runs script 0 only, so the second script has to be asked for. LoadScript returns 1
  // when the script is ready and 0 when it is not.
  ASSERT_EQ(vm::LoadScript(1), 1) << ErrorList();
  const vm::LoadedScript* ls = vm::GetLoadedScript(1);
  ASSERT_NE(ls, nullptr);
  ASSERT_EQ(ls->command_count, 1);
  EXPECT_EQ(ls->commands[0].code, kProbe);
  EXPECT_EQ(ls->commands[0].value_counts, 0x1234);
  EXPECT_EQ(ls->commands[0].line, 77);
  ASSERT_EQ(ls->data_size, 5u);
  const Bytes want = tok::Token('B', {7}) + Bytes{0};
  EXPECT_EQ(Bytes(ls->data, ls->data + 5), want);
  // An argument points into the script's own data section and is no copy, so it is valid only as
  // long as the script stays loaded.
  EXPECT_EQ(ls->args[0].expr, ls->data);
  EXPECT_EQ(ls->args[0].length, 5u);
  EXPECT_TRUE(errors.empty()) << ErrorList();
}

TEST_F(LoaderTest, KeyZeroLoadsAnUnscrambledFileAndEmptyScriptsLoad) {
  game.AddScript(IdleMain());
  game.AddScript(ScriptBuilder{});  // 0 commands, all sections empty
  ASSERT_EQ(Start(0), 0) << ErrorList();
  EXPECT_EQ(vm::LoadScript(1), 1);
  ASSERT_NE(vm::GetLoadedScript(1), nullptr);
  EXPECT_EQ(vm::GetLoadedScript(1)->command_count, 0);
  Frames(1);
  EXPECT_EQ(ProbeTasks(), std::vector<std::string>{"SYSTEM"});
}

// The damage function changes the builder before the image is made. A cut header can only be made
// on the finished bytes, hence the separate flag.
struct DamageCase {
  const char* what;
  void (*damage)(ScriptBuilder&);
  bool truncate_header;
};

// The base script has two commands and one argument, so sections 0 and 3 should take 8 bytes each
// and section 1 should take 12. The overrides 4, 12 and 36 contradict that. The last four cases
// add a command that is well formed except for one number beyond its limit.
const DamageCase kDamage[] = {
    {"header cut short", [](ScriptBuilder&) {}, true},
    {"negative command count", [](ScriptBuilder& s) { s.count_override = -1; }, false},
    {"command section size not 4 per command", [](ScriptBuilder& s) { s.size_override[0] = 4; }, false},
    {"line section size not 4 per command", [](ScriptBuilder& s) { s.size_override[3] = 12; }, false},
    {"argument section not 12 per argument", [](ScriptBuilder& s) { s.size_override[1] = 36; }, false},
    {"sections beyond the end of the file", [](ScriptBuilder& s) { s.size_override[2] = 100000; }, false},
    {"more than 99 arguments",
     [](ScriptBuilder& s) {
       // One more than the 99 arguments a command may have.
       std::vector<ArgSpec> many(100, Num(0, tok::I(1)));
       s.Add(kProbe, many);
     },
     false},
    {"call with 17 integer values", [](ScriptBuilder& s) { s.Add(kGosub, {Str(0, tok::S("x"))}, ValueCountWord(17, 0, 0)); }, false},
    {"return with 20 texts", [](ScriptBuilder& s) { s.Add(kReturn, {}, ValueCountWord(0, 0, 20)); }, false},
    {"parameter identifier 124", [](ScriptBuilder& s) { s.Add(kProbe, {Num(124, tok::I(1))}); }, false},
};

TEST_F(LoaderTest, DamagedFilesAreRefusedAndStayRefused) {
  for (const DamageCase& c : kDamage) {
    SCOPED_TRACE(c.what);
    errors.clear();
    StopRequested.store(0);
    ScriptBuilder s;
    s.Add(kProbe, {Num(0, tok::I(1))});
    s.Add(kProbe);
    c.damage(s);
    Bytes image = s.Build();
    if (c.truncate_header) image.resize(20);
    // Two slots, because the image goes to index 1. The reset is needed for every case, as a
    // refused script stays refused and would hide what the next image does.
    vm::ResetLoadedScripts(2);
    // Takes the bytes from memory, so no game files are needed. Unlike LoadScript, it returns 0
    // for success.
    EXPECT_NE(vm::InstallScriptImage(1, image), 0);
    EXPECT_TRUE(HasError(vm::kErrDamagedScript)) << ErrorList();
    EXPECT_EQ(vm::GetLoadedScript(1), nullptr);
    EXPECT_EQ(vm::LoadScript(1), 0) << "a failed load must not report success later";
  }
}

TEST_F(LoaderTest, SameSizedButMismatchedArgumentCountIsRefused) {
  // Command 0 claims 2 arguments but the section holds 1: sizes disagree.
  ScriptBuilder s;
  s.Add(kProbe, {Num(0, tok::I(1))});
  // Changed after Add, so the argument section keeps its 12 bytes while the command now asks for
  // 24.
  s.commands[0].arg_count = 2;
  vm::ResetLoadedScripts(1);
  EXPECT_NE(vm::InstallScriptImage(0, s.Build()), 0);
  EXPECT_TRUE(HasError(vm::kErrDamagedScript));
}

TEST_F(LoaderTest, AScriptIsReadOnceAndAMissingFileIsNotReported) {
  game.AddScript(IdleMain());
  ScriptBuilder other;
  other.Add(kProbeEnd);
  game.AddScript(other);
  ASSERT_EQ(Start(), 0) << ErrorList();
  ASSERT_EQ(vm::LoadScript(1), 1);
  const vm::LoadedScript* first = vm::GetLoadedScript(1);
  std::filesystem::remove(dir / "kvbin" / "kvt00001.kbn");
  // The file index is dropped as well, so a second read would really find the file gone. Success
  // and an unchanged pointer then prove that the script was kept in memory.
  files::ForgetLooseFileIndex();
  EXPECT_EQ(vm::LoadScript(1), 1);
  EXPECT_EQ(vm::GetLoadedScript(1), first);

  // A script of the list without a file: 0, and no report from the loader.
  vm::ResetLoadedScripts(3);
  errors.clear();
  EXPECT_EQ(vm::LoadScript(2), 0);
  // The reset dropped the loaded copy and the file was removed above, so this script cannot be
  // loaded any more either.
  EXPECT_EQ(vm::LoadScript(1), 0);
  EXPECT_TRUE(errors.empty()) << ErrorList();
}

TEST_F(LoaderTest, ConstantLabelsAreResolvedAtLoadAndComputedOnesAreNot) {
  DefineInt(1000);
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // Add returns the index of the command, which is used below to find its argument record.
  int g1 = s.Add(kGoto, {Str(0, tok::S("target"))});
  // The label name depends on a variable: "tar" + (1000 as text).
  int g2 = s.Add(kGoto, {Str(0, tok::S("tar") + tok::H(1000) + tok::Op('s') + tok::Op('+'))});
  int c1 = s.Add(kGosub, {Str(0, tok::S("target"))});
  int c2 = s.Add(kGosub, {Str(0, tok::S("missing"))});
  s.Label("target");
  s.Add(kProbeEnd);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  const vm::LoadedScript* ls = vm::GetLoadedScript(0);
  ASSERT_NE(ls, nullptr);
  int target = vm::FindLabel("target", 6);
  ASSERT_GE(target, 0);
  // The cast is needed because ArgRecord is called on a non-const script; the records are only
  // read here.
  auto record = [&](int cmd) { return const_cast<vm::LoadedScript*>(ls)->ArgRecord(ls->commands[cmd].first_arg); };
  // For GOTO, bytes 4 to 7 of the record take the mark plus the label number. A value below the
  // mark, as for g2, means that the name must still be evaluated when the command runs.
  EXPECT_EQ(ReadLE32(record(g1) + 4), vm::kResolvedLabelMark + target);
  EXPECT_LT(ReadLE32(record(g2) + 4), vm::kResolvedLabelMark);
  EXPECT_EQ(ReadLE16(record(c1) + 2), target) << "label number in bytes 2 and 3";
  // GOSUB keeps its number in another place, and 0 stands there when the name was not found at
  // load.
  EXPECT_EQ(ReadLE16(record(c2) + 2), 0);
  EXPECT_TRUE(errors.empty()) << "unresolvable names are not load errors: " << ErrorList();
}

TEST_F(LoaderTest, LabelExpressionsThatFailAtLoadResolveWhenTheyRun) {
  DefineInt(1000, {}, 7);
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // "L" + (var 1000 as text) -> "L7", only known at run time.
  s.Add(kGoto, {Str(0, tok::S("L") + tok::H(1000) + tok::Op('s') + tok::Op('+'))});
  // Reached only if the jump falls through. The hit would then be 1 and not 2, and PROBE_END would
  // end the turn before L7.
  s.Add(kProbeEnd, {Num(0, tok::I(1))});
  s.Label("L7");
  s.Add(kProbeEnd, {Num(0, tok::I(2))});
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  ASSERT_EQ(hits.size(), 1u) << ErrorList();
  EXPECT_EQ(hits[0].value, 2);
}

}  // namespace
}  // namespace kavro::test
