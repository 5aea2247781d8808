// LET through the indirect integer: a reference to a system variable (below
// 1000) names no variable to assign, so the assignment is refused with the
// indirect type error and no engine state changes.
#include <gtest/gtest.h>

#include "common/engine_state.h"
#include "tokens.h"
#include "vm/evaluator.h"
#include "vm/system_variables.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

using namespace kavro::vm;
using namespace tok;

namespace {

TEST(AuditIndirect, ReferenceBelow1000IsNoTarget) {
  ResetEvaluatorState();
  ASSERT_EQ(CreateVariableTable(1100), 0);
  ResetSystemState();
  ReportCapture reports;
  ASSERT_EQ(CreateIntVariable(50, 0), 0);   // indirect integer
  ASSERT_EQ(CreateIntVariable(119, 0), 0);  // close notice: assignable itself
  ASSERT_EQ(CreateIntVariable(2, 0), 0);    // read only
  ASSERT_EQ(CreateIntVariable(1000, 4), 0);
  const Bytes value = I(1);
  for (uint32_t referenced : {119u, 2u, 0u}) {
    SCOPED_TRACE(referenced);
    reports.Clear();
    const Bytes target = Elem(50, {L(MakeReference(referenced, 0))});
    EXPECT_EQ(ExecuteLet(Arg(target), Arg(value)), -1);
    EXPECT_EQ(reports.Last(), 108230);
    EXPECT_EQ(SystemVars().close_notice, 0);
    // Reading it gives 0.
    EXPECT_EQ(kIntEvaluators[1](target.data(), static_cast<uint32_t>(target.size())), 0);
  }
  // A reference to a script variable reaches it.
  reports.Clear();
  const Bytes target = Elem(50, {L(MakeReference(1000, 0))});
  EXPECT_EQ(ExecuteLet(Arg(target, 1, 1), Arg(value)), 0);
  EXPECT_EQ(ReadIntElement(1000, 0), 5);
  EXPECT_TRUE(reports.numbers.empty());
  ResetSystemState();
  DestroyVariableTable();
  ResetEvaluatorState();
  kavro::StopRequested = 0;
}

}  // namespace
