// The compiler proper: two passes over all scripts. The first collects labels
// and variable declarations (globals are visible in every script), the second
// turns each statement into commands, argument records and expression streams.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command_ids.h"
#include "common/cp932.h"
#include "data_tables.h"
#include "engine_files.h"
#include "expression_code.h"
#include "game_config.h"
#include "kavroc.h"
#include "source_lexer.h"

namespace kavro::kavroc {

// A line of 0 or less marks a message about a whole file or the whole game, which is printed
// without a position: "(game): no *.kvs script found".
std::string Diagnostic::Format() const {
  if (line <= 0) return file + ": " + message;
  return file + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + message;
}

namespace {

constexpr int kMaxNesting = 63;        // deepest block or loop level the engine runs
constexpr int kMaxArguments = 99;      // argument numbers of one command
constexpr int kMaxTextBytes = 4095;    // texts inside expressions stay below 4096 bytes
constexpr int kMaxCallValues = 16;     // values of one kind in a call or return
// AllocateVariable hands out numbers from here up to 65535, over all scripts together.
constexpr int kFirstUserVariable = 1000;
constexpr int64_t kMaxElements = 4000000;
constexpr int kMaxExpressionNesting = 200;  // keeps the recursive parser's stack small

enum class Ty { kInt, kDouble, kText };

// A double truncated toward zero as the processor converts it: NaN and values
// outside the 64-bit range give INT64_MIN (a plain cast would be undefined).
int64_t TruncateToInt64(double d) {
  // Written as a negated range test because every comparison with NaN is false, which sends NaN
  // down the same path as a value out of range.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

const char* TypeName(Ty t) { return t == Ty::kInt ? "integer" : t == Ty::kDouble ? "double" : "text"; }

// What a name stands for. Expressions carry just the number; name, type and dimensions serve the
// checks made while compiling.
struct Variable {
  std::string name;
  uint16_t number = 0;
  Ty type = Ty::kInt;
  // With 0 here ParseVariableAccess accepts whatever number of indices it finds, up to its limit
  // of 8.
  int dims = 0;
  bool system = false;
  // Looked at for system variables only, in CompileAssignment.
  bool assignable = true;
  bool indirect = false;  // any number of indices
  // Declare lets such a variable be defined again in the same file, provided that type and number
  // of dimensions agree.
  bool runtime = false;   // defined by a command when its line runs
  std::string where;  // "file:line" of the declaration
};

// Thrown inside the compiler to abandon the current statement; never leaves this file.
struct StatementError {
  // Counted over the joined lines of a continued statement; StatementErrorAt turns it back into a
  // line and column of the source.
  int col;
  std::string message;
};

// A compiled expression and what the compiler knows about it.
struct Expr {
  // Postfix code: the operands come first, then the operator. Two parts are therefore combined by
  // appending one to the other and adding an opcode.
  Bytes code;
  // Type of the result, which can differ from the context the stream runs in: 1.5 < 2 is an
  // integer, yet double_context is true for it.
  Ty type = Ty::kInt;
  bool double_context = false;  // holds a double: the whole stream runs in double context
  int int_only_col = 0;         // column of an integer-only operator (0: none)
  bool is_variable = false;     // a bare variable or element (an output argument may be any type)
  bool uses_variables = false;
  // Set while the value can be computed here. After Finish an expression with doubles may have
  // both constants set, so code that wants the fraction must look at double_const first.
  std::optional<int64_t> int_const;
  std::optional<double> double_const;
  int col = 0;
};

// The selector follows the context of the stream, not the type of its result: 1.5 < 2 gives an
// integer but needs selector 2.
uint8_t NumberSelector(const Expr& e) { return e.double_context ? 2 : 1; }
uint8_t TextSelector(const Expr& e) { return e.double_context ? 4 : 3; }

struct ScriptSource {
  std::string name;  // '/' separated
  int number = 0;
  std::vector<std::vector<Token>> lines;  // tokens of each line (index = line - 1)
  // False once the lexer or pass 1 has reported the line. Later steps skip such a line, so one
  // mistake is not reported twice.
  std::vector<bool> line_ok;
  // Statements continued over several lines: for the index of the first
  // line, where each further line starts (column offset, line number).
  std::map<int, std::vector<std::pair<int, int>>> continued;
  std::map<std::string, Variable> locals;
  std::map<std::string, Expr> constants;  // "const NAME = value" of this file
  std::map<std::string, std::string> constant_where;
};

// Found through the UTF-8 name as written in the scripts; the entry of labels_ that index points
// to holds the CP932 form and, after pass 2, the command.
struct LabelInfo {
  std::string where;
  int script = 0;
  size_t index = 0;  // position in the label list
};

// One open "if" or "loop". Frames form a stack, so a closing word must match the innermost one,
// and whatever is left at the end of the script was not closed.
struct BlockFrame {
  bool is_loop = false;
  int line = 0;
  int col = 0;
  size_t begin = 0;               // index of BLOCK_BEGIN / LOOP_BEGIN
  // It is -1 after an else and for an "if" whose line failed. Cast to size_t that lies beyond
  // every command, so SetTarget leaves the commands alone.
  long pending_next = -1;         // command whose "next" record still needs a target
  bool has_else = false;
};

// An object serves for a single Run: the maps of names, the labels and the variable numbers are
// filled as it goes and are not cleared.
class Compiler {
 public:
  explicit Compiler(const CompileOptions& options) : options_(options) {}

  CompileResult Run(std::vector<SourceFile> sources, std::string_view game_cfg);

 private:
  // Diagnostics.
  void Error(const std::string& file, int line, int col, std::string message) {
    errors_.push_back({file, line, col, std::move(message)});
  }
  // An error in a statement, placed on the physical line its column falls in.
  void StatementErrorAt(const ScriptSource& s, int line, int col, std::string message) {
    if (auto it = s.continued.find(line - 1); it != s.continued.end()) {
      int offset = 0, at = line;
      // The entries are in rising order, so the last one that lies before the column wins.
      for (const auto& [start, number] : it->second)
        if (col > start) offset = start, at = number;
      line = at;
      col -= offset;
    }
    Error(s.name, line, col, std::move(message));
  }
  [[noreturn]] static void Fail(int col, std::string message) { throw StatementError{col, std::move(message)}; }

  // Pass 1.
  void CollectLine(ScriptSource& s, int line, const std::vector<Token>& toks);
  void Declare(ScriptSource& s, int line, const std::vector<Token>& toks, size_t pos, int scope);
  void DefineConstant(ScriptSource& s, int line, const std::vector<Token>& toks);
  void CheckNewName(const ScriptSource& s, const Token& name);
  uint16_t AllocateVariable(int col);

  // Pass 2.
  void CompileScript(ScriptSource& s);
  void CompileLine(const std::vector<Token>& toks, int line);
  void CompileCommand(int code, const std::vector<Token>& toks, size_t pos, int line);
  void CompileAssignment(const std::vector<Token>& toks, size_t pos, int line);
  void CompileRuntimeDeclaration(const std::vector<Token>& toks, size_t pos, int line);
  void CompileGosub(const std::vector<Token>& toks, size_t pos, int line);
  void CompileReturn(const std::vector<Token>& toks, size_t pos, int line);
  void EmitReturn(const std::vector<Expr>& values, uint16_t word, int line);

  // Expressions.
  Expr ParseExpression(bool finish = true);
  Expr ParseBinary(int level);
  Expr ParseUnary();
  Expr ParsePrimary();
  Expr ParseVariableAccess(const Variable& v, char kind_char, int col, bool allow_whole);
  void Finish(Expr& e);
  // Two checks share this work: the operands must be integers here, and the column is kept for
  // Finish, because a double may still join the same stream later, as in (a & 1) + 0.5.
  void CheckIntOnly(Expr& e, const Expr& a, const Expr& b, int col) {
    if (a.type != Ty::kInt || b.type != Ty::kInt) Fail(col, "this operator needs integer operands");
    e.int_only_col = col;
  }
  const Variable* FindVariable(const std::string& name) const;
  std::string LabelText(const Token& t);

  // Code emission.
  CommandRecord& Emit(int code, int line, uint16_t counts = 0) {
    script_.commands.push_back({static_cast<uint8_t>(code), counts, line, {}});
    // Use the reference before the next Emit, since adding another command may move the earlier
    // ones.
    return script_.commands.back();
  }
  void AddArg(CommandRecord& c, int param, uint8_t selector, uint8_t op, const Expr& e) {
    if (c.args.size() >= kMaxArguments) Fail(e.col, "too many arguments in one command (at most 99)");
    ArgRecord a;
    a.param = static_cast<uint8_t>(param);
    a.selector = selector;
    a.op = op;
    // All arguments of a script share one data section. The offset has to be taken before the code
    // is appended, so that it marks the start of this argument.
    a.offset = static_cast<uint32_t>(script_.data.size());
    a.length = static_cast<uint32_t>(e.code.size());
    script_.data.insert(script_.data.end(), e.code.begin(), e.code.end());
    c.args.push_back(a);
  }
  // Adds a record without an expression, whose length field is there for SetTarget to fill with a
  // command index.
  void AddTarget(CommandRecord& c, int param) {
    ArgRecord a;
    a.param = static_cast<uint8_t>(param);
    c.args.push_back(a);
  }
  void SetTarget(size_t command, int param, uint32_t target) {
    if (command >= script_.commands.size()) return;  // the opening line had an error
    for (ArgRecord& a : script_.commands[command].args)
      if (a.param == param) a.length = target;
  }
  // Blocks and loops lie on one stack but are counted apart, because each kind has its own limit
  // and each label records both depths.
  int BlockDepth() const { return static_cast<int>(std::count_if(frames_.begin(), frames_.end(), [](const BlockFrame& f) { return !f.is_loop; })); }
  int LoopDepth() const { return static_cast<int>(frames_.size()) - BlockDepth(); }

  // Token cursor of the statement being compiled.
  const Token& Peek(size_t ahead = 0) const { return (*toks_)[std::min(pos_ + ahead, toks_->size() - 1)]; }
  // Stays on the last token instead of running past it, so reading on at the end of a statement
  // keeps giving the end token.
  const Token& Next() { const Token& t = Peek(); if (pos_ + 1 < toks_->size()) ++pos_; return t; }
  bool IsPunct(const char* p, size_t ahead = 0) const { return Peek(ahead).kind == Token::kPunct && Peek(ahead).text == p; }
  bool Accept(const char* p) { if (IsPunct(p)) { Next(); return true; } return false; }
  void Expect(const char* p) { if (!Accept(p)) Fail(Peek().col, std::string("expected '") + p + "'"); }
  void ExpectEnd() { if (Peek().kind != Token::kEnd) Fail(Peek().col, "unexpected '" + TokenText(Peek()) + "'"); }
  static std::string TokenText(const Token& t) { return t.kind == Token::kString ? "'" + t.text + "'" : t.text; }

  Expr TextLiteral(const std::string& utf8, int col) {
    bool ok = true;
    // The limit below counts CP932 bytes, not the bytes of the UTF-8 source: a hiragana letter
    // takes 3 bytes there and 2 here.
    std::string cp = Utf8ToCp932(utf8, &ok);
    if (!ok) Fail(col, "text holds a character that has no CP932 form");
    if (cp.size() > kMaxTextBytes) Fail(col, "text longer than 4095 bytes");
    Expr e;
    e.type = Ty::kText;
    e.col = col;
    // The text is stored between two equal delimiter bytes that must not occur in it, so a text
    // that uses up every candidate cannot be written.
    if (!EmitText(e.code, cp)) Fail(col, "text holds every possible delimiter byte");
    return e;
  }
  // A text passes unchanged. A number gets the conversion opcode appended and keeps
  // double_context, so that TextSelector still picks 4 for a text made from doubles. Its constants
  // go, as they no longer describe the result.
  Expr ToText(Expr e) {
    if (e.type != Ty::kText) {
      EmitOp(e.code, 's');
      e.type = Ty::kText;
      e.int_const.reset();
      e.double_const.reset();
    }
    return e;
  }
  // Label names, call texts and initial texts are read by the engine's plain
  // string evaluator, which computes numbers in integers: str(1.5) would give
  // "1" there. Such texts must not depend on doubles.
  void RequirePlainText(const Expr& e, const char* what) {
    if (e.double_context)
      Fail(e.col, std::string(what) + " is computed in integers by the engine; it cannot use doubles (assign it to a string variable first)");
  }
  int64_t ConstInt(const Expr& e, const char* what) {
    if (!e.int_const) Fail(e.col, std::string(what) + " must be a constant integer");
    return *e.int_const;
  }

  // A reference, so the caller's options must live as long as the compiler.
  const CompileOptions& options_;
  std::vector<Diagnostic> errors_;
  std::vector<ScriptSource> scripts_;
  std::map<std::string, Variable> globals_;
  std::map<std::string, Variable> system_;
  std::map<std::string, LabelInfo> label_index_;
  std::vector<LabelDef> labels_;
  std::vector<VariableDef> defs_;
  int next_variable_ = kFirstUserVariable;

  // State of the script being compiled.
  ScriptSource* cur_ = nullptr;
  CompiledScript script_;
  std::vector<BlockFrame> frames_;
  const std::vector<Token>* toks_ = nullptr;
  size_t pos_ = 0;
  int nesting_ = 0;
  // A "return" written inside an open block or loop. Its value code is kept until CompileScript
  // has reached the end of the script and can place the real RETURN there.
  struct PendingReturn {
    std::string label;
    std::vector<Expr> values;
    uint16_t counts = 0;
    int line = 0;
  };
  std::vector<PendingReturn> pending_returns_;
};

// ---------------------------------------------------------------- pass 1

uint16_t Compiler::AllocateVariable(int col) {
  // The counter is wider than 16 bits, so it can reach 65536 and be caught here before the cast
  // would turn that into 0.
  if (next_variable_ > 0xFFFF) Fail(col, "too many variables (numbers above 65535)");
  return static_cast<uint16_t>(next_variable_++);
}

bool IsTypeWord(const Token& t) {
  return t.kind == Token::kIdent && (t.text == "int" || t.text == "double" || t.text == "float" || t.text == "string");
}
// Both "double" and "float" mean the 64-bit type. Other words also end up as kDouble, so the
// caller must have tested IsTypeWord first.
Ty TypeOfWord(const std::string& w) { return w == "int" ? Ty::kInt : w == "string" ? Ty::kText : Ty::kDouble; }

// Takes in labels, constants and declarations and passes over other statements. As this is
// finished for all scripts before pass 2, a command may use a label or global that is defined
// further down or in another script.
void Compiler::CollectLine(ScriptSource& s, int line, const std::vector<Token>& toks) {
  cur_ = &s;  // constants of this file may appear in initial values
  toks_ = &toks;
  pos_ = 0;
  const Token& first = toks[0];
  try {
    if (first.kind == Token::kPunct && first.text == "*") {
      const Token& name = toks[1];
      // The name must touch the star. The test also has to come before toks[2] is read, because a
      // lone "*" has just the end token after it.
      if (name.kind != Token::kIdent || name.col != first.col + 1) Fail(first.col, "expected a label name after '*'");
      if (toks[2].kind != Token::kEnd) Fail(toks[2].col, "nothing may follow a label on its line");
      // Labels share one set of names over all scripts, so the same name in two files is an error
      // too.
      auto it = label_index_.find(name.text);
      if (it != label_index_.end()) Fail(name.col, "label *" + name.text + " already defined at " + it->second.where);
      bool ok = true;
      std::string cp = Utf8ToCp932(name.text, &ok);
      if (!ok || cp.size() > 255) Fail(name.col, "label name too long or not representable in CP932");
      // The size before push_back is the position that the definition is about to get; pass 2 uses
      // it to fill in the command and the depths.
      label_index_[name.text] = {s.name + ":" + std::to_string(line), s.number, labels_.size()};
      LabelDef def;
      def.name = cp;
      def.script = static_cast<uint16_t>(s.number);
      def.command = -1;  // filled in pass 2
      labels_.push_back(def);
    } else if (first.kind == Token::kIdent && first.text == "const") {
      DefineConstant(s, line, toks);
    } else if (first.kind == Token::kIdent && (first.text == "global" || first.text == "local")) {
      Declare(s, line, toks, 1, first.text == "global" ? 1 : 2);
    } else if (IsTypeWord(first)) {
      Declare(s, line, toks, 0, 0);
    }
  } catch (const StatementError& e) {
    StatementErrorAt(s, line, e.col, e.message);
    // Keeps pass 2 away from this line. A label or run-time declaration could otherwise be
    // compiled without the entry that pass 1 should have made for it.
    s.line_ok[line - 1] = false;
  }
}

// Declarations: "global|local TYPE NAME[d]... [group N] [= value]" become
// variable definitions; "TYPE NAME[d]... [= value]" is compiled in pass 2 into
// a definition command and only reserves its number here.
void Compiler::Declare(ScriptSource& s, int line, const std::vector<Token>& /*toks*/, size_t pos, int scope) {
  pos_ = pos;
  if (!IsTypeWord(Peek())) Fail(Peek().col, "expected int, double or string");
  const Ty type = TypeOfWord(Next().text);
  const Token& name = Next();
  if (name.kind != Token::kIdent) Fail(name.col, "expected a variable name");
  CheckNewName(s, name);
  const Variable* again = nullptr;  // a run-time definition repeated in the same file
  // Any name already in the file's own map is refused, except for a run-time definition that
  // repeats an earlier one of the same type.
  if (auto it = s.locals.find(name.text); it != s.locals.end()) {
    if (scope != 0 || !it->second.runtime || it->second.type != type)
      Fail(name.col, "variable '" + name.text + "' already defined at " + it->second.where);
    again = &it->second;
  }

  VariableDef def;
  def.scope = static_cast<uint8_t>(scope);
  def.script = static_cast<uint16_t>(scope == 2 ? s.number : 0);
  def.type = type == Ty::kInt ? 1 : type == Ty::kDouble ? 2 : 3;
  int dims = 0;
  int64_t elements = 1;
  while (IsPunct("[")) {
    const int col = Next().col;
    if (scope == 0) {  // sizes are computed when the command runs
      // Steps over the size by counting brackets. In "[n[1]]" the depth goes 1, 2, 1, 0, and the
      // Next in the same round takes the closing bracket as well.
      int depth = 1;
      while (depth > 0 && Peek().kind != Token::kEnd) {
        if (IsPunct("[")) ++depth;
        if (IsPunct("]")) --depth;
        Next();
      }
      if (depth) Fail(col, "expected ']'");
    } else {
      Expr size = ParseExpression();
      const int64_t n = ConstInt(size, "an array size");
      if (n < 1) Fail(size.col, "an array size must be 1 or more");
      elements *= n;
      if (elements > kMaxElements) Fail(size.col, "an array may hold at most 4000000 elements");
      def.dims.push_back(static_cast<uint32_t>(n));
      Expect("]");
    }
    if (++dims > 8) Fail(col, "at most 8 dimensions");
  }

  if (again) {
    // A repeat must agree in its number of dimensions, because every access in the file is checked
    // against the first definition. It keeps that definition's number and gets none of its own.
    if (again->dims != dims)
      Fail(name.col, "variable '" + name.text + "' defined at " + again->where + " with " + std::to_string(again->dims) + " dimension(s)");
    return;  // the same variable, defined again when this line runs
  }
  Variable v;
  v.name = name.text;
  v.type = type;
  v.dims = dims;
  v.runtime = scope == 0;
  v.where = s.name + ":" + std::to_string(line);
  v.number = AllocateVariable(name.col);
  def.number = v.number;
  // Only globals enter the shared map. Local and run-time variables both stay with their file, so
  // two files can use one such name for different variables.
  if (scope == 1) globals_[v.name] = v;
  else s.locals[v.name] = v;
  if (scope == 0) return;  // the rest of the line is compiled in pass 2

  if (Peek().kind == Token::kIdent && Peek().text == "group") {
    Next();
    Expr g = ParseExpression();
    const int64_t n = ConstInt(g, "a group");
    if (n < 0 || n > 4) Fail(g.col, "a group is 0 to 4");
    def.group = static_cast<uint8_t>(n);
  }
  if (Accept("=")) {
    Expr init = ParseExpression();
    if (init.uses_variables) Fail(init.col, "an initial value must not read variables");
    if (type == Ty::kText) {
      RequirePlainText(init, "an initial text");
      // A number is converted by the stored code itself: for "global string s = 5" the stream
      // holds 5 followed by the conversion to text.
      def.text_expr = ToText(init).code;
    } else if (init.type == Ty::kText) {
      Fail(init.col, "a text cannot initialise a number");
    } else if (type == Ty::kInt) {
      if (init.int_const) def.int_value = *init.int_const;
      else if (init.double_const) def.int_value = TruncateToInt64(*init.double_const);
      else Fail(init.col, "an initial value must be a constant");
    } else {
      // A finished expression with doubles can have both constants; taking the double first keeps
      // 2.5 from losing its fraction.
      if (init.double_const) def.double_value = *init.double_const;
      else if (init.int_const) def.double_value = static_cast<double>(*init.int_const);
      else Fail(init.col, "an initial value must be a constant");
    }
  } else if (type == Ty::kText) {
    EmitText(def.text_expr, "");
  }
  ExpectEnd();
  // Reached only after ExpectEnd, so a line with something left over adds no definition.
  defs_.push_back(std::move(def));
}

// A name that a definition introduces: not a command, system variable,
// global, or constant of the file (locals are checked by the caller).
void Compiler::CheckNewName(const ScriptSource& s, const Token& name) {
  // The words that CompileLine, Declare and ParsePrimary treat specially. A variable with such a
  // name could not be reached where the word has its own meaning, so a new keyword belongs in this
  // list as well.
  static const std::set<std::string> kKeywords = {"if", "elif", "else", "endif", "loop", "endloop", "break", "continue",
                                                  "goto", "gosub", "return", "global", "local", "const", "int",
                                                  "double", "float", "string", "group", "str", "num"};
  if (kKeywords.count(name.text)) Fail(name.col, "'" + name.text + "' is a keyword");
  if (cmd::FindCommand(name.text) >= 0) Fail(name.col, "'" + name.text + "' is a command name");
  if (system_.count(name.text)) Fail(name.col, "'" + name.text + "' is a system variable");
  if (auto it = globals_.find(name.text); it != globals_.end())
    Fail(name.col, "variable '" + name.text + "' already defined at " + it->second.where);
  if (auto it = s.constant_where.find(name.text); it != s.constant_where.end())
    Fail(name.col, "constant '" + name.text + "' already defined at " + it->second);
}

// "const NAME = value": a name for a constant number or text of this file,
// usable in every expression after its definition line (in pass 2: anywhere).
void Compiler::DefineConstant(ScriptSource& s, int line, const std::vector<Token>& /*toks*/) {
  pos_ = 1;
  const Token& name = Next();
  if (name.kind != Token::kIdent) Fail(name.col, "expected a constant name");
  CheckNewName(s, name);
  if (s.locals.count(name.text)) Fail(name.col, "'" + name.text + "' is a variable of this file");
  Expect("=");
  // The value may use constants from lines above, because this file's map is searched while the
  // expression is parsed.
  Expr value = ParseExpression();
  ExpectEnd();
  if (value.uses_variables) Fail(value.col, "a constant must not read variables");
  // A text may be stored without knowing its value, but a number must have been folded. num('5')
  // is refused, because num() drops the constant.
  if (value.type != Ty::kText && !value.int_const && !value.double_const) Fail(value.col, "a constant must be computable here");
  // No variable is made: the finished expression is kept and ParsePrimary copies its code into
  // each place that names the constant.
  s.constants[name.text] = value;
  s.constant_where[name.text] = s.name + ":" + std::to_string(line);
}

// ---------------------------------------------------------------- expressions

const Variable* Compiler::FindVariable(const std::string& name) const {
  // The file's own variables are searched first, so they hide a global of the same name.
  if (cur_) {
    if (auto it = cur_->locals.find(name); it != cur_->locals.end()) return &it->second;
  }
  if (auto it = globals_.find(name); it != globals_.end()) return &it->second;
  if (auto it = system_.find(name); it != system_.end()) return &it->second;
  return nullptr;
}

std::string Compiler::LabelText(const Token& t) {
  // In pass 1 the index holds just the labels read so far, so an initial text or constant can name
  // an earlier label only. In pass 2 every label is known.
  if (!label_index_.count(t.text)) Fail(t.col, "undefined label *" + t.text);
  return t.text;
}

// The evaluator has 1024 stack slots, 1023 string buffers per evaluation and
// 128 open array accesses; a stream that could exceed them is refused here.
void CheckStreamLimits(const Bytes& code, int col) {
  // Walks the stream as the evaluator would and keeps the number of values on the stack, without
  // computing them. For a[1][2] the depth goes 1, 2, 3 and back to 1 at the closing token, so the
  // maximum is 3.
  int depth = 0, max_depth = 0, strings = 0;
  std::vector<int> open;  // stack depth below each open array access
  for (size_t i = 0; i + 3 <= code.size(); i += 3 + ReadLE16(&code[i + 1])) {
    switch (code[i]) {
      case 'B': case 'W': case 'I': case 'L': case 'F': case 'v':
        ++depth;
        break;
      case 'M': case 'H':
        ++depth;
        // The stream does not say which type a variable has, so each read of one is counted as if
        // it gave a text.
        ++strings;
        break;
      case 'V':
        open.push_back(depth++);
        if (open.size() > 128) throw StatementError{col, "array accesses nested too deeply"};
        break;
      case ')':
        if (!open.empty()) {
          // The access and all its indices leave one value: the depth from before the access plus
          // one, however many indices there were.
          depth = open.back() + 1;
          open.pop_back();
        }
        ++strings;
        break;
      case 's':
        ++strings;
        break;
      case 'R': case 'i': case ',':
        break;
      default:  // two-operand operators
        // Two operands are taken and one result is put back, so the depth falls by one.
        --depth;
    }
    max_depth = std::max(max_depth, depth);
  }
  if (max_depth > 1024) throw StatementError{col, "expression too deep for the evaluator (1024 values)"};
  if (strings > 1023) throw StatementError{col, "expression holds too many texts for the evaluator (1023)"};
}

void Compiler::Finish(Expr& e) {
  // Can be decided only for the whole expression. In (a & 1) + 0.5 the "&" sees two integers, but
  // the 0.5 puts the entire stream in double context, where that operator does not work.
  if (e.double_context && e.int_only_col)
    Fail(e.int_only_col, "integer-only operator in an expression that computes with doubles");
  CheckStreamLimits(e.code, e.col);
  // The parts of a constant were folded one by one; the whole expression
  // runs in one context (doubles when it holds any), so compute it again as
  // the engine would: (7 / 2) + 0.5 is 4.0, not 3.5.
  if (e.type != Ty::kText && (e.int_const || e.double_const)) {
    int64_t i = 0;
    double d = 0;
    // When the code cannot be evaluated, the constants folded along the way stay as they are.
    if (EvaluateConstantCode(e.code, e.double_context, &i, &d)) {
      e.int_const = i;
      if (e.double_context) e.double_const = d;
      else e.double_const.reset();
    }
  }
}

// finish is false for a part within parentheses, str(), num() or an index, because its context is
// not settled until the surrounding expression has been read. A caller that takes a complete
// expression leaves it true.
Expr Compiler::ParseExpression(bool finish) {
  Expr e = ParseBinary(0);
  if (finish) Finish(e);
  return e;
}

namespace {
// The level gives the binding strength, with 0 the weakest; the opcode is the byte that EmitOp
// writes after both operands.
struct BinaryOp {
  const char* text;
  int level;
  char opcode;
};
// Lowest level first. Integer-only and text rules are checked in ParseBinary.
const BinaryOp kBinaryOps[] = {
    {"||", 0, '|'}, {"&&", 1, '&'}, {"|", 2, 'O'}, {"^", 3, '^'}, {"&", 4, 'A'},
    {"==", 5, '='}, {"!=", 5, '!'}, {"<", 6, '<'}, {">", 6, '>'}, {"<=", 6, 'S'}, {">=", 6, 'Z'},
    {"+", 7, '+'},  {"-", 7, '-'},  {"*", 8, '*'}, {"/", 8, '/'}, {"%", 8, '%'},
};
// One above the highest level in the table. ParseBinary hands over to ParseUnary here, so a new
// level in the table has to raise this number.
constexpr int kUnaryLevel = 9;

// Comparisons and logic give 1 or 0, and a division by zero gives 0. ok is false for an opcode not
// handled here, and the result then counts as unknown. For integers ParseBinary does the
// arithmetic itself and comes here for comparisons and logic.
template <typename T>
T Fold(char op, T a, T b, bool* ok) {
  *ok = true;
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return b == 0 ? 0 : a / b;
    case '>': return a > b;
    case '<': return a < b;
    case 'Z': return a >= b;
    case 'S': return a <= b;
    case '=': return a == b;
    case '!': return a != b;
    case '&': return a != 0 && b != 0;
    case '|': return a != 0 || b != 0;
  }
  *ok = false;
  return 0;
}

// The sum is formed in unsigned numbers because signed overflow is undefined in C++: INT64_MAX + 1
// wraps to INT64_MIN.
int64_t WrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t WrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t WrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
}  // namespace

// Reads operands one level up and then loops over the operators of its own level. 2 + 3 * 4
// becomes 2 3 4 * +, because the right side of "+" is read at the level of "*". The loop makes
// equal levels group from the left: 10 - 4 - 3 is 3.
Expr Compiler::ParseBinary(int level) {
  if (level >= kUnaryLevel) return ParseUnary();
  Expr left = ParseBinary(level + 1);
  for (;;) {
    const BinaryOp* op = nullptr;
    if (Peek().kind == Token::kPunct)
      for (const BinaryOp& b : kBinaryOps)
        if (b.level == level && Peek().text == b.text) op = &b;
    if (!op) return left;
    const int col = Next().col;
    Expr right = ParseBinary(level + 1);
    Expr e;
    e.col = left.col;
    // One double on either side puts the combined stream in double context, and the column of an
    // integer-only operator is handed up too, so that Finish sees both.
    e.double_context = left.double_context || right.double_context;
    e.int_only_col = left.int_only_col ? left.int_only_col : right.int_only_col;
    e.uses_variables = left.uses_variables || right.uses_variables;
    const bool texts = left.type == Ty::kText && right.type == Ty::kText;
    const bool numbers = left.type != Ty::kText && right.type != Ty::kText;
    switch (op->opcode) {
      case '+':
        if (!texts && !numbers) Fail(col, "'+' joins two texts or adds two numbers; use str() or num()");
        e.type = texts ? Ty::kText : (left.type == Ty::kDouble || right.type == Ty::kDouble ? Ty::kDouble : Ty::kInt);
        break;
      case '=': case '!':
        if (!texts && !numbers) Fail(col, "cannot compare a text with a number");
        e.type = Ty::kInt;
        break;
      case 'O': case '^': case 'A': case '%':
        if (!numbers) Fail(col, "this operator needs numbers");
        CheckIntOnly(e, left, right, col);
        e.type = Ty::kInt;
        break;
      // Arithmetic on a double gives a double, but comparisons and logic give an integer even
      // between doubles; double_context still records that doubles take part.
      default:
        if (!numbers) Fail(col, std::string("operator '") + op->text + "' needs numbers");
        e.type = (op->opcode == '-' || op->opcode == '*' || op->opcode == '/') &&
                         (left.type == Ty::kDouble || right.type == Ty::kDouble)
                     ? Ty::kDouble
                     : Ty::kInt;
    }
    // Constant folding keeps initial values and sizes computable at compile time.
    if (left.int_const && right.int_const) {
      const int64_t a = *left.int_const, b = *right.int_const;
      std::optional<int64_t> r;
      switch (op->opcode) {
        case '+': r = WrapAdd(a, b); break;
        case '-': r = WrapSub(a, b); break;
        case '*': r = WrapMul(a, b); break;
        case '/': r = b == 0 ? 0 : (a == INT64_MIN && b == -1) ? INT64_MIN : a / b; break;  // wraps as the engine does
        // Both special cases give 0. C++ leaves the remainder undefined for a zero divisor and for
        // INT64_MIN % -1.
        case '%': r = (b == 0 || (a == INT64_MIN && b == -1)) ? 0 : a % b; break;
        case 'A': r = a & b; break;
        case 'O': r = a | b; break;
        case '^': r = a ^ b; break;
        default: { bool ok; int64_t v = Fold<int64_t>(op->opcode, a, b, &ok); if (ok) r = v; }
      }
      e.int_const = r;
    } else if (numbers && (left.int_const || left.double_const) && (right.int_const || right.double_const)) {
      // With one integer and one double, the integer is widened first: 1 + 0.5 folds as 1.0 + 0.5.
      const double a = left.double_const ? *left.double_const : static_cast<double>(*left.int_const);
      const double b = right.double_const ? *right.double_const : static_cast<double>(*right.int_const);
      bool ok;
      double v = Fold<double>(op->opcode, a, b, &ok);
      if (ok) {
        // A comparison of doubles has an integer result: 1.5 < 2 folds to 1.0 and is kept as the
        // integer 1.
        if (e.type == Ty::kDouble) e.double_const = v;
        else e.int_const = TruncateToInt64(v);
      }
    }
    e.code = std::move(left.code);
    e.code.insert(e.code.end(), right.code.begin(), right.code.end());
    EmitOp(e.code, op->opcode);
    // The result becomes the left operand of the next operator on this level. The new Expr has
    // is_variable false, so a computed value is not taken for a variable.
    left = std::move(e);
  }
}

Expr Compiler::ParseUnary() {
  // Parentheses, indices and prefix operators all come through here.
  struct Guard {
    // The destructor lowers the count when Fail throws out of a nested call as well. nesting_ is
    // not reset between statements, so without it each such error would use up part of the limit.
    int& n;
    explicit Guard(int& c) : n(c) { ++n; }
    ~Guard() { --n; }
  } guard(nesting_);
  if (nesting_ > kMaxExpressionNesting) Fail(Peek().col, "expression nested too deeply");
  if (IsPunct("-")) {
    const int col = Next().col;
    if (Peek().kind == Token::kInt) {  // a negative constant, so that -9223372036854775808 fits
      const Token& t = Next();
      Expr e;
      e.col = col;
      // Negated as unsigned: 9223372036854775808 has just the top bit set, and 0 minus it is the
      // same pattern, which is INT64_MIN. ParsePrimary would refuse that literal, as it does not
      // fit without the sign.
      e.int_const = static_cast<int64_t>(0ull - static_cast<uint64_t>(t.int_value));
      EmitInt(e.code, *e.int_const);
      return e;
    }
    Expr e = ParseUnary();
    if (e.type == Ty::kText) Fail(col, "cannot negate a text");
    if (e.int_const) e.int_const = WrapSub(0, *e.int_const);
    if (e.double_const) e.double_const = -*e.double_const;
    EmitOp(e.code, 'R');
    e.is_variable = false;
    e.col = col;
    return e;
  }
  if (IsPunct("+")) {
    Next();
    return ParseUnary();
  }
  if (IsPunct("!") || IsPunct("~")) {
    const bool is_not = Peek().text == "!";
    const int col = Next().col;
    Expr e = ParseUnary();
    if (e.type == Ty::kText) Fail(col, "this operator needs a number");
    if (is_not) {
      // There is no opcode of its own for "!": the value is compared with 0, so !5 becomes 5 0 =
      // and gives 0.
      EmitInt(e.code, 0);
      EmitOp(e.code, '=');
      if (e.int_const) e.int_const = *e.int_const == 0;
      // The result is an integer even for a double operand, so the constant moves to int_const:
      // !0.0 gives 1.
      if (e.double_const) { e.int_const = *e.double_const == 0; e.double_const.reset(); }
    } else {
      if (e.type != Ty::kInt) Fail(col, "'~' needs an integer");
      // Flips all bits by an exclusive or with -1: ~5 gives -6. This uses an integer-only opcode,
      // hence the column recorded below.
      EmitInt(e.code, -1);
      EmitOp(e.code, '^');
      e.int_only_col = col;
      if (e.int_const) e.int_const = ~*e.int_const;
    }
    e.type = Ty::kInt;
    e.is_variable = false;
    e.col = col;
    return e;
  }
  return ParsePrimary();
}

Expr Compiler::ParsePrimary() {
  const Token& t = Peek();
  Expr e;
  e.col = t.col;
  switch (t.kind) {
    case Token::kInt:
      Next();
      // The lexer's value is compared as unsigned, so a literal above INT64_MAX, which would look
      // negative, is caught. ParseUnary takes a literal after a minus sign by itself and does not
      // come here.
      if (static_cast<uint64_t>(t.int_value) > static_cast<uint64_t>(INT64_MAX)) Fail(t.col, "integer constant too large");
      EmitInt(e.code, t.int_value);
      e.int_const = t.int_value;
      return e;
    case Token::kDouble:
      Next();
      EmitDouble(e.code, t.double_value);
      e.type = Ty::kDouble;
      // A single double literal is enough to run the whole stream in doubles.
      e.double_context = true;
      e.double_const = t.double_value;
      return e;
    case Token::kString: {
      Next();
      return TextLiteral(t.text, t.col);
    }
    case Token::kIdent: {
      Next();
      // The name has been consumed already, so this looks at the token after it.
      if (IsPunct("(") && (t.text == "str" || t.text == "num")) {
        Next();
        Expr inner = ParseExpression(false);
        Expect(")");
        if (t.text == "str") {
          if (inner.type == Ty::kText) Fail(inner.col, "str() takes a number");
          EmitOp(inner.code, 's');
          inner.type = Ty::kText;
        } else {
          if (inner.type != Ty::kText) Fail(inner.col, "num() takes a text");
          EmitOp(inner.code, 'i');
          inner.type = Ty::kInt;
        }
        // The converted value is not tracked, so num('3') cannot serve as an array size.
        // double_context stays, which is how RequirePlainText notices the double in str(1.5).
        inner.int_const.reset();
        inner.double_const.reset();
        inner.is_variable = false;
        inner.col = t.col;
        return inner;
      }
      if (cur_) {
        if (auto it = cur_->constants.find(t.text); it != cur_->constants.end()) {
          // A copy with the column of this use, so that a later error points here and not at the
          // definition. Constants are looked up before variables.
          Expr c = it->second;
          c.col = t.col;
          c.is_variable = false;
          return c;
        }
      }
      const Variable* v = FindVariable(t.text);
      if (!v) Fail(t.col, "undefined variable '" + t.text + "'");
      return ParseVariableAccess(*v, 0, t.col, false);
    }
    case Token::kPunct:
      if (t.text == "(") {
        Next();
        Expr inner = ParseExpression(false);
        Expect(")");
        // Parentheses turn a variable into a value, so "(s)" no longer passes as a bare variable
        // in a command argument.
        inner.is_variable = false;
        return inner;
      }
      if (t.text == "*") {
        const Token& name = Peek(1);
        // A star that multiplies is consumed by ParseBinary, so one that arrives here stands where
        // a value is expected. Followed directly by a name it is a label, whose value is the text
        // of that name.
        if (name.kind == Token::kIdent && name.col == t.col + 1) {
          Next();
          Next();
          Expr l = TextLiteral(LabelText(name), t.col);
          return l;
        }
      }
      if (t.text == "@" || t.text == "&" || t.text == "#") {
        const char kind = t.text[0];
        Next();
        const Token& name = Next();
        if (name.kind != Token::kIdent) Fail(name.col, "expected a variable name");
        const Variable* v = FindVariable(name.text);
        if (!v) Fail(name.col, "undefined variable '" + name.text + "'");
        return ParseVariableAccess(*v, kind, t.col, kind == '@');
      }
      break;
    case Token::kEnd:
      Fail(t.col, "expected a value");
  }
  Fail(t.col, "unexpected '" + TokenText(t) + "'");
}

// A variable read, element read, reference (& gives "`", # gives "#") or
// whole variable (@).
Expr Compiler::ParseVariableAccess(const Variable& v, char kind_char, int col, bool whole) {
  Expr e;
  e.col = col;
  e.uses_variables = true;
  // The byte stored in the token is the backquote for "&" and "#" for itself; 0 means a plain
  // read.
  const uint8_t kind = kind_char == '&' ? '`' : kind_char == '#' ? '#' : 0;
  // "@name" stands for all elements, so no index is read, and a "[" after it is left for the
  // caller to refuse.
  if (whole) {
    EmitVariable(e.code, 'v', 0, v.number);
    e.type = v.type;
    e.is_variable = true;
    return e;
  }
  if (!IsPunct("[")) {
    EmitVariable(e.code, 'H', kind, v.number);
  } else {
    EmitVariable(e.code, 'V', kind, v.number);
    int count = 0;
    while (IsPunct("[")) {
      const int icol = Next().col;
      Expr index = ParseExpression(false);  // indices always compute in integer context
      if (index.type == Ty::kText) Fail(icol + 1, "an index must be a number");
      Expect("]");
      // Only the code is taken over, not double_context or int_only_col of the index. So x[i & 3]
      // + 0.5 passes Finish although "&" works on integers only.
      e.code.insert(e.code.end(), index.code.begin(), index.code.end());
      if (++count > 8) Fail(icol, "at most 8 indices");
    }
    // A variable without declared dimensions and one marked indirect are exempt from this
    // comparison.
    if (v.dims > 0 && count != v.dims && !v.indirect)
      Fail(col, "'" + v.name + "' has " + std::to_string(v.dims) + " dimension(s), " + std::to_string(count) + " index(es) given");
    EmitOp(e.code, ')');
  }
  // The value of a reference is an integer, whatever the variable holds. For the same reason a
  // reference to a double does not put the stream in double context.
  e.type = kind ? Ty::kInt : v.type;
  e.double_context = !kind && v.type == Ty::kDouble;
  e.is_variable = !kind;
  return e;
}

// ---------------------------------------------------------------- pass 2

// The range check that the engine applies after fetching a number, for
// constants known here. Codes 26 and 27 depend on the window size at run time
// and are left to the engine.
bool RangeAccepts(int range, int64_t v, std::string* bounds) {
  static const int32_t kBounds[][2] = {{0, 1},   {0, 2},    {0, 3},    {1, 3},    {0, 4},    {0, 8},    {1, 8},
                                       {0, 15},  {0, 18},   {0, 256},  {1, 256},  {0, 512},  {0, 1024}, {1, 1024},
                                       {128, 1024}, {0, 2048}, {1, 2048}, {0, 8192}, {1, 8192}, {16, 8192}, {128, 8192}};
  // The table and codes 24 and 25 look at the low 32 bits, while codes 1, 2 and 28 compare the
  // full value.
  const uint32_t low = static_cast<uint32_t>(v);
  switch (range) {
    case 1: *bounds = "0 or more"; return v >= 0;
    case 2: *bounds = "1 or more"; return v >= 1;
    // As an unsigned number -1 is 0xFFFFFFFF, so it needs a test of its own beside the upper
    // limit.
    case 24: *bounds = "-1 to 0xFFFFFF"; return low == 0xFFFFFFFFu || low <= 0xFFFFFF;
    case 25: *bounds = "0 to 0xFFFFFF"; return low <= 0xFFFFFF;
    case 28: *bounds = "0 to 3"; return v >= 0 && v <= 3;
    default:
      if (range >= 3 && range <= 23) {
        // The table starts with code 3, so code 6 uses row 3, which is 1 to 3.
        const int32_t lo = kBounds[range - 3][0], hi = kBounds[range - 3][1];
        *bounds = std::to_string(lo) + " to " + std::to_string(hi);
        // One unsigned comparison covers both ends. For 1 to 3 the value 3 gives 2, which is
        // within 2, while 0 gives 0xFFFFFFFF and fails.
        return low - static_cast<uint32_t>(lo) <= static_cast<uint32_t>(hi - lo);
      }
      return true;
  }
}

// Gives the id of the parameter at a position in the command's table; a position past the end of
// the table is used as the id itself.
int ParamId(int code, int position) {
  auto ps = cmd::ParamsOf(code);
  return position < static_cast<int>(ps.size()) ? ps[position].id : position;
}

// Fills script_ with one script. The loop goes on after a bad statement so that a run reports as
// many errors as it can; Run throws the commands away if there was one.
void Compiler::CompileScript(ScriptSource& s) {
  cur_ = &s;
  script_ = {};
  frames_.clear();
  for (size_t i = 0; i < s.lines.size(); ++i) {
    if (!s.line_ok[i]) continue;
    const int line = static_cast<int>(i) + 1;
    // Shows in the handler whether the failed line had already pushed its frame, so that no second
    // one is added.
    const size_t open_before = frames_.size();
    try {
      CompileLine(s.lines[i], line);
    } catch (const StatementError& e) {
      StatementErrorAt(s, line, e.col, e.message);
      // A broken "if" or "loop" line still opens its block, so that its
      // endif or endloop does not report a second, confusing error.
      const Token& t = s.lines[i][0];
      if (t.kind == Token::kIdent && (t.text == "if" || t.text == "loop") && frames_.size() == open_before) {
        BlockFrame f;
        f.is_loop = t.text == "loop";
        f.line = line;
        f.col = t.col;
        f.begin = SIZE_MAX;  // no command: targets are not set
        frames_.push_back(f);
      }
    }
  }
  for (const BlockFrame& f : frames_)
    Error(s.name, f.line, f.col, f.is_loop ? "loop without endloop" : "if without endif");
  // Falling off the end returns: a subroutine goes back, a task ends.
  Emit(cmd::RETURN, static_cast<int>(std::max<size_t>(s.lines.size(), 1)));
  // These stand behind the final RETURN, so a script that runs off its end does not fall into
  // them. Each is a single RETURN and does not run on into the next.
  for (const PendingReturn& r : pending_returns_) {
    LabelDef l;
    l.name = r.label;  // holds spaces: no script can name it
    // Taken before EmitReturn, so the label points at the RETURN that is about to be added.
    l.command = static_cast<int32_t>(script_.commands.size());
    l.script = static_cast<uint16_t>(s.number);
    labels_.push_back(l);
    EmitReturn(r.values, r.counts, r.line);
  }
  pending_returns_.clear();
  cur_ = nullptr;
}

// Tries labels, "@" assignments, keywords, command names and variables in this order. CheckNewName
// keeps variables from taking the name of a keyword or command, so the order hides no variable.
void Compiler::CompileLine(const std::vector<Token>& toks, int line) {
  toks_ = &toks;
  pos_ = 0;
  const Token& first = Peek();
  if (first.kind == Token::kEnd) return;
  if (first.kind == Token::kPunct && first.text == "*") {  // label: checked in pass 1
    // The lookup cannot fail: pass 1 either entered this label or marked the line as bad, and then
    // it does not get here.
    LabelDef& l = labels_[label_index_.at(toks[1].text).index];
    // A label adds no command of its own; it points at the one that comes next.
    l.command = static_cast<int32_t>(script_.commands.size());
    l.block_depth = static_cast<uint8_t>(BlockDepth());
    l.loop_depth = static_cast<uint8_t>(LoopDepth());
    return;
  }
  if (first.kind != Token::kIdent) {
    if (first.kind == Token::kPunct && first.text == "@") return CompileAssignment(toks, 0, line);
    Fail(first.col, "a statement starts with a keyword, a command, a variable or a label");
  }
  const std::string& w = first.text;
  if (w == "global" || w == "local" || w == "const") return;  // definitions were made in pass 1
  if (IsTypeWord(first)) return CompileRuntimeDeclaration(toks, 1, line);
  if (w == "if" || w == "elif") {
    Next();
    Expr cond = ParseExpression();
    if (cond.type == Ty::kText) Fail(cond.col, "a condition must be a number (compare texts with ==)");
    ExpectEnd();
    if (cond.double_context) {
      // The engine reads a condition through the integer family, which
      // truncates a double (0.5 would be false): compare with 0.0 instead.
      EmitDouble(cond.code, 0.0);
      EmitOp(cond.code, '!');
      // Finish checked the stream before the comparison with 0.0 was added, and that needs one
      // more value on the stack.
      CheckStreamLimits(cond.code, cond.col);
    }
    // The parts of a block are linked by command index. With "if" at 0, one command at 1 and
    // "else", BLOCK_EXIT is 2, BLOCK_CHECK 3, the second branch 4 and BLOCK_END 5: next of
    // BLOCK_BEGIN becomes 3 and its end 5.
    if (w == "if") {
      if (BlockDepth() >= kMaxNesting) Fail(first.col, "blocks nested too deeply (at most 63)");
      BlockFrame f;
      f.line = line;
      f.col = first.col;
      f.begin = script_.commands.size();
      f.pending_next = static_cast<long>(f.begin);
      CommandRecord& c = Emit(cmd::BLOCK_BEGIN, line);
      AddArg(c, arg::BLOCK_BEGIN::cond, NumberSelector(cond), 0, cond);
      AddTarget(c, arg::BLOCK_BEGIN::next);
      AddTarget(c, arg::BLOCK_BEGIN::end);
      frames_.push_back(f);
    } else {
      // The innermost frame must be an "if", so an elif within a loop that is still open is
      // refused.
      if (frames_.empty() || frames_.back().is_loop) Fail(first.col, "elif without if");
      BlockFrame& f = frames_.back();
      if (f.has_else) Fail(first.col, "elif after else");
      Emit(cmd::BLOCK_EXIT, line);
      // Taken after BLOCK_EXIT, which belongs to the branch above. A failed condition therefore
      // goes to BLOCK_CHECK and not to the exit before it.
      const size_t check = script_.commands.size();
      // For the first elif the open record is in BLOCK_BEGIN, for a later one in the BLOCK_CHECK
      // before it. The two commands have their own parameter ids.
      SetTarget(static_cast<size_t>(f.pending_next), f.pending_next == static_cast<long>(f.begin) ? arg::BLOCK_BEGIN::next : arg::BLOCK_CHECK::next,
                static_cast<uint32_t>(check));
      CommandRecord& c = Emit(cmd::BLOCK_CHECK, line);
      AddArg(c, arg::BLOCK_CHECK::cond, NumberSelector(cond), 0, cond);
      AddTarget(c, arg::BLOCK_CHECK::next);
      f.pending_next = static_cast<long>(check);
    }
    return;
  }
  if (w == "else") {
    Next();
    ExpectEnd();
    if (frames_.empty() || frames_.back().is_loop) Fail(first.col, "else without if");
    BlockFrame& f = frames_.back();
    if (f.has_else) Fail(first.col, "second else");
    Emit(cmd::BLOCK_EXIT, line);
    const size_t check = script_.commands.size();
    SetTarget(static_cast<size_t>(f.pending_next), f.pending_next == static_cast<long>(f.begin) ? arg::BLOCK_BEGIN::next : arg::BLOCK_CHECK::next,
              static_cast<uint32_t>(check));
    Emit(cmd::BLOCK_CHECK, line);  // a final branch: no condition
    // Nothing waits for a target after the last branch.
    f.pending_next = -1;
    f.has_else = true;
    return;
  }
  if (w == "endif") {
    Next();
    ExpectEnd();
    if (frames_.empty() || frames_.back().is_loop) Fail(first.col, "endif without if");
    // The index of BLOCK_END itself, since it is taken before the command is emitted.
    const size_t end = script_.commands.size();
    Emit(cmd::BLOCK_END, line);
    SetTarget(frames_.back().begin, arg::BLOCK_BEGIN::end, static_cast<uint32_t>(end));
    frames_.pop_back();
    return;
  }
  if (w == "loop") {
    Next();
    Expr count;
    if (Peek().kind == Token::kEnd) {
      // A loop without a count is written with the count -1.
      EmitInt(count.code, -1);
    } else {
      count = ParseExpression();
      if (count.type == Ty::kText) Fail(count.col, "a loop count must be a number");
    }
    ExpectEnd();
    if (LoopDepth() >= kMaxNesting) Fail(first.col, "loops nested too deeply (at most 63)");
    BlockFrame f;
    f.is_loop = true;
    f.line = line;
    f.col = first.col;
    f.begin = script_.commands.size();
    CommandRecord& c = Emit(cmd::LOOP_BEGIN, line);
    AddArg(c, arg::LOOP_BEGIN::count, NumberSelector(count), 0, count);
    AddTarget(c, arg::LOOP_BEGIN::end);
    frames_.push_back(f);
    return;
  }
  if (w == "endloop") {
    Next();
    ExpectEnd();
    if (frames_.empty() || !frames_.back().is_loop) Fail(first.col, frames_.empty() ? "endloop without loop" : "endloop inside an open if");
    const size_t end = script_.commands.size();
    Emit(cmd::LOOP_END, line);
    SetTarget(frames_.back().begin, arg::LOOP_BEGIN::end, static_cast<uint32_t>(end));
    frames_.pop_back();
    return;
  }
  if (w == "break" || w == "continue") {
    Next();
    int64_t n = 1;
    Expr count;
    if (Peek().kind != Token::kEnd) {
      count = ParseExpression();
      // The number must be known here, because it is compared with the loops that are open at this
      // line.
      n = ConstInt(count, "the number of loops");
    }
    ExpectEnd();
    // LoopDepth leaves out open ifs, so "break" inside an "if" inside a loop counts one loop.
    if (n < 1 || n > LoopDepth()) Fail(first.col, LoopDepth() ? "more loops than are open" : w + " outside a loop");
    CommandRecord& c = Emit(w == "break" ? cmd::LOOP_LEAVE : cmd::LOOP_NEXT, line);
    // One loop is the plain case and is written without an argument.
    if (n != 1) AddArg(c, arg::LOOP_LEAVE::count, 1, 0, count);
    return;
  }
  if (w == "goto") {
    Next();
    Expr target = ParseExpression();
    if (target.type != Ty::kText) Fail(target.col, "goto needs a label (*name) or a text");
    ExpectEnd();
    CommandRecord& c = Emit(cmd::GOTO, line);
    RequirePlainText(target, "a label name");
    AddArg(c, arg::GOTO::label, 3, 0, target);
    return;
  }
  if (w == "gosub") return CompileGosub(toks, 1, line);
  if (w == "return") return CompileReturn(toks, 1, line);

  const int code = cmd::FindCommand(w);
  if (code >= 0) return CompileCommand(code, toks, 1, line);
  // An element such as x[2] = 5 also comes this way, since the test looks at the name alone.
  if (FindVariable(w)) return CompileAssignment(toks, 0, line);
  if (cur_->constants.count(w)) Fail(first.col, "constant '" + w + "' cannot be assigned (only a variable can)");
  Fail(first.col, "unknown command or undefined variable '" + w + "'");
}

void Compiler::CompileCommand(int code, const std::vector<Token>& toks, size_t pos, int line) {
  // These commands need jump targets, depths or argument layouts that the statements work out.
  // Written by hand as plain commands they would get past those checks.
  static const std::set<int> kStatementOnly = {cmd::GOTO,      cmd::GOSUB,       cmd::RETURN,    cmd::BLOCK_BEGIN,
                                               cmd::BLOCK_CHECK, cmd::BLOCK_EXIT, cmd::BLOCK_END, cmd::LOOP_BEGIN,
                                               cmd::LOOP_END,  cmd::LET,         cmd::INT_VAR,   cmd::FLOAT_VAR,
                                               cmd::STRING_VAR};
  const Token& name = toks[pos - 1];
  if (kStatementOnly.count(code))
    Fail(name.col, name.text + " is written with the language's own statement (see the script language)");
  pos_ = pos;
  CommandRecord c{static_cast<uint8_t>(code), 0, line, {}};
  // Arguments and operators are collected in two lists with matching positions, and the command is
  // emitted after all checks have passed.
  std::vector<std::pair<const cmd::ParamDef*, Expr>> args;
  std::vector<uint8_t> ops;
  while (Peek().kind != Token::kEnd) {
    const Token& p = Next();
    if (p.kind != Token::kIdent) Fail(p.col, "expected a parameter name");
    const cmd::ParamDef* def = cmd::FindParamByName(code, p.text);
    if (!def) Fail(p.col, name.text + " has no parameter '" + p.text + "'");
    static const char* const kOps[] = {"=", "+=", "-=", "*=", "/="};
    int op = -1;
    // Whole tokens are compared, so "=" does not match "+=". The position in the list is the
    // operator number stored in the record.
    for (int i = 0; i < 5; ++i)
      if (IsPunct(kOps[i])) op = i;
    if (op < 0) Fail(Peek().col, "expected '=' (or +=, -=, *=, /=) after " + p.text);
    Next();
    if (code == cmd::TEXT_APPEND) {
      // The engine appends the argument's data bytes as they stand: a text
      // constant, written without the expression's token and delimiters.
      const Token& t = Next();
      if (t.kind != Token::kString) Fail(t.col, name.text + " " + p.text + " takes a text written in quotes");
      bool ok = true;
      std::string cp = Utf8ToCp932(t.text, &ok);
      if (!ok) Fail(t.col, "text holds a character that has no CP932 form");
      if (cp.size() > kMaxTextBytes) Fail(t.col, "text longer than 4095 bytes");
      Expr e;
      e.type = Ty::kText;
      e.col = t.col;
      e.code.assign(cp.begin(), cp.end());
      args.emplace_back(def, std::move(e));
      ops.push_back(static_cast<uint8_t>(op));
      continue;
    }
    Expr e = ParseExpression();
    // A bare text variable is let through, since it may be an output argument that receives a
    // text. A computed text is refused.
    if (def->kind == cmd::ParamKind::NUM && e.type == Ty::kText && !e.is_variable)
      Fail(e.col, "parameter " + p.text + " takes a number");
    // A number given to a text parameter is converted, as if str() had been written around it.
    if (def->kind == cmd::ParamKind::STR) e = ToText(std::move(e));
    if (def->kind == cmd::ParamKind::NUM && (e.int_const || e.double_const)) {
      const int64_t v = e.int_const ? *e.int_const : TruncateToInt64(*e.double_const);
      std::string bounds;
      // Applies to values known here; one that depends on variables passes unchecked.
      if (!RangeAccepts(def->range, v, &bounds))
        Fail(e.col, std::to_string(v) + " is outside the range of " + name.text + " " + p.text + " (" + bounds + ")");
    }
    args.emplace_back(def, std::move(e));
    ops.push_back(static_cast<uint8_t>(op));
  }
  // AddArg has the same limit, but testing here reports the error before any command has been
  // added.
  if (args.size() > kMaxArguments) Fail(toks[pos].col, "too many arguments in one command (at most 99)");
  // Number parameters that stand for doubles but are fetched as integers
  // and converted (a task's double arguments, the double searched for by
  // CHAR_INFO): 2.5 would arrive as 2.0.
  for (const auto& [def, e] : args) {
    const bool integer_double = (code == cmd::TASK && def->id >= arg::TASK::d1 && def->id <= arg::TASK::d10) ||
                                (code == cmd::CHAR_INFO && def->id == arg::CHAR_INFO::find_dbl);
    if (integer_double && e.double_context)
      Fail(e.col, name.text + " " + std::string(def->name) +
                      " carries an integer (the engine converts it to a double); it cannot use doubles");
  }
  if (code == cmd::MATH) {
    // The engine's absolute value reads p in integers only (selector 1);
    // for a value computed with doubles it would store nothing.
    const Expr* p = nullptr;
    bool abs = false;
    // The two parameters may be written in either order, so the test has to wait until both have
    // been looked for.
    for (const auto& [def, e] : args) {
      if (def->id == arg::MATH::p) p = &e;
      if (def->id == arg::MATH::abs) abs = true;
    }
    if (abs && p && p->double_context)
      Fail(p->col, "MATH abs computes in integers; its p cannot use doubles (the engine would store nothing)");
  }
  CommandRecord& out = Emit(code, line);
  for (size_t i = 0; i < args.size(); ++i) {
    const Expr& e = args[i].second;
    const uint8_t sel = e.type == Ty::kText ? TextSelector(e) : NumberSelector(e);
    AddArg(out, args[i].first->id, sel, ops[i], e);
  }
}

void Compiler::CompileAssignment(const std::vector<Token>& /*toks*/, size_t pos, int line) {
  pos_ = pos;
  // Reads one variable with its indices and leaves the assignment operator for the search below.
  Expr target = ParsePrimary();
  // Refuses constants, references, str() and num() results, all of which have is_variable false.
  if (!target.is_variable) Fail(target.col, "only a variable can be assigned");
  // The first opcode tells the forms apart: 'v' is a whole variable, 'H' a plain one and 'V' an
  // element.
  const bool whole = target.code[0] == 'v';
  // The name is the first token, or the second when "@" stands before it.
  const Variable* assigned = FindVariable(toks_->at(pos + (whole ? 1 : 0)).text);
  // A whole system variable cannot be replaced, even one whose elements may be assigned.
  if (assigned && assigned->system && (!assigned->assignable || whole))
    Fail(target.col, "system variable " + assigned->name + " cannot be assigned");
  static const char* const kOps[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
  int op = -1;
  for (int i = 0; i < 9; ++i)
    if (IsPunct(kOps[i])) op = i;
  if (op < 0) Fail(Peek().col, "expected an assignment operator");
  const int op_col = Next().col;
  Expr value = ParseExpression();
  ExpectEnd();
  if (whole && op != 0) Fail(op_col, "a whole variable takes '=' only");
  uint8_t sel;
  if (target.type == Ty::kText) {
    // Numbers 0 and 1 in the list above are "=" and "+=".
    if (op > 1) Fail(op_col, "a text takes '=' or '+=' only");
    value = ToText(std::move(value));
    sel = TextSelector(value);
  } else {
    if (value.type == Ty::kText) Fail(value.col, std::string("a text cannot be assigned to ") + (target.type == Ty::kInt ? "an " : "a ") + TypeName(target.type) + " variable; use num()");
    // The engine computes the value for one element of a double script
    // variable in doubles, where the integer-only operators do nothing.
    if (target.type == Ty::kDouble && !whole && !(assigned && assigned->system) && value.int_only_col)
      Fail(value.int_only_col, "integer-only operator in a value for a double variable, which is computed with doubles");
    // Follows the value and not the target: 0.5 assigned to an integer variable still has to run
    // in doubles.
    sel = NumberSelector(value);
  }
  CommandRecord& c = Emit(cmd::LET, line);
  // The operator is stored with the target; the value's own record has 0 there.
  AddArg(c, ParamId(cmd::LET, 0), 1, static_cast<uint8_t>(op), target);
  AddArg(c, ParamId(cmd::LET, 1), sel, 0, value);
}

void Compiler::CompileRuntimeDeclaration(const std::vector<Token>& toks, size_t pos, int line) {
  pos_ = pos;
  const Ty type = TypeOfWord(toks[0].text);
  const Token& name = Next();
  // Pass 1 entered this name, and a line on which that failed is not compiled, so the lookup finds
  // it.
  const Variable* v = FindVariable(name.text);
  // Sizes are read as if they were indices: "int x[n][3]" compiles like an access to x[n][3], and
  // the definition command receives the size expressions in that form.
  Expr target = ParseVariableAccess(*v, 0, name.col, false);
  Expr value;
  if (Accept("=")) {
    value = ParseExpression();
  } else if (type == Ty::kText) {
    // A definition without a value still carries one: an empty text or 0.
    EmitText(value.code, "");
    value.type = Ty::kText;
  } else {
    EmitInt(value.code, 0);
  }
  ExpectEnd();
  int code = type == Ty::kInt ? cmd::INT_VAR : type == Ty::kDouble ? cmd::FLOAT_VAR : cmd::STRING_VAR;
  uint8_t sel;
  if (type == Ty::kText) {
    value = ToText(std::move(value));
    sel = 3;
  } else {
    if (value.type == Ty::kText) Fail(value.col, "a text cannot initialise a number");
    sel = NumberSelector(value);
  }
  CommandRecord& c = Emit(code, line);
  AddArg(c, ParamId(code, 0), 1, 0, target);
  AddArg(c, ParamId(code, 1), sel, 0, value);
}

// Value-count word: integers in bits 3-7, doubles split over bits 0-2 (count / 4)
// and 14-15 (count % 4), texts in bits 9-13.
uint16_t CountWord(int ints, int doubles, int texts) {
  // For 2 integers, 5 doubles and 1 text: 2 << 3 is 16, 5 >> 2 is 1, (5 & 3) << 14 is 16384 and 1
  // << 9 is 512, together 16913. The limit of 16 values of a kind fits each field.
  return static_cast<uint16_t>((ints << 3) | (doubles >> 2) | ((doubles & 3) << 14) | (texts << 9));
}

void Compiler::CompileGosub(const std::vector<Token>& /*toks*/, size_t pos, int line) {
  pos_ = pos;
  const Token& star = Peek();
  Expr label;
  if (star.kind == Token::kPunct && star.text == "*" && Peek(1).kind == Token::kIdent && Peek(1).col == star.col + 1) {
    Next();
    label = TextLiteral(LabelText(Next()), star.col);
  } else {
    // A label named at run time: a text variable or a parenthesised text.
    label = ParsePrimary();
    // ParsePrimary stops before the "(" that opens the values, but unlike ParseExpression it does
    // not finish the expression, so that is done here.
    Finish(label);
    if (label.type != Ty::kText) Fail(label.col, "gosub needs a label (*name) or a text naming one");
    RequirePlainText(label, "a label name");
  }
  std::vector<Expr> values;
  // The parentheses may be left out or empty; both mean a call without values.
  if (Accept("(")) {
    if (!Accept(")")) {
      for (;;) {
        values.push_back(ParseExpression());
        if (Accept(")")) break;
        Expect(",");
      }
    }
  }
  ExpectEnd();
  int counts[3] = {0, 0, 0};
  // Counted before the command is emitted, because the count word is part of the command itself.
  for (const Expr& v : values) {
    const int kind = v.type == Ty::kInt ? 0 : v.type == Ty::kDouble ? 1 : 2;
    if (++counts[kind] > kMaxCallValues) Fail(v.col, std::string("more than 16 ") + TypeName(v.type) + " values");
  }
  for (const Expr& v : values)
    if (v.type == Ty::kText) RequirePlainText(v, "a text value of a call");
  CommandRecord& c = Emit(cmd::GOSUB, line, CountWord(counts[0], counts[1], counts[2]));
  AddArg(c, arg::GOSUB::label, 3, 0, label);
  int n[3] = {0, 0, 0};
  for (const Expr& v : values) {
    const int kind = v.type == Ty::kInt ? 0 : v.type == Ty::kDouble ? 1 : 2;
    // Each kind has 16 ids: integers from 1, doubles from 17, texts from 33. The values (5, 'a',
    // 7) get 1, 33 and 2, so the records keep the written order while the ids count within each
    // kind.
    const int param = 1 + kind * 16 + n[kind]++;
    AddArg(c, param, kind == 2 ? TextSelector(v) : NumberSelector(v), 0, v);
  }
}

void Compiler::CompileReturn(const std::vector<Token>& /*toks*/, size_t pos, int line) {
  pos_ = pos;
  std::vector<Expr> values;
  // Values follow without enclosing parentheses, separated by commas.
  if (Peek().kind != Token::kEnd) {
    for (;;) {
      values.push_back(ParseExpression());
      if (!Accept(",")) break;
    }
  }
  ExpectEnd();
  int counts[3] = {0, 0, 0};
  for (const Expr& v : values) {
    const int kind = v.type == Ty::kInt ? 0 : v.type == Ty::kDouble ? 1 : 2;
    if (++counts[kind] > kMaxCallValues) Fail(v.col, std::string("more than 16 ") + TypeName(v.type) + " values");
  }
  const uint16_t word = CountWord(counts[0], counts[1], counts[2]);
  if (!frames_.empty()) {
    // RETURN keeps the block and loop depths, which would leave the caller
    // inside this subroutine's blocks. A jump to a label at depth 0 first
    // restores the depths of the call; the RETURN follows that label at the
    // end of the script.
    PendingReturn r;
    // The script number and the position in the list make the name different from that of every
    // other pending return in the game.
    r.label = "return " + std::to_string(cur_->number) + " " + std::to_string(pending_returns_.size());
    r.values = std::move(values);
    r.counts = word;
    r.line = line;
    CommandRecord& c = Emit(cmd::GOTO, line);
    AddArg(c, arg::GOTO::label, 3, 0, TextLiteral(r.label, Peek().col));
    // Moved only now, after the GOTO has used the label. The values are computed when the RETURN
    // runs, so after the jump.
    pending_returns_.push_back(std::move(r));
    return;
  }
  EmitReturn(values, word, line);
}

void Compiler::EmitReturn(const std::vector<Expr>& values, uint16_t word, int line) {
  CommandRecord& c = Emit(cmd::RETURN, line, word);
  int n[3] = {0, 0, 0};
  for (const Expr& v : values) {
    const int kind = v.type == Ty::kInt ? 0 : v.type == Ty::kDouble ? 1 : 2;
    // Unlike in a gosub the ids start at 0, as there is no label argument: "return 5, 'a'" uses 0
    // and 32.
    const int param = kind * 16 + n[kind]++;
    AddArg(c, param, kind == 2 ? TextSelector(v) : NumberSelector(v), 0, v);
  }
}

// ---------------------------------------------------------------- driver

std::string ToCp932Path(const std::string& name) {
  std::string s = Utf8ToCp932(name);
  // Moves by whole characters, so the second byte of a two-byte character is not taken for a
  // slash.
  for (size_t i = 0; i < s.size(); i += Cp932CharLength(s, i))
    if (s[i] == '/') s[i] = '\\';
  return s;
}

// Collects errors through both passes and makes the tables of the whole game at the end. If there
// is an error the files made so far are dropped, and the result holds nothing but the messages.
CompileResult Compiler::Run(std::vector<SourceFile> sources, std::string_view game_cfg) {
  CompileResult result;
  // The position in this order becomes the script number, so it does not depend on the order in
  // which the files were found.
  std::sort(sources.begin(), sources.end(), [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
  if (sources.empty()) Error("(game)", 0, 0, "no *.kvs script found");
  if (sources.size() > 0xFFFF) Error("(game)", 0, 0, "more than 65535 scripts");

  GameConfig config;
  ParseGameConfig(game_cfg, std::string(kGameConfigName), &config, &errors_);

  // System variables are known by name in every script.
  std::vector<VariableDef> system_defs;
  // One below the first script variable, so the total is at least 999 even without any.
  int highest = 999;
  // Has to come before pass 1, where CheckNewName refuses these names and initial values are
  // parsed.
  for (const SystemVariable& sv : SystemVariables()) {
    Variable v;
    v.name = std::string(sv.name);
    v.number = sv.number;
    v.type = sv.type == 1 ? Ty::kInt : sv.type == 2 ? Ty::kDouble : Ty::kText;
    v.dims = static_cast<int>(sv.dims.size());
    v.where = "(system)";
    v.system = true;
    v.assignable = sv.assignable;
    v.indirect = sv.indirect;
    system_[v.name] = v;
    VariableDef d;
    d.scope = 3;
    d.number = sv.number;
    d.type = sv.type;
    d.dims = sv.dims;
    if (sv.type == 3) EmitText(d.text_expr, "");
    system_defs.push_back(std::move(d));
    highest = std::max<int>(highest, sv.number);
  }

  // Pass 1.
  for (size_t n = 0; n < sources.size(); ++n) {
    ScriptSource s;
    s.name = sources[n].name;
    s.number = static_cast<int>(n);
    std::string_view text = sources[n].text;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t start = 0;
    int open = -1;   // index of a statement that continues, or -1
    int offset = 0;  // its length so far, in columns
    // With "<=" an empty text still gives one empty line.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string line(text.substr(start, end - start));
      std::vector<Token> toks;
      LexError le;
      bool continues = false;
      const int number = static_cast<int>(s.lines.size()) + 1;
      const bool ok = LexLine(line, &toks, &le, &continues);
      if (!ok) {
        Error(s.name, number, le.col, le.message);
        // A line that cannot be read is replaced by a lone end token, so the code below can treat
        // it like an empty line.
        toks.assign(1, Token{});
      }
      if (open >= 0) {
        // Append to the open statement with columns past its earlier lines;
        // this line itself stays empty so that line numbers keep their places.
        std::vector<Token>& into = s.lines[open];
        // Takes off the old end token, so that the statement runs on into the new tokens, which
        // bring their own.
        into.pop_back();
        for (Token& t : toks) t.col += offset;
        into.insert(into.end(), toks.begin(), toks.end());
        s.continued[open].push_back({offset, number});
        // An error in a further line spoils the entire statement.
        if (!ok) s.line_ok[open] = false;
        s.lines.push_back(std::vector<Token>(1, Token{}));
        s.line_ok.push_back(true);
      } else {
        s.lines.push_back(std::move(toks));
        s.line_ok.push_back(ok);
      }
      if (continues) {
        // Keeps pointing at the first line when a statement takes three or more.
        if (open < 0) open = number - 1;
        // One column is added for the line end. After lines of 10 and 7 characters the offsets are
        // 11 and 19, so columns of different lines do not overlap.
        offset += static_cast<int>(line.size()) + 1;
      } else {
        open = -1;
        offset = 0;
      }
      if (end + 1 >= text.size()) break;  // a final newline does not open another line
      start = end + 1;
    }
    scripts_.push_back(std::move(s));
  }
  // Starts when scripts_ is complete, because cur_ and toks_ point into it and adding a script
  // could move the others.
  for (ScriptSource& s : scripts_)
    for (size_t i = 0; i < s.lines.size(); ++i)
      if (s.line_ok[i]) CollectLine(s, static_cast<int>(i) + 1, s.lines[i]);
  if (!scripts_.empty() && !label_index_.count("SYSTEM_START")) Error(scripts_[0].name, 0, 0, "no label *SYSTEM_START in any script");

  // Pass 2.
  std::vector<OutputFile> files;
  std::vector<ScriptListEntry> list;
  // Runs even when pass 1 found errors, so that one run reports the mistakes of both passes.
  for (ScriptSource& s : scripts_) {
    CompileScript(s);
    char name[32];
    std::snprintf(name, sizeof name, "kvbin\\kvt%05d.kbn", s.number);
    // script_ is cleared by the next CompileScript, so the file has to be made here.
    files.push_back({name, WriteScriptFile(script_, options_.script_key.value_or(kDefaultScriptKey))});
    list.push_back({ToCp932Path(s.name), static_cast<int32_t>(script_.commands.size())});
  }
  // Counted after pass 2, which adds a label for each return inside a block.
  if (labels_.size() > 0xFFFF) Error("(game)", 0, 0, "more than 65535 labels");
  if (ErrorMessages().size() > 256) Error("(data)", 0, 0, "more than 256 error messages");
  // The last point at which errors stop the output; the tables below are built for a game without
  // any.
  if (!errors_.empty()) {
    result.errors = std::move(errors_);
    return result;
  }

  std::vector<VariableDef> all = std::move(system_defs);
  // The system variables come first and the scripts' own follow in the order of their
  // declarations.
  for (VariableDef& d : defs_) all.push_back(std::move(d));
  if (all.size() > 0xFFFF) {
    result.errors.push_back({"(game)", 0, 0, "more than 65535 variable definitions"});
    return result;
  }
  // The counter is one past the last number given out.
  highest = std::max(highest, next_variable_ - 1);

  files.push_back({"kvbin\\kvc.kbn", WriteCommandDefinitions()});
  files.push_back({"kvbin\\kvcfg.kbn", WriteEngineConfig(config)});
  files.push_back({"kvbin\\kve.kbn", WriteErrorMessages()});
  files.push_back({"kvbin\\kvl.kbn", WriteLabelTable(labels_)});
  files.push_back({"kvbin\\kvt.kbn", WriteTotals(highest, config.kept_number)});
  files.push_back({"kvbin\\kvt_list.kbn", WriteScriptList(list)});
  files.push_back({"kvbin\\kvv.kbn", WriteVariableDefinitions(all)});
  result.files = std::move(files);
  result.ok = true;
  return result;
}

}  // namespace

CompileResult CompileSources(std::vector<SourceFile> scripts, std::string_view game_cfg, const CompileOptions& options) {
  Compiler c(options);
  CompileResult r = c.Run(std::move(scripts), game_cfg);
  // Set for a failed result too, and passed on because the reader of the files needs the same key
  // to unscramble them.
  r.script_key = options.script_key.value_or(kDefaultScriptKey);
  return r;
}

}  // namespace kavro::kavroc
