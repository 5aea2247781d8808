// Variable store rules checked against worked examples: the element count of
// a definition (a 64-bit product of the sizes, decided by its value).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/engine_state.h"
#include "tokens.h"
#include "vm/evaluator.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

using namespace kavro::vm;
using namespace tok;

namespace {

class AuditStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
  }
  void TearDown() override {
    DestroyVariableTable();
    ResetEvaluatorState();
    kavro::StopRequested = 0;
  }
  ReportCapture reports;
};

// The count is the product of the sizes in 64 bits: a zero size anywhere
// makes it 0 (101110) even after a size above the bound, and a product that
// wraps to 0 or below is "0 or below"; a product above the bound is 101100.
TEST_F(AuditStore, ElementCountIsDecidedByTheWholeProduct) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    int32_t error;  // 0: created
    int64_t count;
  };
  const Case kCases[] = {
      {"a zero size after one above the bound", {5000000, 0}, 101110, 0},
      {"a zero size after a product above the bound", {4000, 4000, 7, 0}, 101110, 0},
      {"a zero size first", {0, 5000000}, 101110, 0},
      {"a product wrapping to exactly 0", {0x80000000LL, 0x80000000LL, 4}, 101110, 0},
      {"a product wrapping below 0", {0xFFFFFFFFLL, 0xFFFFFFFFLL}, 101110, 0},
      {"a product above the bound", {2000, 2000, 2}, 101100, 0},
      {"a product wrapping above the bound", {0xFFFFFFFFLL, 0xFFFFFFFFLL, 0xFFFFFFFFLL}, 101100, 0},
      {"the bound itself", {2000, 2000}, 0, 4000000},
      {"eight sizes", {2, 2, 2, 2, 2, 2, 2, 2}, 0, 256},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reports.Clear();
    Bytes target = V(1000);
    for (int64_t s : c.sizes) target = target + L(s);
    target = target + Close();
    const Bytes value = I(3);
    const int r = DefineVariable(kVarInt, Arg(target), Arg(value));
    EXPECT_EQ(FindVariable(1000)->dim_count, static_cast<int8_t>(c.sizes.size()));
    if (c.error) {
      EXPECT_EQ(r, -1);
      ASSERT_EQ(reports.numbers.size(), 1u);
      EXPECT_EQ(reports.Last(), c.error);
      EXPECT_EQ(StoreIntElement(1000, 0, 1), -1);  // nothing to store into
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(reports.numbers.empty());
      EXPECT_EQ(FindVariable(1000)->element_count, c.count);
      EXPECT_EQ(ReadIntElement(1000, c.count - 1), 3);
    }
  }
}

}  // namespace
