// Writers of the compiled engine files. Each takes the compiler's records and
// returns the file bytes exactly as the engine reads them (little-endian).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace kavro::kavroc {

// One argument record of a compiled command.
struct ArgRecord {
  uint8_t param = 0;     // parameter identifier
  uint8_t selector = 0;  // evaluator selector
  uint8_t op = 0;        // assignment operator 0..8
  uint32_t length = 0;   // expression length, or a command index for jump targets
  uint32_t offset = 0;   // expression offset in the data section
};

struct CommandRecord {
  uint8_t code = 0;
  uint16_t counts = 0;  // value-count word (GOSUB / RETURN)
  int32_t line = 0;     // source line
  std::vector<ArgRecord> args;
};

struct CompiledScript {
  std::vector<CommandRecord> commands;
  Bytes data;  // expression streams
};

// kvt%05d.kbn: 32-byte header, then the command, argument, data and line
// sections, each XOR-scrambled from its own start with the key's bytes, most
// significant first.
Bytes WriteScriptFile(const CompiledScript& script, uint32_t script_key);
void ScrambleSection(uint8_t* bytes, size_t size, uint32_t script_key);

// kvc.kbn from the command catalogue, the C library texts and the key table.
Bytes WriteCommandDefinitions();

struct LabelDef {
  std::string name;  // CP932
  int32_t command = 0;
  uint16_t script = 0;
  uint8_t block_depth = 0;
  uint8_t loop_depth = 0;
};
// kvl.kbn. Labels are sorted here (hash, then name); returns the label number
// of each input label in `numbers` when given.
Bytes WriteLabelTable(const std::vector<LabelDef>& labels, std::vector<uint32_t>* numbers = nullptr);

struct VariableDef {
  uint8_t scope = 1;   // 1 global, 2 one script, 3 global and never reset
  uint8_t group = 0;
  uint16_t script = 0;
  uint16_t number = 0;
  uint8_t type = 1;    // 1 integer, 2 double, 3 text
  std::vector<uint32_t> dims;
  int64_t int_value = 0;
  double double_value = 0;
  Bytes text_expr;     // string expression of a text variable's initial value
};
Bytes WriteVariableDefinitions(const std::vector<VariableDef>& defs);

// kvt.kbn: version 555, highest variable number, the number kept for scripts.
Bytes WriteTotals(int32_t highest_variable, int32_t kept_number);

struct ScriptListEntry {
  std::string name;  // CP932, '\' separated
  int32_t kept_number = 0;
};
Bytes WriteScriptList(const std::vector<ScriptListEntry>& scripts);

// kve.kbn from the error message catalogue (texts converted to CP932).
Bytes WriteErrorMessages();

// Engine configuration, from game.cfg.
struct GameConfig {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t show_window = 1;
  uint8_t image_order[8] = {1, 3, 2, 4, 6, 5, 0, 0};  // png jpg bmp gif webp psb
  uint8_t sound_order[4] = {1, 2, 0, 0};              // ogg wav
  int32_t game_thread = 0;
  int32_t debug = 0;
  int32_t sound = 1;
  int32_t resizable = 0;
  int32_t framed = 1;
  int32_t stored = 0;
  int32_t lookup_a = 0;
  int32_t lookup_b = 0;
  int32_t kept_number = 0;  // goes to kvt.kbn
  std::string title = "Kavro";  // CP932
};
Bytes WriteEngineConfig(const GameConfig& config);

}  // namespace kavro::kavroc
