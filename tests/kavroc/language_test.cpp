// The language as compiled commands: statements, control-flow targets and
// depths, expressions as token streams, call values, texts, and errors.
#include <gtest/gtest.h>

#include <cstring>

#include "command_ids.h"
#include "common/hash.h"
#include "compiled_readers.h"
#include "kavroc.h"

using namespace kvtest;
using kavro::kavroc::CompileOptions;
using kavro::kavroc::CompileResult;
using kavro::kavroc::CompileSources;
using kavro::kavroc::SourceFile;

namespace {

// Compiles short scripts and checks the commands, arguments and tokens that they turn into.
// Compile uses this key and DecodeScript must be given the same one, or the sections decode to
// noise. CompileMain joins both steps for a single script; its Script gives commands by index and,
// through Expr(command, argument), the token bytes of one argument, which are compared with
// sequences built from B, F, M, Op, Tok and Var. Tests of refused sources call Compile and look at
// the first error's place and text. Source order matters throughout, because command indices and
// variable numbers follow from it.
constexpr uint32_t kKey = 0x5A17C3E9;

CompileResult Compile(std::vector<SourceFile> files) {
  CompileOptions o;
  o.script_key = kKey;
  return CompileSources(std::move(files), "", o);
}

std::string Errors(const CompileResult& r) {
  std::string s;
  for (const auto& d : r.errors) s += d.Format() + "\n";
  return s;
}

// The only script gets number 0, hence the file name. A failed compile is reported here and gives
// a Script without commands, which the callers' size checks then stop at.
Script CompileMain(const std::string& text) {
  CompileResult r = Compile({{"main.kvs", text}});
  EXPECT_TRUE(r.ok) << Errors(r);
  if (!r.ok) return {};
  return DecodeScript(FindFile(r, "kvbin\\kvt00000.kbn")->data, kKey);
}

// An integer that fits in a signed byte: the letter, a 16-bit payload length and the value, so
// B(3) is 'B' 1 0 3.
Bytes B(int8_t v) { return Tok('B', {uint8_t(v)}); }
Bytes F(double d) {
  uint8_t p[8];
  std::memcpy(p, &d, 8);
  return Tok('F', Bytes(p, p + 8));
}
// The payload includes the quotes around the text, so callers pass them as part of the string.
Bytes M(std::string payload) { return Tok('M', Bytes(payload.begin(), payload.end())); }
Bytes Op(char c) { return Tok(c); }

}  // namespace

