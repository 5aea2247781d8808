/*
 * Turns command, label and variable descriptions into the binary files of a game. Token functions
 * make expression bytes, arguments carry them, and ScriptBuilder gathers commands whose
 * expressions Build packs into one shared data section. GameBuilder numbers the scripts by
 * position, collects their labels and derives each table from its public vectors when asked.
 * WriteTo comes last, since it writes what those vectors hold at that moment. The key scrambles
 * the script files only, not the tables.
 */
#include "support/script_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "../../data/command_ids.h"
#include "common/hash.h"

namespace kavro::test {

// Takes the left side by value and appends to that copy, so tokens can be chained into one
// expression without changing the operands.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

namespace tok {
// The length field has 16 bits, so a payload must stay within 65535 bytes. I(3) becomes the
// opcode, 4, 0 and then 3, 0, 0, 0.
Bytes Token(uint8_t opcode, const Bytes& payload) {
  Bytes b{opcode};
  AppendLE16(b, static_cast<uint16_t>(payload.size()));
  return b + payload;
}
Bytes I(int32_t v) {
  Bytes p;
  AppendLE32(p, static_cast<uint32_t>(v));
  return Token('I', p);
}
Bytes L(int64_t v) {
  Bytes p;
  AppendLE64(p, static_cast<uint64_t>(v));
  return Token('L', p);
}
Bytes F(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes p;
  AppendLE64(p, bits);
  return Token('F', p);
}
Bytes S(const std::string& text) {
  // The delimiters belong to the payload, so a text of 2 characters has a length field of 4.
  Bytes p{'\''};
  p.insert(p.end(), text.begin(), text.end());
  p.push_back('\'');
  return Token('M', p);
}
Bytes H(uint16_t var, uint8_t kind) {
  Bytes p{static_cast<uint8_t>(kind == 1 ? '`' : kind == 2 ? '#' : 0)};
  AppendLE16(p, var);
  return Token('H', p);
}
// The index expressions follow this token and Close ends the access, so the two must be paired.
Bytes V(uint16_t var, uint8_t kind) {
  Bytes p{static_cast<uint8_t>(kind == 1 ? '`' : kind == 2 ? '#' : 0)};
  AppendLE16(p, var);
  return Token('V', p);
}
Bytes Close() { return Token(')', {}); }
Bytes Op(char op) { return Token(static_cast<uint8_t>(op), {}); }
}  // namespace tok

ArgSpec Num(uint8_t param, Bytes expr, uint8_t op) {
  ArgSpec a;
  a.param = param;
  a.selector = 1;
  a.op = op;
  a.expr = std::move(expr);
  return a;
}
ArgSpec Str(uint8_t param, Bytes expr) {
  ArgSpec a;
  a.param = param;
  a.selector = 3;
  a.expr = std::move(expr);
  return a;
}
ArgSpec Raw(uint8_t param, Bytes expr, uint8_t selector) {
  ArgSpec a;
  a.param = param;
  a.selector = selector;
  a.expr = std::move(expr);
  return a;
}
ArgSpec Target(uint8_t param, uint32_t command_index) {
  ArgSpec a;
  a.param = param;
  a.selector = 0;
  // With both fields set and no expression, Build writes the index as it is and adds nothing to
  // the data section.
  a.length = command_index;
  a.offset = 0;
  return a;
}

uint16_t ValueCountWord(int ints, int doubles, int texts) {
  // Each count has 5 bits, so 0 to 31. The doubles are split: their upper three bits go to bits
  // 0-2, the lower two to bits 14-15. For 1, 5 and 2 this gives 0x0008 | 0x0001 | 0x4000 | 0x0400
  // = 0x4409.
  return static_cast<uint16_t>(((ints & 31) << 3) | ((doubles >> 2) & 7) | ((doubles & 3) << 14) |
                               ((texts & 31) << 9));
}

int ScriptBuilder::Add(uint8_t code, std::vector<ArgSpec> args, uint16_t value_counts) {
  CommandSpec c;
  c.code = code;
  c.args = std::move(args);
  c.value_counts = value_counts;
  // Count() is still the new command's index here, so lines start at 1; after the push the index
  // is Count() - 1.
  c.line = Count() + 1;
  commands.push_back(std::move(c));
  return Count() - 1;
}

void ScriptBuilder::SetTarget(int cmd, int arg, uint32_t command_index) {
  // Lets a forward jump be added before its destination is known. at() throws std::out_of_range
  // for a wrong command or argument position.
  commands.at(cmd).args.at(arg).length = command_index;
}

void ScriptBuilder::Label(const std::string& name, uint8_t block_depth, uint8_t loop_depth) {
  // Count() is the index the next Add will return, so call this before adding the labelled
  // command. The script number stays 0 until AddScript sets it in its copy.
  labels.push_back(LabelSpec{name, Count(), 0, block_depth, loop_depth});
}

Bytes ScriptBuilder::Build(uint32_t key) const {
  Bytes cmd, args, data, lines;
  for (const CommandSpec& c : commands) {
    cmd.push_back(c.code);
    cmd.push_back(c.arg_count ? *c.arg_count : static_cast<uint8_t>(c.args.size()));
    AppendLE16(cmd, c.value_counts);
    AppendLE32(lines, static_cast<uint32_t>(c.line));
    for (const ArgSpec& a : c.args) {
      // Must be read before the insert: it is where this expression starts in the data section
      // shared by all commands.
      uint32_t offset = static_cast<uint32_t>(data.size());
      data.insert(data.end(), a.expr.begin(), a.expr.end());
      args.push_back(a.param);
      args.push_back(0);
      args.push_back(a.selector);
      args.push_back(a.op);
      AppendLE32(args, a.length ? *a.length : static_cast<uint32_t>(a.expr.size()));
      AppendLE32(args, a.offset ? *a.offset : offset);
    }
  }
  const uint8_t k[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                        static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
  Bytes* sections[4] = {&cmd, &args, &data, &lines};
  Bytes out;
  AppendLE32(out, 0x4B565431);  // identification (not read)
  AppendLE32(out, 1);           // version (not read)
  AppendLE32(out, static_cast<uint32_t>(count_override ? *count_override : Count()));
  // An override changes the size field alone; the section is still written in full.
  for (int s = 0; s < 4; ++s)
    AppendLE32(out, size_override[s] ? *size_override[s] : static_cast<uint32_t>(sections[s]->size()));
  AppendLE32(out, 0);
  for (Bytes* s : sections) {
    // The key position restarts with each section, so a section can be unscrambled without knowing
    // the lengths before it. The header stays plain, and key 0 leaves the bytes unchanged.
    for (size_t i = 0; i < s->size(); ++i) (*s)[i] ^= k[i & 3];
    out = out + *s;
  }
  return out;
}

int GameBuilder::AddScript(const ScriptBuilder& s, const std::string& file_name) {
  int n = static_cast<int>(scripts.size());
  // The script is copied, so finish it first: later changes to the caller's builder reach neither
  // this copy nor the label table.
  scripts.push_back(s);
  char def[32];
  std::snprintf(def, sizeof def, "script%d.txt", n);
  file_names.push_back(file_name.empty() ? def : file_name);
  // scripts, file_names and entry_numbers run in parallel, and KvtList reads all three with one
  // index. Code that fills them directly must keep their lengths equal.
  entry_numbers.push_back(0);
  for (LabelSpec l : s.labels) {
    l.script = static_cast<uint16_t>(n);
    labels.push_back(l);
  }
  return n;
}

Bytes GameBuilder::Kvc() const {
  Bytes b(8, 0);
  AppendLE32(b, cmd::kCommandCount);
  AppendLE32(b, 0);
  for (int c = 0; c < cmd::kCommandCount; ++c) {
    std::string_view name = cmd::kCommands[c].name;
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    int p = cmd::ParamSlotCount(c);
    for (const ParamOverride& o : param_overrides)
      if (o.code == c && o.id >= p) p = o.id + 1;
    b.push_back(static_cast<uint8_t>(p));
    for (int id = 0; id < p; ++id) {
      const cmd::ParamDef* d = cmd::FindParamById(c, id);
      std::string pn(d ? d->name : cmd::kFillerParamName);
      uint8_t kind = d ? static_cast<uint8_t>(d->kind) : 0;
      uint8_t range = d ? static_cast<uint8_t>(d->range) : 0;
      // Runs through the whole list, so the last of several overrides for one parameter wins.
      for (const ParamOverride& o : param_overrides)
        if (o.code == c && o.id == id) {
          pn = o.name;
          kind = o.kind;
          range = o.range;
        }
      b.insert(b.end(), pn.begin(), pn.end());
      b.push_back(0);
      b.push_back(kind);
      b.push_back(range);
    }
  }
  for (int i = 0; i < 37; ++i) {
    std::string t = "clib error " + std::to_string(i);
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
  }
  // An identity table: each byte value maps to itself.
  for (int k = 0; k < 256; ++k) b.push_back(static_cast<uint8_t>(k));
  return b;
}

Bytes GameBuilder::Kvt() const {
  Bytes b;
  AppendLE32(b, 0);
  AppendLE32(b, static_cast<uint32_t>(totals_version));
  AppendLE32(b, static_cast<uint32_t>(highest_variable));
  AppendLE32(b, static_cast<uint32_t>(kept_number));
  return b;
}

Bytes GameBuilder::KvtList() const {
  Bytes b(8, 0);
  AppendLE32(b, static_cast<uint32_t>(scripts.size()));
  for (size_t i = 0; i < scripts.size(); ++i) {
    AppendLE32(b, static_cast<uint32_t>(i));
    // The name is length-prefixed and has no terminator, so a record takes 28 bytes plus the name.
    AppendLE32(b, static_cast<uint32_t>(file_names[i].size()));
    b.insert(b.end(), file_names[i].begin(), file_names[i].end());
    b.insert(b.end(), 16, 0);
    AppendLE32(b, static_cast<uint32_t>(entry_numbers[i]));
  }
  return b;
}

Bytes GameBuilder::Kvv() const {
  Bytes b(8, 0);
  AppendLE16(b, static_cast<uint16_t>(variables.size()));
  for (const VarDefSpec& v : variables) {
    b.push_back(v.scope);
    b.push_back(v.group);
    AppendLE16(b, v.script);
    AppendLE16(b, v.number);
    b.push_back(v.type);
    b.push_back(static_cast<uint8_t>(v.dims.size()));
    for (uint32_t d : v.dims) AppendLE32(b, d);
    if (v.type == 1) {
      AppendLE64(b, static_cast<uint64_t>(v.int_value));
    } else if (v.type == 2) {
      uint64_t bits;
      std::memcpy(&bits, &v.double_value, 8);
      AppendLE64(b, bits);
    } else {
      AppendLE16(b, static_cast<uint16_t>(v.text_expr.size()));
      b = b + v.text_expr;
    }
  }
  return b;
}

Bytes GameBuilder::Kvl() const {
  std::vector<std::pair<uint32_t, const LabelSpec*>> sorted;
  for (const LabelSpec& l : labels) sorted.push_back({MurmurHash2(l.name.data(), l.name.size(), 0), &l});
  // Stable, so labels with equal hashes keep the order in which they were added. The pointers
  // refer into labels, which must not change meanwhile.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Bytes b(8, 0);
  AppendLE32(b, static_cast<uint32_t>(sorted.size()));
  // Bucket b starts at the first label whose hash top byte is b (or later).
  for (int bucket = 0; bucket < 256; ++bucket) {
    // Top bytes 2, 2 and 5 give start 0 for buckets 0 to 2, start 2 for 3 to 5 and start 3 for the
    // rest. An empty bucket thus shares the start of the next one.
    uint32_t i = 0;
    while (i < sorted.size() && (sorted[i].first >> 24) < static_cast<uint32_t>(bucket)) ++i;
    AppendLE32(b, i);
  }
  for (auto& [h, l] : sorted) {
    // One byte holds the length, so a label name can have at most 255 bytes.
    b.push_back(static_cast<uint8_t>(l->name.size()));
    b.insert(b.end(), l->name.begin(), l->name.end());
    AppendLE32(b, h);
    AppendLE32(b, static_cast<uint32_t>(l->command));
    AppendLE16(b, l->script);
    b.push_back(l->block_depth);
    b.push_back(l->loop_depth);
  }
  return b;
}

Bytes GameBuilder::Kve() const {
  Bytes b(8, 0);
  AppendLE32(b, static_cast<uint32_t>(messages.size()));
  AppendLE32(b, 0);
  for (auto& [n, text] : messages) {
    AppendLE32(b, static_cast<uint32_t>(n));
    b.insert(b.end(), text.begin(), text.end());
    // The terminator is the only end mark, so a text must not contain a zero byte.
    b.push_back(0);
  }
  return b;
}

void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
  // Expects a path with a folder part, as WriteTo passes.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void GameBuilder::WriteTo(const std::filesystem::path& dir, uint32_t key) const {
  std::filesystem::path kv = dir / "kvbin";
  WriteFileBytes(kv / "kvc.kbn", Kvc());
  WriteFileBytes(kv / "kvt.kbn", Kvt());
  WriteFileBytes(kv / "kvt_list.kbn", KvtList());
  WriteFileBytes(kv / "kvv.kbn", Kvv());
  WriteFileBytes(kv / "kvl.kbn", Kvl());
  WriteFileBytes(kv / "kve.kbn", Kve());
  for (size_t i = 0; i < scripts.size(); ++i) {
    char name[32];
    // The number is the script's index, the same one KvtList stores: script 3 becomes
    // kvt00003.kbn.
    std::snprintf(name, sizeof name, "kvt%05zu.kbn", i);
    WriteFileBytes(kv / name, scripts[i].Build(key));
  }
}

}  // namespace kavro::test
