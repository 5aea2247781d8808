// Checks of the command catalogue as the compiler and the argument fetch use
// it: the .def source itself, the generated tables and the kvc.kbn layout
// rules (dense identifier slots with fillers).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "command_ids.h"
#include "common/cp932.h"

namespace {

using kavro::cmd::kCommands;
using kavro::cmd::kParams;
using kavro::cmd::ParamKind;

std::string ReadSource(const char* name) {
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rows of commands.def as text, parsed independently of the macros: a row
// that the preprocessor would drop or misplace (a comment, a typo in a macro
// name) shows up as a difference from the generated tables.
struct TextRow {
  bool command;
  int code;  // command rows
  std::string name, pname, kind;
  int id = -1, range = -1;
};

std::vector<TextRow> ParseCommandsDef() {
  std::vector<TextRow> rows;
  std::istringstream in(ReadSource("commands.def"));
  const std::regex cmd_re(R"(^\s*KV_CMD\((\d+),\s*(\w+)\)\s*$)");
  const std::regex arg_re(R"(^\s*KV_ARG\((\w+),\s*(\d+),\s*(\w+),\s*(\w+),\s*(\d+)\)\s*$)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, cmd_re)) {
      rows.push_back({true, std::stoi(m[1]), m[2], "", ""});
    } else if (std::regex_match(line, m, arg_re)) {
      TextRow r{false, -1, m[1], m[3], m[4]};
      r.id = std::stoi(m[2]);
      r.range = std::stoi(m[5]);
      rows.push_back(r);
    } else {
      // Anything else must be a comment or blank: no half-written row.
      EXPECT_TRUE(line.find("KV_") == std::string::npos || line.find("//") < line.find("KV_")) << "stray row: " << line;
    }
  }
  return rows;
}

TEST(Catalogue, SourceDefinesEveryCodeOnceInOrder) {
  auto rows = ParseCommandsDef();
  std::vector<int> codes;
  std::string current;
  size_t arg_rows = 0;
  for (const auto& r : rows) {
    if (r.command) {
      codes.push_back(r.code);
      current = r.name;
    } else {
      ++arg_rows;
      EXPECT_EQ(r.name, current) << "parameter " << r.pname << " listed under another command";
    }
  }
  ASSERT_EQ(codes.size(), static_cast<size_t>(kavro::cmd::kCommandCount));
  for (int i = 0; i < kavro::cmd::kCommandCount; ++i) EXPECT_EQ(codes[i], i);
  EXPECT_EQ(arg_rows, std::size(kParams)) << "the generated table lost or gained rows";
}

TEST(Catalogue, TablesMatchSourceRows) {
  auto rows = ParseCommandsDef();
  size_t p = 0;
  int code = -1;
  for (const auto& r : rows) {
    if (r.command) {
      code = r.code;
      EXPECT_EQ(kCommands[code].name, r.name);
      continue;
    }
    ASSERT_LT(p, std::size(kParams));
    const auto& d = kParams[p++];
    EXPECT_EQ(d.code, code);
    EXPECT_EQ(d.id, r.id);
    EXPECT_EQ(d.name, r.pname);
    EXPECT_EQ(d.range, r.range);
    const char* kinds[] = {"NUM", "STR", "RAW"};
    EXPECT_EQ(kinds[static_cast<int>(d.kind)], r.kind);
  }
}

bool IsUpperName(std::string_view s) {
  if (s.empty() || !std::isupper(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool IsLowerSnake(std::string_view s) {
  if (s.empty() || !std::islower(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

TEST(Catalogue, NamesAreUniqueAsciiIdentifiers) {
  std::set<std::string_view> command_names;
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(IsUpperName(c.name)) << c.name;
    EXPECT_TRUE(command_names.insert(c.name).second) << "duplicate command name " << c.name;
    EXPECT_EQ(kavro::cmd::FindCommand(c.name), c.code);
    std::set<std::string_view> pnames;
    for (const auto& p : kavro::cmd::ParamsOf(c.code)) {
      EXPECT_TRUE(IsLowerSnake(p.name)) << c.name << "." << p.name;
      EXPECT_TRUE(pnames.insert(p.name).second) << "duplicate parameter " << c.name << "." << p.name;
    }
  }
  // Names are ASCII, so the CP932 text written to kvc.kbn is the same bytes.
  for (const auto& p : kParams) EXPECT_EQ(kavro::Utf8ToCp932(p.name), p.name);
  EXPECT_EQ(kavro::cmd::FindCommand("layer_load"), -1) << "command lookup is case-sensitive";
}

TEST(Catalogue, IdentifiersAndRangesFitTheArgumentRecord) {
  for (const auto& c : kCommands) {
    SCOPED_TRACE(std::string(c.name));
    int prev = -1;
    for (const auto& p : kavro::cmd::ParamsOf(c.code)) {
      EXPECT_GT(p.id, prev) << "identifiers must ascend";
      prev = p.id;
      EXPECT_GE(p.id, 0);
      EXPECT_LT(p.id, 124) << "the slot map holds identifiers 0..123";
      EXPECT_GE(p.range, 0);
      EXPECT_LE(p.range, 28);
    }
    // The parameter count of kvc.kbn is one byte.
    EXPECT_LE(kavro::cmd::ParamSlotCount(c.code), 124);
  }
}

// The kvc.kbn parameter arrays are indexed by identifier, so every identifier
// below the highest one needs an entry: a real row or a filler that no script
// can name.
TEST(Catalogue, DenseSlotsWithFillers) {
  struct Case { const char* command; int slots; int filler_id; };
  const Case cases[] = {
      {"TASK", 38, 24},         // ids 24..33 and 36 have no row
      {"CSV_COUNT", 3, 1},      // parameter 2 without parameter 1
      {"SWITCHES", 124, 0},     // switches start at identifier 3
      {"WINDOW_INFO", 18, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    int code = kavro::cmd::FindCommand(c.command);
    ASSERT_GE(code, 0);
    EXPECT_EQ(kavro::cmd::ParamSlotCount(code), c.slots);
    EXPECT_EQ(kavro::cmd::FindParamById(code, c.filler_id), nullptr);
    EXPECT_EQ(kavro::cmd::FindParamByName(code, kavro::cmd::kFillerParamName), nullptr);
  }
  EXPECT_EQ(kavro::cmd::ParamSlotCount(kavro::cmd::BLOCK_END), 0);
  EXPECT_EQ(kavro::cmd::ParamSlotCount(kavro::cmd::NOP), 0);
  EXPECT_EQ(kavro::cmd::ParamSlotCount(-1), 0);
  EXPECT_EQ(kavro::cmd::ParamSlotCount(kavro::cmd::kCommandCount), 0);
}

TEST(Catalogue, LookupsAgreeWithEachOther) {
  for (const auto& p : kParams) {
    const auto* by_id = kavro::cmd::FindParamById(p.code, p.id);
    const auto* by_name = kavro::cmd::FindParamByName(p.code, p.name);
    ASSERT_NE(by_id, nullptr);
    EXPECT_EQ(by_id, by_name) << kCommands[p.code].name << "." << p.name;
  }
}

// Kinds that the fetch depends on. A jump target carries a command index in
// the expression-length field, so it must never be evaluated (RAW); a
// variable that receives a result must be evaluated (the fetch keeps the
// variable reference only after an evaluation), so it must not be RAW.
TEST(Catalogue, KindsTheFetchRelies) {
  using namespace kavro;
  const std::pair<int, int> targets[] = {{cmd::BLOCK_BEGIN, arg::BLOCK_BEGIN::next},
                                         {cmd::BLOCK_BEGIN, arg::BLOCK_BEGIN::end},
                                         {cmd::BLOCK_CHECK, arg::BLOCK_CHECK::next},
                                         {cmd::LOOP_BEGIN, arg::LOOP_BEGIN::end}};
  for (auto [code, id] : targets) EXPECT_EQ(cmd::FindParamById(code, id)->kind, cmd::ParamKind::RAW) << kCommands[code].name;
  const std::set<std::string_view> output_names = {"var", "result", "answer", "input_var"};
  for (const auto& p : kParams)
    if (output_names.count(p.name)) {
      EXPECT_NE(p.kind, ParamKind::RAW) << kCommands[p.code].name << "." << p.name;
    }
  // Subroutine doubles are evaluated by the call itself with the double evaluator.
  for (int k = 1; k <= 16; ++k) {
    EXPECT_EQ(cmd::FindParamById(cmd::GOSUB, 16 + k)->kind, ParamKind::RAW);
    EXPECT_EQ(cmd::FindParamById(cmd::RETURN, 15 + k)->kind, ParamKind::RAW);
    EXPECT_EQ(cmd::FindParamById(cmd::GOSUB, k)->kind, ParamKind::NUM);
    EXPECT_EQ(cmd::FindParamById(cmd::GOSUB, 32 + k)->kind, ParamKind::STR);
  }
  // Commands without a handler take no arguments; no-op codes are never fetched.
  for (const auto& c : kCommands)
    if (c.name.starts_with("UNUSED_") || c.name.starts_with("NOP")) {
      EXPECT_EQ(c.param_rows, 0) << c.name;
    }
}

}  // namespace
