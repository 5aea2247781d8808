// A fresh in-process VM per test: a game folder written by GameBuilder, the
// headless platform, the command table (with probe handlers on free codes),
// and a report capture that keeps every error number with its composed text.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include "support/script_builder.h"
#include "vm/command_contract.h"

namespace kavro::test {

// Free command codes (no handler in the engine) that tests use as probes.
constexpr uint8_t kProbe = 17;     // records (pass, task name, parameter 0) and continues
constexpr uint8_t kProbeEnd = 18;  // records like kProbe and ends the turn
constexpr uint8_t kLet = 53;
constexpr uint8_t kGoto = 42, kGosub = 43, kReturn = 79;
constexpr uint8_t kBlockBegin = 44, kBlockCheck = 11, kBlockExit = 45, kBlockLeave = 46, kBlockRepeat = 47,
                  kBlockEnd = 48;
constexpr uint8_t kLoopBegin = 55, kLoopLeave = 56, kLoopNext = 57, kLoopEnd = 58;
constexpr uint8_t kWait = 104, kTask = 95, kTaskEnd = 96, kTaskInfo = 97;

struct ProbeHit {
  uint64_t pass;
  std::string task;
  int64_t value;
};

struct Reported {
  int32_t number;
  std::string text;  // the message text with its arguments filled in
};

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the game and starts the VM; returns StartScriptVm's result.
  int Start(uint32_t key = 0);
  // Runs n frames of script passes; stops early when the engine stops.
  void Frames(int n);
  // Element 0 (or `element`) of an integer variable.
  int64_t IntVar(uint32_t number, int64_t element = 0);
  bool HasError(int32_t number) const;
  const Reported* FindError(int32_t number) const;
  std::string ErrorList() const;
  std::vector<std::string> ProbeTasks() const;  // task names of the probe hits, in order

  // An assignment `var (op)= value` through the engine's LET.
  static ArgSpec LetTarget(uint16_t var);
  static CommandSpec LetInt(uint16_t var, int32_t value, uint8_t op = 0);
  void Let(ScriptBuilder& s, uint16_t var, int32_t value, uint8_t op = 0);
  // A global integer variable definition (array when dims are given).
  void DefineInt(uint16_t number, std::vector<uint32_t> dims = {}, int64_t value = 0);

  GameBuilder game;
  std::filesystem::path dir;

 public:
  static std::vector<ProbeHit> hits;
  static std::vector<Reported> errors;
};

}  // namespace kavro::test
