// Byte-level builders of compiled scripts and of the kvbin engine tables, for
// tests and fuzz seeds. Every byte is written here from the file layouts, so
// the engine's readers are checked against the layouts rather than against
// the script compiler.
//
//   ScriptBuilder s;
//   s.Label("SYSTEM_START");
//   int loop = s.Add(55, {Num(0, tok::I(3)), Target(1)});   // LOOP_BEGIN count=3
//   s.Add(58);                                                // LOOP_END
//   s.SetTarget(loop, 1, 1);          // the loop's end target: command 1
//   GameBuilder g; g.AddScript(s, "main.txt"); g.WriteTo(dir);
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace kavro::test {

// ---- expression tokens (opcode, 16-bit payload length, payload) ----
namespace tok {
Bytes Token(uint8_t opcode, const Bytes& payload);
Bytes I(int32_t v);                  // "I" 32-bit number
Bytes L(int64_t v);                  // "L" 64-bit number
Bytes F(double v);                   // "F" double
Bytes S(const std::string& text);    // "M" literal, delimiter "'" (text must not contain it)
Bytes H(uint16_t var, uint8_t kind = 0);  // variable value
Bytes V(uint16_t var, uint8_t kind = 0);  // open an array access
Bytes Close();                       // ")"
Bytes Op(char op);                   // a one-byte operator token
}  // namespace tok
Bytes operator+(Bytes a, const Bytes& b);

// One compiled argument record.
struct ArgSpec {
  uint8_t param = 0;
  uint8_t selector = 3;
  uint8_t op = 0;
  Bytes expr;                       // placed in the data section
  std::optional<uint32_t> length;   // length field override (targets, damage)
  std::optional<uint32_t> offset;   // offset field override
};
ArgSpec Num(uint8_t param, Bytes expr, uint8_t op = 0);  // selector 1 (integer)
ArgSpec Str(uint8_t param, Bytes expr);                  // selector 3 (plain string)
ArgSpec Raw(uint8_t param, Bytes expr, uint8_t selector = 1);
ArgSpec Target(uint8_t param, uint32_t command_index = 0);  // a length field holding a command index

struct CommandSpec {
  uint8_t code = 0;
  std::vector<ArgSpec> args;
  uint16_t value_counts = 0;
  int32_t line = 0;
  std::optional<uint8_t> arg_count;  // override of the stored argument count
};

struct LabelSpec {
  std::string name;
  int32_t command = 0;
  uint16_t script = 0;
  uint8_t block_depth = 0, loop_depth = 0;
};

// Value-count word from the three counts.
uint16_t ValueCountWord(int ints, int doubles, int texts);

class ScriptBuilder {
 public:
  // Appends a command; returns its index. Lines default to index + 1.
  int Add(uint8_t code, std::vector<ArgSpec> args = {}, uint16_t value_counts = 0);
  // Sets the length field of argument `arg` (position) of command `cmd`.
  void SetTarget(int cmd, int arg, uint32_t command_index);
  // Marks a label at the next command's index with the given depths.
  void Label(const std::string& name, uint8_t block_depth = 0, uint8_t loop_depth = 0);
  int Count() const { return static_cast<int>(commands.size()); }

  // The file image scrambled with key (most significant byte first).
  Bytes Build(uint32_t key = 0) const;

  std::vector<CommandSpec> commands;
  std::vector<LabelSpec> labels;  // script number filled in by GameBuilder
  // Header overrides for damaged files.
  std::optional<int32_t> count_override;
  std::optional<uint32_t> size_override[4];  // command, argument, data, line
};

// A variable definition of kvv.kbn.
struct VarDefSpec {
  uint8_t scope = 1;  // 1 global, 2 local to `script`, 3 global
  uint8_t group = 1;
  uint16_t script = 0;
  uint16_t number = 0;
  uint8_t type = 1;   // 1 integer, 2 double, 3 text
  std::vector<uint32_t> dims;
  int64_t int_value = 0;
  double double_value = 0;
  Bytes text_expr;    // type 3
};

// Replaces (or adds) one parameter definition of kvc.kbn.
struct ParamOverride {
  int code = 0;
  int id = 0;
  std::string name;
  uint8_t kind = 0;
  uint8_t range = 0;
};

class GameBuilder {
 public:
  // Adds a script as the next script number; its labels join the label table.
  int AddScript(const ScriptBuilder& s, const std::string& file_name = "");
  void AddLabel(const LabelSpec& l) { labels.push_back(l); }

  Bytes Kvc() const;       // command definitions from the engine's catalogue
  Bytes Kvt() const;       // totals
  Bytes KvtList() const;   // script list
  Bytes Kvv() const;       // variable definitions
  Bytes Kvl() const;       // labels, sorted by hash, with bucket starts
  Bytes Kve() const;       // a message file with the texts of `messages`

  // Writes kvbin\* (and every script as kvbin\kvtNNNNN.kbn) under dir.
  void WriteTo(const std::filesystem::path& dir, uint32_t key = 0) const;

  std::vector<ScriptBuilder> scripts;
  std::vector<std::string> file_names;
  std::vector<int32_t> entry_numbers;
  std::vector<LabelSpec> labels;
  std::vector<VarDefSpec> variables;
  std::vector<std::pair<int32_t, std::string>> messages;
  std::vector<ParamOverride> param_overrides;
  int32_t highest_variable = 1999;
  int32_t totals_version = 555;
  int32_t kept_number = 0;
};

void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace kavro::test