TEST(KavrocScript, FileLayoutIsScrambledPerSection) {
  const std::string src = "*SYSTEM_START\nWAIT frames=3\n";
  // Plain sections: WAIT (104) with one argument, then the closing RETURN (79).
  const Bytes commands = {104, 1, 0, 0, 79, 0, 0, 0};
  const Bytes args = {0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0};  // frames, selector 1, set, length 4, offset 0
  const Bytes data = {'B', 1, 0, 3};
  // One 32-bit source line per command. The closing RETURN has no line of its own and takes that
  // of the last statement, 2.
  const Bytes lines = {2, 0, 0, 0, 2, 0, 0, 0};
  // After the magic and a 1 come the command count 2 and the section sizes in bytes: 8 for
  // commands, 12 for arguments, 4 for data and 8 for lines.
  const Bytes header = {'K', 'V', 'T', 'S', 1, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 12, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  // Key 0 leaves every byte unchanged under XOR, so the first round checks the plain layout and
  // the second the scrambling.
  for (uint32_t key : {0u, 0xA1B2C3D4u}) {
    SCOPED_TRACE(key);
    // The key's highest byte is applied first: with 0xA1B2C3D4 the first command byte 104 (0x68)
    // becomes 0xC9.
    const uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    Bytes want = header;
    // The header stays plain, and the index into the key starts again at 0 for each section.
    for (const Bytes* s : {&commands, &args, &data, &lines})
      for (size_t i = 0; i < s->size(); ++i) want.push_back((*s)[i] ^ k[i % 4]);
    CompileOptions o;
    o.script_key = key;
    CompileResult r = CompileSources({{"main.kvs", src}}, "", o);
    ASSERT_TRUE(r.ok) << Errors(r);
    EXPECT_EQ(FindFile(r, "kvbin\\kvt00000.kbn")->data, want);
  }
}

TEST(KavrocScript, BlocksAndLoopsGetTheirTargetsAndLabelsTheirDepths) {
  // The numbers at the right are source lines, which the table below expects in its second column.
  // Labels and the global definition produce no command, so line numbers and command indices drift
  // apart.
  const std::string src =
      "global int a = 0\n"   // 1
      "*SYSTEM_START\n"      // 2
      "if a == 1\n"          // 3
      "  a = 2\n"            // 4
      "elif a == 2\n"        // 5
      "  a = 3\n"            // 6
      "else\n"               // 7
      "  *in_else\n"         // 8
      "  a = 4\n"            // 9
      "endif\n"              // 10
      "loop 3\n"             // 11
      "  loop\n"             // 12
      "    if a > 100\n"     // 13
      "      break 2\n"      // 14
      "    endif\n"          // 15
      "    *inner\n"         // 16
      "    continue\n"       // 17
      "  endloop\n"          // 18
      "endloop\n";           // 19
  CompileResult r = Compile({{"main.kvs", src}});
  ASSERT_TRUE(r.ok) << Errors(r);
  Script s = DecodeScript(FindFile(r, "kvbin\\kvt00000.kbn")->data, kKey);

  namespace c = kavro::cmd;
  // A target_param of -1 means that no jump target is checked. The numbers given as target are
  // command indices, that is, positions in the table below.
  struct Row {
    int code, line, argc;
    int target_param = -1;
    uint32_t target = 0;
    int target_param2 = -1;
    uint32_t target2 = 0;
  };
  // Reading the indices: the if is command 0, its elif check 3, its else check 6 and its end 8.
  // The outer loop runs from 9 to 16 and the inner one from 10 to 15, so each LOOP_BEGIN names its
  // own LOOP_END. The inner if is command 11 and ends at 13.
  const Row want[] = {
      {c::BLOCK_BEGIN, 3, 3, 1, 3, 2, 8},  // false: to the elif check; end at BLOCK_END
      {c::LET, 4, 2},
      {c::BLOCK_EXIT, 5, 0},
      {c::BLOCK_CHECK, 5, 2, 1, 6},  // false: to the else branch
      {c::LET, 6, 2},
      {c::BLOCK_EXIT, 7, 0},
      {c::BLOCK_CHECK, 7, 0},        // the final branch has no condition
      {c::LET, 9, 2},
      {c::BLOCK_END, 10, 0},
      {c::LOOP_BEGIN, 11, 2, 1, 16},
      {c::LOOP_BEGIN, 12, 2, 1, 15},
      {c::BLOCK_BEGIN, 13, 3, 1, 0, 2, 13},  // no other branch: next stays 0
      {c::LOOP_LEAVE, 14, 1},
      {c::BLOCK_END, 15, 0},
      {c::LOOP_NEXT, 17, 0},
      {c::LOOP_END, 18, 0},
      {c::LOOP_END, 19, 0},
      {c::RETURN, 19, 0},
  };
  // Fatal, since the loop indexes the commands by the table's size.
  ASSERT_EQ(s.cmds.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const Cmd& cmd = s.cmds[i];
    EXPECT_EQ(cmd.code, want[i].code);
    EXPECT_EQ(cmd.line, want[i].line);
    ASSERT_EQ(cmd.argc, want[i].argc);
    for (auto [param, target] : {std::pair{want[i].target_param, want[i].target}, std::pair{want[i].target_param2, want[i].target2}}) {
      if (param < 0) continue;
      ASSERT_LT(size_t(param), cmd.args.size());
      EXPECT_EQ(cmd.args[param].param, param);
      // A jump target has no expression; the command index is stored in the argument's length
      // field.
      EXPECT_EQ(cmd.args[param].length, target);
    }
  }
  // The loop count is an ordinary expression; a loop without one gets -1.
  EXPECT_EQ(s.Expr(9, 0), B(3));
  EXPECT_EQ(s.Expr(10, 0), B(-1));  // endless
  EXPECT_EQ(s.Expr(12, 0), B(2));   // break 2

  LabelTable t = DecodeLabels(FindFile(r, "kvbin\\kvl.kbn")->data);
  struct L { const char* name; int command, block, loop; };
  // in_else stands before command 7, inside one block. inner comes after the endif, so the if
  // around the break no longer counts and only the two loops remain.
  for (L l : {L{"SYSTEM_START", 0, 0, 0}, L{"in_else", 7, 1, 0}, L{"inner", 14, 0, 2}}) {
    SCOPED_TRACE(l.name);
    int i = FindLabel(t, l.name, kavro::MurmurHash2(std::string_view(l.name), 0));
    ASSERT_GE(i, 0);
    EXPECT_EQ(t.labels[i].command, l.command);
    EXPECT_EQ(t.labels[i].block_depth, l.block);
    EXPECT_EQ(t.labels[i].loop_depth, l.loop);
  }
}

TEST(KavrocScript, ExpressionsCompileToPostfixTokens) {
  const std::string decls =
      "global int x\nglobal double d\nglobal string s\nglobal int arr[2][3]\n*SYSTEM_START\n";
  // User variables are numbered from 1000 in the order of their definitions.
  const int X = 1000, D = 1001, S = 1002, ARR = 1003;
  // op belongs to the target argument and encodes the assignment: 0 for =, 1 for +=, 2 for -=, 5
  // for %= and 8 for ^=. selector belongs to the value: 1 for integers, 2 for doubles, 3 for text,
  // and 4 for text computed from a double.
  struct Case {
    const char* line;
    Bytes target;
    int op;
    Bytes value;
    int selector;
  };
  const Case cases[] = {
      {"x = 1 + 2 * 3", Var('H', X), 0, B(1) + B(2) + B(3) + Op('*') + Op('+'), 1},
      {"x = -5", Var('H', X), 0, B(-5), 1},
      {"x = 300", Var('H', X), 0, Tok('W', {0x2C, 0x01}), 1},
      {"x = 70000", Var('H', X), 0, Tok('I', {0x70, 0x11, 0x01, 0x00}), 1},
      {"x = 0x10000000000", Var('H', X), 0, Tok('L', {0, 0, 0, 0, 0, 1, 0, 0}), 1},
      {"x = 7 / 2.0", Var('H', X), 0, B(7) + F(2.0) + Op('/'), 2},
      {"d = d * 2", Var('H', D), 0, Var('H', D) + B(2) + Op('*'), 2},
      {"x = arr[1][2]", Var('H', X), 0, Var('V', ARR) + B(1) + B(2) + Op(')'), 1},
      {"s = 'n=' + str(x)", Var('H', S), 0, M("'n='") + Var('H', X) + Op('s') + Op('+'), 3},
      {"s = str(d)", Var('H', S), 0, Var('H', D) + Op('s'), 4},
      {"s = x", Var('H', S), 0, Var('H', X) + Op('s'), 3},
      {"x = num('12')", Var('H', X), 0, M("'12'") + Op('i'), 1},
      {"x = x >= 1 && !(x == 2)", Var('H', X), 0,
       Var('H', X) + B(1) + Op('Z') + Var('H', X) + B(2) + Op('=') + B(0) + Op('=') + Op('&'), 1},
      {"x = x % 3 | 4 ^ 5 & 6", Var('H', X), 0,
       Var('H', X) + B(3) + Op('%') + B(4) + B(5) + B(6) + Op('A') + Op('^') + Op('O'), 1},
      {"x = x <= 1 || x != 2", Var('H', X), 0, Var('H', X) + B(1) + Op('S') + Var('H', X) + B(2) + Op('!') + Op('|'), 1},
      {"x = ~x", Var('H', X), 0, Var('H', X) + B(-1) + Op('^'), 1},
      {"x = -x", Var('H', X), 0, Var('H', X) + Op('R'), 1},
      {"x = &arr[1][0]", Var('H', X), 0, Var('V', ARR, '`') + B(1) + B(0) + Op(')'), 1},
      {"x = #x", Var('H', X), 0, Var('H', X, '#'), 1},
      {"arr[x][1] += 2", Var('V', ARR) + Var('H', X) + B(1) + Op(')'), 1, B(2), 1},
      {"@arr = 5", Var('v', ARR), 0, B(5), 1},
      {"x -= 1", Var('H', X), 2, B(1), 1},
      {"x %= 2", Var('H', X), 5, B(2), 1},
      {"x ^= 1", Var('H', X), 8, B(1), 1},
      {"s += 'z'", Var('H', S), 1, M("'z'"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The global definitions give no commands, so the tested line is command 0.
    Script s = CompileMain(decls + c.line + "\n");
    ASSERT_GE(s.cmds.size(), 1u);
    const Cmd& let = s.cmds[0];
    ASSERT_EQ(let.code, kavro::cmd::LET);
    ASSERT_EQ(let.argc, 2);
    EXPECT_EQ(let.args[0].param, 0);
    EXPECT_EQ(let.args[0].selector, 1);
    EXPECT_EQ(let.args[0].op, c.op);
    EXPECT_EQ(s.Expr(0, 0), c.target);
    EXPECT_EQ(let.args[1].param, 1);
    EXPECT_EQ(let.args[1].selector, c.selector);
    EXPECT_EQ(s.Expr(0, 1), c.value);
  }
}

TEST(KavrocScript, RuntimeDefinitionsBecomeDefinitionCommands) {
  // Definitions without global or local, written after the label, are carried out when reached.
  // Three definitions and the closing RETURN make 4 commands.
  Script s = CompileMain(
      "*SYSTEM_START\n"
      "int t[2][3] = 7\n"
      "double f = 0.5\n"
      "string name\n");
  ASSERT_EQ(s.cmds.size(), 4u);
  struct Row { int code; Bytes target, value; int selector; };
  // Array sizes are written like indices, so t[2][3] pushes 2 and 3 before the closing token. A
  // string without an initial value gets an empty literal, so the second argument is present there
  // too.
  const Row rows[] = {
      {kavro::cmd::INT_VAR, Var('V', 1000) + B(2) + B(3) + Op(')'), B(7), 1},
      {kavro::cmd::FLOAT_VAR, Var('H', 1001), F(0.5), 2},
      {kavro::cmd::STRING_VAR, Var('H', 1002), M("''"), 3},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.cmds[i].code, rows[i].code);
    ASSERT_EQ(s.cmds[i].argc, 2);
    EXPECT_EQ(s.cmds[i].args[0].param, 0);
    EXPECT_EQ(s.cmds[i].args[1].param, 1);
    EXPECT_EQ(s.Expr(i, 0), rows[i].target);
    EXPECT_EQ(s.Expr(i, 1), rows[i].value);
    EXPECT_EQ(s.cmds[i].args[1].selector, rows[i].selector);
  }
}

TEST(KavrocScript, ARuntimeDefinitionMayBeRepeatedInItsFile) {
  // Both definitions must refer to the same variable, number 1000. The label between them adds no
  // command, which leaves two definitions and the RETURN.
  Script s = CompileMain("*SYSTEM_START\nint i = 1\n*again\nint i = 2\n");
  ASSERT_EQ(s.cmds.size(), 3u);
  EXPECT_EQ(s.Expr(0, 0), Var('H', 1000));
  EXPECT_EQ(s.Expr(1, 0), Var('H', 1000));
  struct Case { const char* src; const char* text; };
  // A repeat is accepted only with the same type and dimensions, and not when the name already
  // belongs to a local definition. In each source the offending line is the third.
  const Case bad[] = {{"*SYSTEM_START\nint i\ndouble i\n", "already defined"},
                      {"*SYSTEM_START\nint i\nint i[2]\n", "dimension"},
                      {"local int i\n*SYSTEM_START\nint i\n", "already defined"}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.src);
    CompileResult r = Compile({{"main.kvs", c.src}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.errors[0].line, 3);
    EXPECT_NE(r.errors[0].message.find(c.text), std::string::npos) << r.errors[0].Format();
  }
}

TEST(KavrocScript, ConstantsStandForTheirValues) {
  // The second file uses W, which only main.kvs defines. The rest of the source is valid, so the
  // failure can be tied to that one use.
  CompileResult r = Compile({{"main.kvs",
                              "const W = 640\n"
                              "const HALF = W / 2\n"
                              "const RATE = 1.5\n"
                              "const BG = 'bg\\\\' + 'a'\n"
                              "global int x = HALF + 1\n"
                              "global int cells[HALF]\n"
                              "*SYSTEM_START\n"
                              "x = W * RATE\n"
                              "TASK_END name=BG\n"},
                             {"other.kvs", "*o\nWAIT frames=W\n"}});
  ASSERT_FALSE(r.ok);  // constants belong to their file
  // W is the 13th character of its line, counted from 1: five for the command and its space, then
  // seven for frames=.
  EXPECT_EQ(r.errors[0].Format().substr(0, 15), "other.kvs:2:13:");
  r = Compile({{"main.kvs",
                "const W = 640\nconst HALF = W / 2\nconst RATE = 1.5\nconst BG = 'bg\\\\' + 'a'\n"
                "global int x = HALF + 1\nglobal int cells[HALF]\n*SYSTEM_START\nx = W * RATE\nTASK_END name=BG\n"}});
  ASSERT_TRUE(r.ok) << Errors(r);
  Script s = DecodeScript(FindFile(r, "kvbin\\kvt00000.kbn")->data, kKey);
  // In a command the constants are put in as tokens and the product is left to the engine: 640 is
  // 0x0280, stored as 80 02. RATE is a double, so the selector is 2.
  EXPECT_EQ(s.Expr(0, 1), Tok('W', {0x80, 0x02}) + F(1.5) + Op('*'));
  EXPECT_EQ(s.cmds[0].args[1].selector, 2);
  // The text constant also stays an expression of two literals and a +, it is not joined into one.
  EXPECT_EQ(s.Expr(1, 0), M("'bg\\\\'") + M("'a'") + Op('+'));
  const Bytes& v = FindFile(r, "kvbin\\kvv.kbn")->data;
  // x = 321 and cells has 320 elements: the last two definitions.
  const Bytes want = Bytes{1, 0, 0, 0, 0xE8, 0x03, 1, 0, 0x41, 0x01, 0, 0, 0, 0, 0, 0} +
                     Bytes{1, 0, 0, 0, 0xE9, 0x03, 1, 1, 0x40, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(v.size(), want.size());
  // Here HALF had to be folded, as sizes and initial values are plain numbers in this file: 640 /
  // 2 is 320 (0x0140), and HALF + 1 is 321 (0x0141).
  EXPECT_EQ(Bytes(v.end() - want.size(), v.end()), want);
  struct Case { const char* src; const char* text; };
  const Case bad[] = {{"const A = x\nglobal int x\n*SYSTEM_START\n", "undefined variable"},
                      {"const A = 1\nconst A = 2\n*SYSTEM_START\n", "already defined"},
                      {"const if = 1\n*SYSTEM_START\n", "keyword"},
                      {"*SYSTEM_START\nconst A = 1\nA = 2\n", "only a variable"}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.src);
    CompileResult e = Compile({{"main.kvs", c.src}});
    ASSERT_FALSE(e.ok);
    EXPECT_NE(e.errors[0].message.find(c.text), std::string::npos) << e.errors[0].Format();
  }
}

TEST(KavrocScript, CallValuesFillTheValueCountWord) {
  std::string ints, doubles, texts;
  // Builds 16 values of each type, the most a call takes. ints and doubles keep their last comma
  // so that the next group can follow directly; only texts ends without one.
  for (int i = 1; i <= 16; ++i) {
    ints += std::to_string(i) + ", ";
    doubles += std::to_string(i) + ".5, ";
    texts += "'t" + std::to_string(i) + "'" + (i < 16 ? ", " : "");
  }
  Script s = CompileMain("*SYSTEM_START\ngosub *sub(" + ints + doubles + texts + ")\n*sub\nreturn 1, 2.5, 'r', 3\n");
  ASSERT_EQ(s.cmds.size(), 3u);
  const Cmd& call = s.cmds[0];
  ASSERT_EQ(call.code, kavro::cmd::GOSUB);
  // 16 integers in bits 3-7, 16 doubles as 4 in bits 0-2 and 0 in bits 14-15, 16 texts in bits 9-13.
  EXPECT_EQ(call.counts, 0x2084);
  const int w = call.counts;
  EXPECT_EQ((w >> 3) & 31, 16);
  // The number of doubles is spread over two fields: bits 0-2 hold it divided by 4, and bits 14-15
  // the remainder.
  EXPECT_EQ((w & 7) * 4 + ((w >> 14) & 3), 16);
  EXPECT_EQ((w >> 9) & 31, 16);
  // The label and 48 values. The label is parameter 0, so integers start at 1, doubles at 17 and
  // texts at 33.
  ASSERT_EQ(call.argc, 49);
  EXPECT_EQ(call.args[0].param, 0);
  EXPECT_EQ(s.Expr(0, 0), M("'sub'"));
  for (int i = 1; i <= 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call.args[i].param, i);
    EXPECT_EQ(s.Expr(0, i), B(int8_t(i)));
    EXPECT_EQ(call.args[16 + i].param, 16 + i);
    EXPECT_EQ(call.args[16 + i].selector, 2);
    // Values of the form i + 0.5 are exact in binary, so comparing bytes is reliable.
    EXPECT_EQ(s.Expr(0, 16 + i), F(i + 0.5));
    EXPECT_EQ(call.args[32 + i].param, 32 + i);
    EXPECT_EQ(s.Expr(0, 32 + i), M("'t" + std::to_string(i) + "'"));
  }
  // Return values count from parameter 0: integers 0.., doubles 16.., texts 32..
  const Cmd& ret = s.cmds[1];
  ASSERT_EQ(ret.code, kavro::cmd::RETURN);
  // Two integers, one double and one text. A single double leaves bits 0-2 at 0 and sets only the
  // remainder, 1 << 14.
  EXPECT_EQ(ret.counts, (2 << 3) | (1 << 14) | (1 << 9));
  ASSERT_EQ(ret.argc, 4);
  // Arguments keep the written order, but each type counts in its own range: 1 goes to 0, 2.5 to
  // 16, 'r' to 32, and 3 is the second integer, 1.
  const int params[] = {0, 16, 32, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ret.args[i].param, params[i]);

  // A call without values has the label alone and a zero word.
  Script bare = CompileMain("*SYSTEM_START\ngosub *SYSTEM_START\n");
  EXPECT_EQ(bare.cmds[0].argc, 1);
  EXPECT_EQ(bare.cmds[0].counts, 0);

  // A label named at run time.
  Script computed = CompileMain("global string where = 'sub'\n*SYSTEM_START\ngosub ('s' + where)(1)\ngosub where\n");
  EXPECT_EQ(computed.Expr(0, 0), M("'s'") + Var('H', 1000) + Op('+'));
  // The first parentheses hold the label's expression and the second the values, so one integer is
  // counted.
  EXPECT_EQ(computed.cmds[0].counts, 1 << 3);
  EXPECT_EQ(computed.Expr(1, 0), Var('H', 1000));
  // A label has to be a text; an integer expression is refused.
  EXPECT_FALSE(Compile({{"main.kvs", "*SYSTEM_START\ngosub (1 + 2)\n"}}).ok);

  // ints ends in a comma, so this adds a 17th integer, one more than the limit.
  CompileResult over = Compile({{"main.kvs", "*SYSTEM_START\ngosub *SYSTEM_START(" + ints + "17)\n"}});
  EXPECT_FALSE(over.ok);
}

TEST(KavrocScript, TextsBecomeCp932LiteralsWithTrailBackslashesKept) {
  struct Case { const char* what; std::string source; std::string payload; };
  // In the first case 0x5C is the second half of a character and must stay single, while a real
  // backslash is stored doubled. The delimiter is chosen by the content: a text with a single
  // quote is put in double quotes, and one with both kinds in backquotes. \n and \t become the
  // control characters themselves, but \f is no escape and keeps its backslash.
  const Case cases[] = {
      {"trail byte 0x5C stays single", "'表'", "'\x95\x5C'"},
      {"a lone backslash is doubled", "'a\\\\b'", "'a\\\\b'"},
      {"a quote picks another delimiter", "\"it's\"", "\"it's\""},
      {"line feed and tab", "'a\\nb\\t'", "'a\nb\t'"},
      {"both quotes", "'x\\'\"y'", "`x'\"y`"},
      {"empty", "''", "''"},
      {"a backslash before another letter stays", "'bg\\forest'", "'bg\\\\forest'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script s = CompileMain("*SYSTEM_START\nTASK_END name=" + c.source + "\n");
    ASSERT_EQ(s.cmds[0].code, kavro::cmd::TASK_END);
    EXPECT_EQ(s.cmds[0].args[0].selector, 3);
    EXPECT_EQ(s.Expr(0, 0), M(c.payload));
  }
  // A label name outside ASCII is stored in CP932.
  CompileResult r = Compile({{"main.kvs", "*SYSTEM_START\ngoto *表示\n*表示\n"}});
  ASSERT_TRUE(r.ok) << Errors(r);
  LabelTable t = DecodeLabels(FindFile(r, "kvbin\\kvl.kbn")->data);
  const std::string cp = "\x95\x5C\x8E\xA6";
  // The hash is computed over the CP932 bytes, so the lookup must be given those and not the UTF-8
  // name.
  ASSERT_GE(FindLabel(t, cp, kavro::MurmurHash2(std::string_view(cp), 0)), 0);
  Script s = DecodeScript(FindFile(r, "kvbin\\kvt00000.kbn")->data, kKey);
  // The jump finds its label by name at run time, so the literal must hold the same bytes as the
  // label table.
  EXPECT_EQ(s.Expr(0, 0), M("'" + cp + "'"));
}

TEST(KavrocScript, ADoubleConditionIsComparedWithZero) {
  // A double condition is read in doubles and truncated by the engine, so
  // 0.5 must become "0.5 != 0.0" to count as true.
  Script s = CompileMain("global double h\n*SYSTEM_START\nif h\nelif h > 1\nendif\nif 1\nendif\n");
  // The commands are the if, the exit before elif, the elif check, the endif and the second if, so
  // the indices 0, 2 and 4 below are the three conditions.
  ASSERT_GE(s.cmds.size(), 5u);
  EXPECT_EQ(s.cmds[0].code, kavro::cmd::BLOCK_BEGIN);
  EXPECT_EQ(s.cmds[0].args[0].selector, 2);
  EXPECT_EQ(s.Expr(0, 0), Var('H', 1000) + F(0.0) + Tok('!'));
  EXPECT_EQ(s.cmds[2].code, kavro::cmd::BLOCK_CHECK);
  // h > 1 has a double operand, so the whole condition counts as double and is compared with 0.0
  // as well.
  EXPECT_EQ(s.Expr(2, 0), Var('H', 1000) + B(1) + Tok('>') + F(0.0) + Tok('!'));
  // an integer condition is left as written
  EXPECT_EQ(s.cmds[4].code, kavro::cmd::BLOCK_BEGIN);
  EXPECT_EQ(s.Expr(4, 0), B(1));
}

TEST(KavrocScript, CommandsTakeNamedParametersWithOperators) {
  Script s = CompileMain("global int n\n*SYSTEM_START\nTASK name='t' label=*worker priority+=n i1=2.5 rerun=1\n*worker\n");
  const Cmd& c = s.cmds[0];
  ASSERT_EQ(c.code, kavro::cmd::TASK);
  ASSERT_EQ(c.argc, 5);
  struct A { int param, selector, op; Bytes expr; };
  // Arguments stay in the order written and carry the identifier of their parameter, so label with
  // 34 comes before priority with 3. += sets op to 1, and a label given as *worker becomes a text
  // literal.
  const A want[] = {{0, 3, 0, M("'t'")}, {34, 3, 0, M("'worker'")}, {3, 1, 1, Var('H', 1000)}, {4, 2, 0, F(2.5)}, {37, 1, 0, B(1)}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.args[i].param, want[i].param);
    EXPECT_EQ(c.args[i].selector, want[i].selector);
    EXPECT_EQ(c.args[i].op, want[i].op);
    EXPECT_EQ(s.Expr(0, i), want[i].expr);
  }
}

TEST(KavrocScript, AStatementContinuesOverLinesEndingInABackslash) {
  Script s = CompileMain(
      "*SYSTEM_START\n"
      "TASK name='t' \\  ; the task\n"
      "     label=*w \\\n"
      "     priority=2\n"
      "WAIT frames=1\n"
      "*w\n");
  // TASK, WAIT and the closing RETURN: the three joined lines count as one statement.
  ASSERT_EQ(s.cmds.size(), 3u);
  EXPECT_EQ(s.cmds[0].code, kavro::cmd::TASK);
  // The command carries the line where its statement starts, not the one where it ends.
  EXPECT_EQ(s.cmds[0].line, 2);
  EXPECT_EQ(s.cmds[0].argc, 3);
  EXPECT_EQ(s.cmds[1].line, 5);  // lines after the statement keep their numbers
  // An error in a continuation line names that line and its own column.
  CompileResult r = Compile({{"main.kvs", "*SYSTEM_START\nTASK name='t' \\\n  label=*w \\\n  prio=2\n*w\n"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.errors[0].Format().substr(0, 13), "main.kvs:4:3:") << r.errors[0].Format();
  // A backslash followed by more than a comment is no continuation.
  EXPECT_FALSE(Compile({{"main.kvs", "*SYSTEM_START\nWAIT \\ frames=1\n"}}).ok);
}

TEST(KavrocScript, ErrorsNameFileLineAndColumn) {
  struct Case {
    const char* what;
    std::string main;
    std::string sub;
    // The place of the first error; an empty sub means that main.kvs is compiled alone.
    std::string where;  // "file:line:col"
    std::string text;
  };
  const std::string head = "global int x\n*SYSTEM_START\n";
  // The column points at the part that is wrong, not at the start of the statement: a label error
  // at the name after the star, an operator error at the operator, an unsuitable value at the
  // value. Unclosed constructs are reported where they open: the loop at its own line and the text
  // at its first quote.
  const Case cases[] = {
      {"undefined label", head + "goto *nowhere\n", "", "main.kvs:3:7", "undefined label *nowhere"},
      {"undefined label in a call", head + "gosub *gone(1)\n", "", "main.kvs:3:8", "undefined label *gone"},
      {"undefined variable", head + "x = y + 1\n", "", "main.kvs:3:5", "undefined variable 'y'"},
      {"undefined variable as a statement", head + "\ny = 1\n", "", "main.kvs:4:1", "'y'"},
      {"undefined parameter", head + "WAIT frame=3\n", "", "main.kvs:3:6", "no parameter 'frame'"},
      {"text added to a number", head + "x = 'a' + 1\n", "", "main.kvs:3:9", "'+'"},
      {"integer operator among doubles", head + "x = x % 2 + 1.5\n", "", "main.kvs:3:7", "integer-only"},
      {"integer operator in a value for a double", "global double d\nglobal int i\n*SYSTEM_START\nd += i % 2\n", "",
       "main.kvs:4:8", "integer-only"},
      {"a double for a task's double argument", "*SYSTEM_START\nTASK name='t' label=*w d1=2 d2=2.5\n*w\n", "",
       "main.kvs:2:32", "TASK d2"},
      {"a double for the double CHAR_INFO searches", "global double d[3]\nglobal int n\n*SYSTEM_START\n"
       "CHAR_INFO var=d result=n find=1 find_dbl=0.5\n", "", "main.kvs:4:42", "CHAR_INFO find_dbl"},
      {"a double for MATH abs", "global double d\n*SYSTEM_START\nMATH var=d p=d * 2 abs=1\n", "", "main.kvs:3:14",
       "abs"},
      {"bitwise operator in a value for a double element", "global double d[2]\n*SYSTEM_START\nd[1] = 6 & 3\n", "",
       "main.kvs:3:10", "integer-only"},
      {"wrong index count", "global int a[2][2]\n*SYSTEM_START\na[1] = 2\n", "", "main.kvs:3:1", "dimension"},
      {"endif without if", head + "endif\n", "", "main.kvs:3:1", "endif without if"},
      {"open loop", head + "loop 3\n", "", "main.kvs:3:1", "loop without endloop"},
      {"break outside a loop", head + "break\n", "", "main.kvs:3:1", "outside a loop"},
      {"duplicate label", head, "*SYSTEM_START\n", "sub.kvs:1:2", "already defined at main.kvs:2"},
      {"unterminated text", head + "x = 'abc\n", "", "main.kvs:3:5", "unterminated"},
      {"control command written directly", head + "GOTO label='x'\n", "", "main.kvs:3:1", "own statement"},
      {"variable defined twice", head + "global int x\n", "", "main.kvs:3:12", "already defined"},
      {"text into an integer", head + "x = 'a'\n", "", "main.kvs:3:5", "text"},
      {"a call text computed from a double", head + "gosub *SYSTEM_START(str(1.5))\n", "", "main.kvs:3:21", "doubles"},
      {"an initial text computed from a double", "global string s = str(2.5)\n*SYSTEM_START\n", "", "main.kvs:1:19", "doubles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SourceFile> files = {{"main.kvs", c.main}};
    if (!c.sub.empty()) files.push_back({"sub.kvs", c.sub});
    CompileResult r = Compile(files);
    EXPECT_FALSE(r.ok);
    // One error anywhere withholds all files, including those of scripts without errors.
    EXPECT_TRUE(r.files.empty());
    ASSERT_FALSE(r.errors.empty());
    const std::string first = r.errors[0].Format();
    // The colon is compared too, otherwise an expected column 1 would also match 14.
    EXPECT_EQ(first.substr(0, c.where.size() + 1), c.where + ":") << first;
    EXPECT_NE(first.find(c.text), std::string::npos) << first;
  }
  // A broken opening line gives one error, not a second one at its end.
  for (const char* src : {"*SYSTEM_START\nif 1 +\n  WAIT frames=1\nelif 2\nelse\nendif\n",
                          "*SYSTEM_START\nloop 'a'\n  break\nendloop\n"}) {
    SCOPED_TRACE(src);
    CompileResult r = Compile({{"main.kvs", src}});
    ASSERT_FALSE(r.ok);
    // The if or loop must count as open even when its condition is broken. Otherwise the elif,
    // break or end line below would be reported as having no opening.
    EXPECT_EQ(r.errors.size(), 1u) << Errors(r);
    EXPECT_EQ(r.errors[0].line, 2);
  }
  CompileResult none = Compile({{"main.kvs", "x = 1\n"}});
  EXPECT_FALSE(none.ok);
  // This source is valid apart from the missing start label, so the message must name it.
  CompileResult no_start = Compile({{"main.kvs", "*begin\n"}});
  ASSERT_FALSE(no_start.ok);
  EXPECT_NE(Errors(no_start).find("SYSTEM_START"), std::string::npos);
}

TEST(KavrocScript, SystemVariablesAreKnownByName) {
  Script s = CompileMain(
      "global int x\nglobal int arr[2][3]\n*SYSTEM_START\n"
      "x = sys_pi\n"
      "sys_dropped_count = 0\n"
      "x = sys_ref_int[&arr][1][2]\n");
  ASSERT_EQ(s.cmds.size(), 4u);
  // System variables have fixed numbers below 1000, here 10, 15 and 50, and need no definition in
  // the script.
  EXPECT_EQ(s.Expr(0, 1), Var('H', 10));
  EXPECT_EQ(s.cmds[0].args[1].selector, 2);  // a double system variable
  EXPECT_EQ(s.Expr(1, 0), Var('H', 15));
  // The reference to arr is passed as the first index of variable 50, followed by the two real
  // indices. arr is the second global, hence 1001.
  EXPECT_EQ(s.Expr(2, 1), Var('V', 50) + Var('H', 1001, '`') + B(1) + B(2) + Op(')'));

  // sys_dropped_count was accepted as a target above, so the refusal concerns this variable and
  // not system variables in general.
  CompileResult r = Compile({{"main.kvs", "*SYSTEM_START\nsys_pi = 3\n"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.errors[0].Format().substr(0, 13), "main.kvs:2:1:");
  EXPECT_NE(r.errors[0].message.find("cannot be assigned"), std::string::npos);
  // A script cannot take the name of a system variable for its own.
  CompileResult clash = Compile({{"main.kvs", "global int sys_pi\n*SYSTEM_START\n"}});
  EXPECT_FALSE(clash.ok);
}

TEST(KavrocScript, LimitsOfTheEngineAreRefusedAtCompileTime) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // One literal and 1023 more joined by +, 1024 in all.
  std::string texts = "'a'";
  for (int i = 1; i < 1024; ++i) texts += " + 'a'";
  struct Case { const char* what; std::string body; const char* text; };
  // Several rows lie just beyond a limit: 4096 bytes against 4095, 64 levels against the 63
  // accepted at the end of the test, and 2001 * 2000 = 4002000 elements against 4000000. The
  // blocks and loops are left unclosed on purpose, because the depth error has to be the first one
  // reported.
  const Case cases[] = {
      {"parentheses nested without end", "x = " + repeat("(", 5000) + "1" + repeat(")", 5000), "nested too deeply"},
      {"prefix operators without end", "x = " + repeat("-", 5000) + "x", "nested too deeply"},
      {"a text of 4096 bytes", "s = '" + std::string(4096, 'a') + "'", "4095"},
      {"more texts than string buffers", "s = " + texts, "too many texts"},
      {"blocks 64 deep", repeat("if 1\n", 64), "nested too deeply"},
      {"loops 64 deep", repeat("loop\n", 64), "nested too deeply"},
      {"100 arguments", "WAIT" + repeat(" frames=1", 100), "too many arguments"},
      {"an array above 4000000 elements", "global int big[2001][2000]", "4000000"},
      {"an array size of 0", "global int none[0]", "1 or more"},
      {"nine dimensions", "global int d9[1][1][1][1][1][1][1][1][1]", "8 dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompileResult r = Compile({{"main.kvs", "global int x\nglobal string s\n*SYSTEM_START\n" + c.body + "\n"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.errors[0].file, "main.kvs");
    EXPECT_GE(r.errors[0].line, 4);
    EXPECT_NE(r.errors[0].message.find(c.text), std::string::npos) << r.errors[0].Format();
  }
  // The deepest levels that the engine runs are accepted.
  EXPECT_TRUE(Compile({{"main.kvs", "*SYSTEM_START\n" + repeat("if 1\n", 63) + repeat("endif\n", 63)}}).ok);
  // 2000 * 2000 is exactly 4000000, so the limit itself is still allowed.
  EXPECT_TRUE(Compile({{"main.kvs", "global int a[2000][2000]\n*SYSTEM_START\n"}}).ok);
}

TEST(KavrocScript, ReturnInsideABlockFirstRestoresTheCallDepths) {
  CompileResult r = Compile({{"main.kvs",
                              "global int x\n"      // 1
                              "*SYSTEM_START\n"     // 2
                              "gosub *f\n"          // 3  0 GOSUB
                              "*f\n"                // 4
                              "if x == 1\n"         // 5  1 BLOCK_BEGIN
                              "  loop\n"            // 6  2 LOOP_BEGIN
                              "    return 7\n"      // 7  3 GOTO to the hidden label
                              "  endloop\n"         // 8  4 LOOP_END
                              "endif\n"             // 9  5 BLOCK_END
                              "return 8\n"}});      // 10 6 RETURN, 7 implicit RETURN, 8 RETURN 7
  ASSERT_TRUE(r.ok) << Errors(r);
  Script s = DecodeScript(FindFile(r, "kvbin\\kvt00000.kbn")->data, kKey);
  // One more than the statements would suggest: return 7 gives a jump at its place and the real
  // RETURN behind the script's closing one, where normal flow does not arrive.
  ASSERT_EQ(s.cmds.size(), 9u);
  EXPECT_EQ(s.cmds[3].code, kavro::cmd::GOTO);
  EXPECT_EQ(s.cmds[6].code, kavro::cmd::RETURN);
  EXPECT_EQ(s.Expr(6, 0), B(8));
  const Cmd& late = s.cmds[8];
  EXPECT_EQ(late.code, kavro::cmd::RETURN);
  // The moved command keeps the line of the return statement it came from.
  EXPECT_EQ(late.line, 7);
  EXPECT_EQ(late.counts, 1 << 3);
  EXPECT_EQ(s.Expr(8, 0), B(7));
  // The jump's label sits at depth 0, so the jump restores the depths of the call.
  const Bytes lit = s.Expr(3, 0);
  // The literal is the letter M, two length bytes and a quoted name. More than 5 bytes means that
  // the name is not empty.
  ASSERT_GT(lit.size(), 5u);
  // Drops M, the length and the opening quote at the front and the closing quote at the end. The
  // generated name is read from the jump so that the test does not depend on how it is formed.
  const std::string name(lit.begin() + 4, lit.end() - 1);
  LabelTable t = DecodeLabels(FindFile(r, "kvbin\\kvl.kbn")->data);
  const int i = FindLabel(t, name, kavro::MurmurHash2(std::string_view(name), 0));
  ASSERT_GE(i, 0) << name;
  EXPECT_EQ(t.labels[i].command, 8);
  EXPECT_EQ(t.labels[i].block_depth, 0);
  EXPECT_EQ(t.labels[i].loop_depth, 0);
}

TEST(KavrocScript, ConstantArgumentsOutsideTheirRangeAreRefused) {
  struct Case { const char* line; bool ok; };
  // The value is converted to an integer before the check: 0.5 truncates to 0 and fails the
  // minimum of 1. 1e300 and the infinite product do not fit in 64 bits and convert to the lowest
  // integer, so they are refused as well. rate=x passes because its value is not known when
  // compiling.
  const Case cases[] = {
      {"FRAME_RATE rate=1", true},         {"FRAME_RATE rate=0", false},  // range 2: 1 or more
      {"FRAME_RATE rate=0.5", false},      {"FRAME_RATE rate=x", true},   // variables are checked when they run
      {"LAYER_LOAD tone=0xFFFFFF", true},  {"LAYER_LOAD tone=-1", false},  // range 25: a colour
      {"LAYER_LOAD draw_flag=1", true},    {"LAYER_LOAD draw_flag=2", false},  // range 3: 0 to 1
      {"FRAME_RATE rate=1e300", false},    {"FRAME_RATE rate=-1e300 * 1e300", false},  // truncate like the engine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CompileResult r = Compile({{"main.kvs", std::string("global int x\n*SYSTEM_START\n") + c.line + "\n"}});
    EXPECT_EQ(r.ok, c.ok) << Errors(r);
    // The check for an empty list avoids reading errors[0] when a row was wrongly accepted; the
    // comparison above has already recorded that.
    if (!c.ok && !r.errors.empty()) {
      EXPECT_EQ(r.errors[0].line, 3);
      EXPECT_NE(r.errors[0].message.find("outside the range"), std::string::npos);
    }
  }
}
