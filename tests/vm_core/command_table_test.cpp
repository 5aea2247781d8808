// The command table: which code gets which handler, and which codes keep the
// undefined-command handler.
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "vm/calc_commands.h"
#include "vm/control_flow.h"
#include "vm/engine_tables.h"
#include "vm/variable_commands.h"

namespace kavro::test {
namespace {

// Looks each code up twice, in the rows of the commands side and in the entries of the vm side,
// and expects the same handler from both. A handler put into one but not carried over to the other
// fails here.
TEST(CommandTable, EveryCodeHasTheHandlerOfItsRole) {
  struct Row { int code; vm::CommandHandler handler; };
  // Several codes share a handler on purpose: Cmd_NOP and Cmd_RESERVED each stand for a group. A
  // code whose role changes has to be moved here as well.
  const Row kRows[] = {
      {0, commands::Cmd_NOP},          {9, commands::Cmd_NOP},          {51, commands::Cmd_NOP},
      {77, commands::Cmd_NOP},         {80, commands::Cmd_NOP},         {82, commands::Cmd_NOP},
      {83, commands::Cmd_NOP},         {84, commands::Cmd_NOP},         {15, commands::Cmd_RESERVED},
      {66, commands::Cmd_RESERVED},    {67, commands::Cmd_RESERVED},    {68, commands::Cmd_RESERVED},
      {76, commands::Cmd_RESERVED},    {88, commands::Cmd_RESERVED},    {99, commands::Cmd_RESERVED},
      {101, commands::Cmd_RESERVED},   {11, vm::Cmd_BLOCK_CHECK},       {25, vm::Cmd_FLOAT_VAR},
      {28, commands::Cmd_FRAME_RATE},  {42, vm::Cmd_GOTO},              {43, vm::Cmd_GOSUB},
      {44, vm::Cmd_BLOCK_BEGIN},       {45, vm::Cmd_BLOCK_EXIT},        {46, vm::Cmd_BLOCK_LEAVE},
      {47, vm::Cmd_BLOCK_REPEAT},      {48, vm::Cmd_BLOCK_END},         {50, vm::Cmd_INT_VAR},
      {52, commands::Cmd_LABEL_EXISTS}, {53, vm::Cmd_LET},              {55, vm::Cmd_LOOP_BEGIN},
      {56, vm::Cmd_LOOP_LEAVE},        {57, vm::Cmd_LOOP_NEXT},         {58, vm::Cmd_LOOP_END},
      {60, vm::Cmd_MATH},              {61, vm::Cmd_ARRAY_CALC},        {79, vm::Cmd_RETURN},
      {92, vm::Cmd_STRING_VAR},        {94, commands::Cmd_SCRIPT_INFO}, {95, vm::Cmd_TASK},
      {96, vm::Cmd_TASK_END},          {97, vm::Cmd_TASK_INFO},         {102, vm::Cmd_ARRAY},
      {103, vm::Cmd_CHAR_INFO},        {104, vm::Cmd_WAIT},
  };
  // Installed in each test, so neither depends on the other having run first.
  commands::InstallCommandTable();
  for (const Row& r : kRows) {
    // Names the code in a failure, as handler addresses alone would not tell which row is wrong.
    SCOPED_TRACE(r.code);
    EXPECT_EQ(commands::CommandTableRow(r.code), r.handler);
    EXPECT_EQ(vm::CommandTableEntry(r.code), r.handler);
  }
}

// Here the two lookups differ by design: the row is null, while the vm entry is still a callable
// handler, Cmd_UNDEFINED.
TEST(CommandTable, CodesWithoutAHandlerKeepTheUndefinedCommandHandler) {
  std::vector<int> undefined = {59, 85};
  for (int c = 16; c <= 19; ++c) undefined.push_back(c);
  // Ends right between two codes in use, 28 and 42, which the test above covers.
  for (int c = 29; c <= 41; ++c) undefined.push_back(c);
  for (int c = 113; c <= 115; ++c) undefined.push_back(c);
  // 116 is left out of the ranges, and 120 is the last code inside the table.
  for (int c = 117; c <= 120; ++c) undefined.push_back(c);
  commands::InstallCommandTable();
  for (int c : undefined) {
    SCOPED_TRACE(c);
    EXPECT_EQ(commands::CommandTableRow(c), nullptr);
    EXPECT_EQ(vm::CommandTableEntry(c), &vm::Cmd_UNDEFINED);
  }
  // Codes beyond the table are undefined commands too.
  EXPECT_EQ(vm::CommandTableEntry(121), &vm::Cmd_UNDEFINED);
  // 255 is the largest code that fits in one byte.
  EXPECT_EQ(vm::CommandTableEntry(255), &vm::Cmd_UNDEFINED);
}

}  // namespace
}  // namespace kavro::test
