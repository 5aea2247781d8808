// Expressions and assignments as a game author writes them, compiled and run:
// every value the engine computes must be the one the language promises,
// whether the compiler folded the expression or the engine evaluated it.
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

struct ExpressionCase {
  const char* type;  // int, double or string
  const char* expr;
  const char* want;  // the dumped value: JSON number text, or the UTF-8 text
};

// Operands the cases read at run time, so that the same arithmetic is done
// once by the compiler (constants) and once by the engine (variables).
constexpr const char* kOperands =
    "global int zero = 0\n"
    "global int seven = 7\n"
    "global double half = 0.5\n"
    "global string hyo = '表示'\n"
    "global int arr[3][4] = 0\n";

const ExpressionCase kExpressionCases[] = {
    // integer arithmetic, precedence and associativity
    {"int", "7 / 2", "3"},
    {"int", "-7 / 2", "-3"},
    {"int", "-7 % 2", "-1"},
    {"int", "7 % -2", "1"},
    {"int", "seven / zero", "0"},
    {"int", "seven % zero", "0"},
    {"int", "7 / 0", "0"},
    {"int", "1 + 2 * 3", "7"},
    {"int", "(1 + 2) * 3", "9"},
    {"int", "2 - 3 - 4", "-5"},
    {"int", "seven - 3 - 4", "0"},
    {"int", "100 / 10 / 5", "2"},
    {"int", "0x2A", "42"},
    {"int", "-0x10", "-16"},
    {"int", "300", "300"},
    {"int", "-129", "-129"},
    {"int", "70000", "70000"},
    {"int", "5000000000", "5000000000"},
    {"int", "9223372036854775807 + seven - 6", "-9223372036854775808"},
    {"int", "~5", "-6"},
    {"int", "~seven", "-8"},
    {"int", "-seven", "-7"},
    {"int", "+seven", "7"},
    {"int", "!0", "1"},
    {"int", "!seven", "0"},
    {"int", "6 & 3", "2"},
    {"int", "6 | 3", "7"},
    {"int", "6 ^ 3", "5"},
    {"int", "seven & 3 | 8", "11"},
    {"int", "4 | 2 == 2", "5"},
    {"int", "3 && 0", "0"},
    {"int", "seven && 2", "1"},
    {"int", "0 || 2", "1"},
    {"int", "zero || zero", "0"},
    {"int", "1 || 0 && 0", "1"},
    {"int", "5 > 3", "1"},
    {"int", "5 < 3", "0"},
    {"int", "3 >= 3", "1"},
    {"int", "3 <= 2", "0"},
    {"int", "-1 < zero", "1"},
    {"int", "seven != 7", "0"},
    {"int", "1 + 2 == 3", "1"},
    // a double anywhere makes the whole expression double; an int target truncates
    {"int", "2.9 + zero", "2"},
    {"int", "-2.9 * 1", "-2"},
    {"int", "half * 5", "2"},
    {"int", "seven / 2 + half", "4"},
    // conversions
    {"int", "num('12.7')", "12"},
    {"int", "num('0x1F')", "31"},
    {"int", "num('-42') + 2", "-40"},
    {"int", "num(str(seven) + '0')", "70"},
    // texts compared
    {"int", "'abc' == 'abc'", "1"},
    {"int", "'abc' != 'abd'", "1"},
    {"int", "'abc' == 'ABC'", "0"},
    {"int", "'a' + 'b' == 'ab'", "1"},
    {"int", "hyo == '表示'", "1"},
    {"int", "hyo == '表'", "0"},
    // a text comparison inside an expression computed in doubles
    {"int", "(hyo == '表示') + half * 2", "2"},
    {"int", "hyo == '表示' && half", "1"},
    {"double", "(hyo != 'x') * 1.5", "1.5"},
    // array elements
    {"int", "arr[1][2] + arr[2][3]", "35"},
    {"int", "arr[seven - 6][2]", "12"},
    {"int", "arr[1][2] * 2 == 24 && seven > 6", "1"},
    {"int", "arr[arr[0][1]][arr[0][2]]", "23"},
    // doubles
    {"double", "7 / 2.0", "3.5"},
    {"double", "1.5 * 2", "3"},
    {"double", "2e3", "2000"},
    {"double", "-0.5", "-0.5"},
    {"double", "-half", "-0.5"},
    {"double", "seven / 0.0", "0"},
    // a double target computes its value in doubles
    {"double", "num('2.5') * 2", "5"},
    {"double", "1 / 4 + 0.0", "0.25"},
    {"double", "seven / 2", "3.5"},
    {"double", "half + half * 2", "1.5"},
    {"double", "0.1 + 0.2", "0.30000000000000004"},
    {"double", "half > 0.25", "1"},
    {"double", "seven + arr[1][2] * half", "13"},
    // texts
    {"string", "str(42)", "42"},
    {"string", "str(-7)", "-7"},
    {"string", "str(seven * 6)", "42"},
    {"string", "str(half)", "0.500000"},
    {"string", "str(1.5)", "1.500000"},
    {"string", "seven * 2", "14"},
    {"string", "str(seven) + str(half)", "7.0000000.500000"},  // one double makes every number a double
    {"string", "''", ""},
    {"string", R"('a\nb')", "a\nb"},
    {"string", R"('a\tb')", "a\tb"},
    {"string", R"('a\\b')", R"(a\b)"},
    {"string", R"('it\'s')", "it's"},
    {"string", R"("say \"hi\"")", R"(say "hi")"},
    {"string", R"('a"b\'c')", R"(a"b'c)"},
    {"string", R"("it's")", "it's"},
    {"string", R"('bg\forest')", R"(bg\forest)"},
    {"string", R"('~!@#$%^&*()_+`-={}|[]:;<>?,./')", R"(~!@#$%^&*()_+`-={}|[]:;<>?,./)"},
    {"string", "'x' + str(3 * 4)", "x12"},
    // texts that hold the usual delimiters, and a trail byte equal to one
    {"string", R"('a"b`c|d$e^f\'g×h')", R"(a"b`c|d$e^f'g×h)"},
    {"string", R"('a"b`c|d$e^f~g\'h')", R"(a"b`c|d$e^f~g'h)"},
    // CP932 texts whose trail bytes are a backslash
    {"string", "'表示'", "表示"},
    {"string", "'表示' + 'ソ'", "表示ソ"},
    {"string", "hyo + '!'", "表示!"},
    {"string", R"('能\n力')", "能\n力"},
    {"string", R"('表\\')", R"(表\)"},
    {"string", R"('予定表\'')", "予定表'"},
};

TEST_F(ScenarioTest, ExpressionsOfEveryTypeGiveTheLanguagesValues) {
  std::ostringstream src;
  src << kOperands;
  size_t i = 0;
  for (const ExpressionCase& c : kExpressionCases) src << "global " << c.type << " r" << i++ << "\n";
  src << "*SYSTEM_START\n"
         "arr[1][2] = 12\n"
         "arr[2][3] = 23\n"
         "arr[0][1] = 2\n"
         "arr[0][2] = 3\n";
  i = 0;
  for (const ExpressionCase& c : kExpressionCases) src << "r" << i++ << " = " << c.expr << "\n";
  src << "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("expressions", {{"main.kvs", src.str()}}, 3);
  i = 0;
  for (const ExpressionCase& c : kExpressionCases) {
    std::string name = "r" + std::to_string(i++);
    EXPECT_EQ(Value(r, name), c.want) << c.type << " " << name << " = " << c.expr;
  }
}

// The same constant expression as a global's initial value (computed by
// the compiler, or for texts stored and read at start-up) and assigned at run
// time (computed by the engine) gives the same value.
TEST_F(ScenarioTest, FoldedAndComputedValuesAgree) {
  const std::pair<const char*, const char*> kCases[] = {
      {"int", "7 / 2"},
      {"int", "-7 % 2"},
      {"int", "7 / 0"},
      {"int", "7 % 0"},
      {"int", "(-9223372036854775807 - 1) / -1"},
      {"int", "(-9223372036854775807 - 1) % -1"},
      {"int", "9223372036854775807 + 1"},
      {"int", "0x7FFFFFFF * 0x7FFFFFFF * 4"},
      {"int", "~5 & 0xFF ^ 3 | 256"},
      {"int", "1 || 0 && 0"},
      {"int", "5 > 3 == 1"},
      {"int", "-(3 - 10) * 2"},
      {"int", "2.9 + 0"},
      {"int", "-2.9 * 1"},
      {"int", "1e300 * 10"},
      {"int", "7 / 2.0 * 2"},
      {"double", "7 / 2.0"},
      {"double", "1.5 * 3"},
      {"double", "0.1 + 0.2"},
      {"double", "-0.5 / 0.0"},
      {"double", "2.5 > 1"},
      {"double", "1 / 3.0"},
      {"string", "'a' + 'b'"},
      {"string", "str(7 * 6)"},
      {"string", "'表' + '\\\\' + 'ソ'"},
      {"string", "str(-9223372036854775807 - 1)"},
  };
  std::ostringstream src;
  size_t i = 0;
  for (const auto& [type, expr] : kCases) {
    src << "global " << type << " folded" << i << " = " << expr << "\n";
    src << "global " << type << " computed" << i << "\n";
    ++i;
  }
  src << "*SYSTEM_START\n";
  i = 0;
  for (const auto& c : kCases) src << "computed" << i++ << " = " << c.second << "\n";
  src << "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("folded", {{"main.kvs", src.str()}}, 2);
  i = 0;
  for (const auto& [type, expr] : kCases) {
    std::string n = std::to_string(i++);
    EXPECT_NE(Value(r, "folded" + n), "<missing>");
    EXPECT_EQ(Value(r, "folded" + n), Value(r, "computed" + n)) << type << " " << expr;
  }
}

// Random constant expressions (fixed seed), each once folded by the
// compiler as a global's initial value and once computed by the engine at
// run time: the two arithmetics must agree on every one.
std::string RandomExpression(std::mt19937& rng, int depth, bool doubles) {
  static const char* const kInts[] = {"0", "1", "-1", "2", "3", "7", "-7", "255", "0x7FFFFFFF",
                                      "9223372036854775807", "(-9223372036854775807 - 1)", "1000000007"};
  static const char* const kDoubles[] = {"0.5", "-2.25", "1e10", "3.0", "0.1", "-0.0", "1e300"};
  static const char* const kIntOps[] = {"+", "-", "*", "/", "%", "&", "|", "^", "&&", "||",
                                        "==", "!=", "<", ">", "<=", ">="};
  static const char* const kDoubleOps[] = {"+", "-", "*", "/", "&&", "||", "==", "!=", "<", ">", "<=", ">="};
  auto pick = [&](auto& table) { return std::string(table[rng() % std::size(table)]); };
  if (depth == 0 || rng() % 4 == 0) return doubles && rng() % 2 ? pick(kDoubles) : pick(kInts);
  switch (rng() % 6) {
    case 0: return "-(" + RandomExpression(rng, depth - 1, doubles) + ")";
    case 1: return "!(" + RandomExpression(rng, depth - 1, doubles) + ")";
    case 2:
      if (!doubles) return "~(" + RandomExpression(rng, depth - 1, doubles) + ")";
      [[fallthrough]];
    default:
      return "(" + RandomExpression(rng, depth - 1, doubles) + " " + (doubles ? pick(kDoubleOps) : pick(kIntOps)) +
             " " + RandomExpression(rng, depth - 1, doubles) + ")";
  }
}

TEST_F(ScenarioTest, RandomConstantExpressionsFoldAsTheEngineComputes) {
  std::mt19937 rng(20261218);
  struct Case {
    std::string type, expr;
  };
  std::vector<Case> cases;
  // With a double in it, a definition and an assignment both compute in
  // doubles (without one a double variable's assignment still would).
  auto with_double = [&](int depth) {
    for (;;) {
      std::string e = RandomExpression(rng, depth, true);
      if (e.find_first_of(".e") != std::string::npos) return e;
    }
  };
  for (int k = 0; k < 300; ++k) cases.push_back({"int", RandomExpression(rng, 4, false)});
  for (int k = 0; k < 150; ++k) cases.push_back({"double", with_double(4)});
  // an integer target of a value computed in doubles truncates
  for (int k = 0; k < 150; ++k) cases.push_back({"int", with_double(3)});
  std::ostringstream src;
  for (size_t i = 0; i < cases.size(); ++i) {
    src << "global " << cases[i].type << " folded" << i << " = " << cases[i].expr << "\n";
    src << "global " << cases[i].type << " computed" << i << "\n";
  }
  src << "*SYSTEM_START\n";
  for (size_t i = 0; i < cases.size(); ++i) src << "computed" << i << " = " << cases[i].expr << "\n";
  src << "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("random-folding", {{"main.kvs", src.str()}}, 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string n = std::to_string(i);
    ASSERT_NE(Value(r, "folded" + n), "<missing>");
    EXPECT_EQ(Value(r, "folded" + n), Value(r, "computed" + n)) << cases[i].type << " " << cases[i].expr;
  }
}

// Random integer assignments (fixed seed) over plain variables and array
// elements, run three times in a loop, against a model of the language's
// integer arithmetic: 64-bit wrap-around, division toward zero, a divisor
// of 0 giving 0 in an expression and leaving the target of /= and %= alone.
namespace integer_model {

int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }
int64_t Div(int64_t a, int64_t b) { return b == 0 ? 0 : (a == INT64_MIN && b == -1) ? INT64_MIN : a / b; }
int64_t Rem(int64_t a, int64_t b) { return (b == 0 || (a == INT64_MIN && b == -1)) ? 0 : a % b; }
int64_t Apply(char op, int64_t a, int64_t b) {
  switch (op) {
    case '+': return Wrap(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    case '-': return Wrap(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    case '*': return Wrap(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
    case '/': return Div(a, b);
    case '%': return Rem(a, b);
    case '&': return a & b;
    case '|': return a | b;
    default: return a ^ b;
  }
}

}  // namespace integer_model

TEST_F(ScenarioTest, RandomIntegerAssignmentsFollowTheArithmetic) {
  using namespace integer_model;
  std::mt19937 rng(77);
  const char kOps[] = {'+', '-', '*', '/', '%', '&', '|', '^'};
  const int64_t kConstants[] = {0, 1, -1, 2, 3, 7, -5, 1000, INT64_MAX};
  // a, b, c, d, then t[0..3]
  std::vector<int64_t> model = {5, -3, 1000000007, INT64_MAX, 0, 1, 2, 3};
  auto slot_name = [](int s) { return s < 4 ? std::string(1, static_cast<char>('a' + s)) : "t[" + std::to_string(s - 4) + "]"; };
  struct Operand {
    bool constant;
    int64_t value;
    int slot;
  };
  struct Statement {
    int target;
    bool indexed_by_a;  // t[a & 3]
    char op;            // 0: plain "="
    Operand left, right;
    char value_op;  // 0: a single operand
  };
  auto operand = [&]() {
    Operand o{rng() % 2 == 0, 0, static_cast<int>(rng() % 8)};
    o.value = kConstants[rng() % std::size(kConstants)];
    return o;
  };
  std::vector<Statement> statements;
  for (int k = 0; k < 40; ++k) {
    Statement st;
    st.indexed_by_a = rng() % 5 == 0;
    st.target = st.indexed_by_a ? 4 : static_cast<int>(rng() % 8);
    st.op = rng() % 3 == 0 ? 0 : kOps[rng() % std::size(kOps)];
    st.left = operand();
    st.right = operand();
    st.value_op = rng() % 2 ? 0 : kOps[rng() % std::size(kOps)];
    statements.push_back(st);
  }
  auto text = [&](const Operand& o) {
    return o.constant ? (o.value < 0 ? "(" + std::to_string(o.value) + ")" : std::to_string(o.value)) : slot_name(o.slot);
  };
  std::ostringstream src;
  src << "global int a = 5\nglobal int b = -3\nglobal int c = 1000000007\nglobal int d = 9223372036854775807\n"
         "global int t[4] = 0\n*SYSTEM_START\nt[1] = 1\nt[2] = 2\nt[3] = 3\nloop 3\n";
  for (const Statement& st : statements) {
    std::string target = st.indexed_by_a ? "t[a & 3]" : slot_name(st.target);
    std::string value = text(st.left);
    if (st.value_op) value += std::string(" ") + st.value_op + " " + text(st.right);
    src << "  " << target << " " << (st.op ? std::string(1, st.op) : "") << "= " << value << "\n";
  }
  src << "endloop\n*idle\nWAIT frames=1\ngoto *idle\n";
  for (int pass = 0; pass < 3; ++pass) {
    for (const Statement& st : statements) {
      auto read = [&](const Operand& o) { return o.constant ? o.value : model[static_cast<size_t>(o.slot)]; };
      int64_t value = read(st.left);
      if (st.value_op) value = Apply(st.value_op, value, read(st.right));
      int64_t& target = model[st.indexed_by_a ? static_cast<size_t>(4 + (model[0] & 3)) : static_cast<size_t>(st.target)];
      if (!st.op) target = value;
      else if ((st.op == '/' || st.op == '%') && value == 0) continue;
      else target = Apply(st.op, target, value);
    }
  }
  RunResult r = CompileAndRun("random-let", {{"main.kvs", src.str()}}, 2);
  for (int s = 0; s < 4; ++s) EXPECT_VAR(r, slot_name(s), std::to_string(model[static_cast<size_t>(s)])) << src.str();
  for (size_t e = 0; e < 4; ++e) EXPECT_ELEMENT(r, "t", e, std::to_string(model[4 + e]));
}

// A double as the variable dump writes it (non-finite values as null).
std::string DoubleText(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// Random double assignments (fixed seed), run three times in a loop,
// against IEEE arithmetic: a divisor of 0.0 gives 0.0 in an expression and
// leaves the target of /= alone.
TEST_F(ScenarioTest, RandomDoubleAssignmentsFollowTheArithmetic) {
  std::mt19937 rng(4242);
  const char kOps[] = {'+', '-', '*', '/'};
  const char* const kConstants[] = {"0.0", "0.5", "-2.25", "3.0", "1e10", "0.1", "7.0"};
  const double kValues[] = {0.0, 0.5, -2.25, 3.0, 1e10, 0.1, 7.0};
  std::vector<double> model = {1.5, -0.25, 100.0, 0.0, 2.0, 4.0};  // p, q, r, s, u[0], u[1]
  auto name = [](int s) { return s < 4 ? std::string(1, static_cast<char>('p' + s)) : "u[" + std::to_string(s - 4) + "]"; };
  auto apply = [](char op, double a, double b) {
    switch (op) {
      case '+': return a + b;
      case '-': return a - b;
      case '*': return a * b;
      default: return b == 0.0 ? 0.0 : a / b;
    }
  };
  struct Statement {
    int target, left_slot, right_const;
    char op, value_op;
  };
  std::vector<Statement> statements;
  for (int k = 0; k < 30; ++k)
    statements.push_back({static_cast<int>(rng() % 6), static_cast<int>(rng() % 6),
                          static_cast<int>(rng() % std::size(kConstants)),
                          rng() % 3 == 0 ? '\0' : kOps[rng() % std::size(kOps)], kOps[rng() % std::size(kOps)]});
  std::ostringstream src;
  src << "global double p = 1.5\nglobal double q = -0.25\nglobal double r = 100.0\nglobal double s = 0.0\n"
         "global double u[2] = 2.0\n*SYSTEM_START\nu[1] = 4.0\nloop 3\n";
  for (const Statement& st : statements)
    src << "  " << name(st.target) << " " << (st.op ? std::string(1, st.op) : "") << "= " << name(st.left_slot) << " "
        << st.value_op << " " << kConstants[st.right_const] << "\n";
  src << "endloop\n*idle\nWAIT frames=1\ngoto *idle\n";
  for (int pass = 0; pass < 3; ++pass) {
    for (const Statement& st : statements) {
      double value = apply(st.value_op, model[static_cast<size_t>(st.left_slot)], kValues[st.right_const]);
      double& target = model[static_cast<size_t>(st.target)];
      if (!st.op) target = value;
      else if (st.op == '/' && value == 0.0) continue;
      else target = apply(st.op, target, value);
    }
  }
  RunResult r = CompileAndRun("random-double-let", {{"main.kvs", src.str()}}, 2);
  for (int s = 0; s < 4; ++s) EXPECT_VAR(r, name(s), DoubleText(model[static_cast<size_t>(s)])) << src.str();
  for (size_t e = 0; e < 2; ++e) EXPECT_ELEMENT(r, "u", e, DoubleText(model[4 + e]));
}

// A value assigned to one element of a double variable is computed in
// doubles; definitions and whole-variable assignments follow the general
// rule (integers unless a double appears).
TEST_F(ScenarioTest, DoubleTargetsComputeTheirValueInDoubles) {
  std::string src =
      "global int seven = 7\n"
      "global double g = 7 / 2\n"
      "global double w[2]\n"
      "global double v\n"
      "global double e[2]\n"
      "global double c = 1\n"
      "*SYSTEM_START\n"
      "double r = seven / 2\n"
      "@w = seven / 2\n"
      "v = 7 / 2\n"
      "e[1] = seven / 2\n"
      "c += seven / 2\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("double-targets", {{"main.kvs", src}}, 2);
  EXPECT_VAR(r, "g", "3");
  EXPECT_ELEMENT(r, "w", 1, "3");
  EXPECT_VAR(r, "r", "3");
  EXPECT_VAR(r, "v", "3.5");
  EXPECT_ELEMENT(r, "e", 1, "3.5");
  EXPECT_VAR(r, "c", "4.5");
}

// Compound assignments of every operator, each run three times so that a
// decoded form kept after the first run must give what the first run gave.
TEST_F(ScenarioTest, CompoundAssignmentsOfEveryOperator) {
  const struct {
    const char* type;
    const char* start;
    const char* stmt;  // with X for the variable
    const char* want;
  } kOps[] = {
      {"int", "1", "X += 5", "16"},
      {"int", "1", "X -= 5", "-14"},
      {"int", "1", "X *= 3", "27"},
      {"int", "-1000", "X /= 3", "-37"},
      {"int", "1000", "X %= 7", "6"},
      {"int", "-1000", "X %= 7", "-6"},
      {"int", "0xFF", "X &= 0x3C", "60"},
      {"int", "1", "X |= X * 2", "15"},
      {"int", "5", "X ^= 3", "6"},
      {"int", "42", "X /= 0", "42"},
      {"int", "42", "X %= 0", "42"},
      {"int", "42", "X /= zero", "42"},
      {"int", "42", "X %= zero", "42"},
      {"int", "2", "X *= X", "256"},
      {"int", "9223372036854775807", "X += 1", "-9223372036854775806"},
      {"int", "1", "X += 1.5", "4"},
      {"int", "1", "X = X * 2 + 1", "15"},
      {"double", "1", "X += 0.5", "2.5"},
      {"double", "10", "X -= 2.5", "2.5"},
      {"double", "1.5", "X *= 2", "12"},
      {"double", "64", "X /= 4", "1"},
      {"double", "2", "X /= 0.0", "2"},
      {"double", "2", "X /= zero", "2"},
      {"double", "7.5", "X %= 2", "1"},
      {"double", "-7.5", "X %= 2", "-1"},
      {"double", "7.5", "X %= 0.5", "7.5"},
      {"double", "7.9", "X &= 3", "3"},
      {"double", "-7.9", "X |= 1", "-7"},
      {"double", "6.5", "X ^= 3.7", "5"},
      {"string", "'a'", "X += 'b'", "abbb"},
      {"string", "'表'", "X += '示'", "表示示示"},
      {"string", "'n'", "X += 1", "n111"},
      {"string", "'old'", "X = 'new'", "new"},
  };
  std::ostringstream src;
  src << "global int zero = 0\n";
  size_t i = 0;
  for (const auto& c : kOps) src << "global " << c.type << " x" << i++ << " = " << c.start << "\n";
  src << "global int t[4] = 0\n"
         "global int m[2][3] = 1\n"
         "global double dv[3] = 0.5\n"
         "global string sv[2] = 's'\n"
         "global int k = 0\n"
         "*SYSTEM_START\n"
         "loop 3\n";
  i = 0;
  for (const auto& c : kOps) {
    std::string stmt = c.stmt, name = "x" + std::to_string(i++);
    for (size_t at; (at = stmt.find('X')) != std::string::npos;) stmt.replace(at, 1, name);
    src << "  " << stmt << "\n";
  }
  src << "  t[k % 4] += k + 1\n"
         "  t[(k + 1) % 4] -= 10\n"
         "  m[1][k] = k * 10\n"
         "  m[0][k] *= k + 2\n"
         "  dv[k] += k\n"
         "  sv[1] += str(k)\n"
         "  k += 1\n"
         "endloop\n"
         "global int whole[2][2] = 9\n"
         "@whole = 4\n"
         "whole[1][0] += 1\n"
         "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("compound", {{"main.kvs", src.str()}}, 3);
  i = 0;
  for (const auto& c : kOps) {
    std::string name = "x" + std::to_string(i++);
    EXPECT_EQ(Value(r, name), c.want) << c.type << " " << c.start << ", three times " << c.stmt;
  }
  // t: k=0: t0 += 1, t1 -= 10; k=1: t1 += 2, t2 -= 10; k=2: t2 += 3, t3 -= 10
  const char* want_t[] = {"1", "-8", "-7", "-10"};
  for (size_t e = 0; e < 4; ++e) EXPECT_ELEMENT(r, "t", e, want_t[e]);
  const char* want_m[] = {"2", "3", "4", "0", "10", "20"};
  for (size_t e = 0; e < 6; ++e) EXPECT_ELEMENT(r, "m", e, want_m[e]);
  const char* want_dv[] = {"0.5", "1.5", "2.5"};
  for (size_t e = 0; e < 3; ++e) EXPECT_ELEMENT(r, "dv", e, want_dv[e]);
  EXPECT_ELEMENT(r, "sv", 0, "s");
  EXPECT_ELEMENT(r, "sv", 1, "s012");
  const char* want_whole[] = {"4", "4", "5", "4"};
  for (size_t e = 0; e < 4; ++e) EXPECT_ELEMENT(r, "whole", e, want_whole[e]);
}

// Texts stay below 4096 bytes: a join or an append that would reach it
// leaves the left text as it was.
TEST_F(ScenarioTest, TextsStayBelow4096Bytes) {
  std::string src =
      "global string a = ''\n"
      "global string b = ''\n"
      "global string c = ''\n"
      "global string d = ''\n"
      "global string e = ''\n"
      "global string f = ''\n"
      "global int len[6] = -1\n"
      "*SYSTEM_START\n"
      "loop 2047\n"
      "  a += 'x'\n"
      "endloop\n"
      "b = a + 'y'\n"
      "c = a + b\n"
      "d = b + b\n"
      "e = a\n"
      "e += b\n"
      "f = b\n"
      "f += b\n"
      "CHAR_INFO var=a result=len[0] length=1\n"
      "CHAR_INFO var=b result=len[1] length=1\n"
      "CHAR_INFO var=c result=len[2] length=1\n"
      "CHAR_INFO var=d result=len[3] length=1\n"
      "CHAR_INFO var=e result=len[4] length=1\n"
      "CHAR_INFO var=f result=len[5] length=1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("long-texts", {{"main.kvs", src}}, 2);
  const char* want[] = {"2047", "2048", "4095", "2048", "4095", "2048"};
  for (size_t i = 0; i < 6; ++i) EXPECT_ELEMENT(r, "len", i, want[i]);
  EXPECT_EQ(Value(r, "d"), std::string(2047, 'x') + "y");
  EXPECT_EQ(Value(r, "c").size(), 4095u);
}

}  // namespace
}  // namespace kavro::scenario
