/*
 * Serialises compiled scripts, labels, variables and engine tables into byte buffers, returning
 * each one finished and leaving the writing of files to the caller. The formats are purely
 * positional, so the order and width of the appends are the layout, and a change here needs a
 * matching change in the reader. Only the four sections of a script file are scrambled; its header
 * stays plain so that their sizes can be read first.
 */
#include "engine_files.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "command_ids.h"
#include "common/cp932.h"
#include "common/hash.h"
#include "data_tables.h"

namespace kavro::kavroc {

namespace {

void AppendBytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// An 8-byte header the engine skips: a four-letter tag and a format revision.
void AppendTag(Bytes& out, const char (&tag)[5], uint32_t revision) {
  AppendBytes(out, std::string_view(tag, 4));
  AppendLE32(out, revision);
}

}  // namespace

// XOR with a repeating four-byte key, highest byte first: 0x11223344 gives 11 22 33 44, and byte 4
// uses 11 again. Running it twice with the same key restores the input. The key position restarts
// with each call, so a section has to be decoded from its own start.
void ScrambleSection(uint8_t* bytes, size_t size, uint32_t key) {
  const uint8_t k[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                        static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
  for (size_t i = 0; i < size; ++i) bytes[i] ^= k[i & 3];
}

Bytes WriteScriptFile(const CompiledScript& script, uint32_t key) {
  Bytes commands, args, lines;
  // Each command becomes 4 bytes and each argument 12. Arguments lie in one flat run without a
  // back reference, so a command's first argument is found by adding up the argument counts of the
  // commands before it. The lines section runs parallel to the commands, one 32-bit number each.
  for (const CommandRecord& c : script.commands) {
    commands.push_back(c.code);
    commands.push_back(static_cast<uint8_t>(c.args.size()));
    AppendLE16(commands, c.counts);
    AppendLE32(lines, static_cast<uint32_t>(c.line));
    for (const ArgRecord& a : c.args) {
      args.push_back(a.param);
      args.push_back(0);
      args.push_back(a.selector);
      args.push_back(a.op);
      AppendLE32(args, a.length);
      AppendLE32(args, a.offset);
    }
  }
  // Scrambling works in place and the script is const, so its data is copied first.
  Bytes data = script.data;
  ScrambleSection(commands.data(), commands.size(), key);
  ScrambleSection(args.data(), args.size(), key);
  ScrambleSection(data.data(), data.size(), key);
  ScrambleSection(lines.data(), lines.size(), key);

  Bytes out;
  AppendTag(out, "KVTS", 1);
  // The sizes follow the order in which the sections are appended below, after a 32-byte header.
  // Two commands with three arguments in all give 8 and 36 bytes, so the arguments start at 40 and
  // the data at 76.
  AppendLE32(out, static_cast<uint32_t>(script.commands.size()));
  AppendLE32(out, static_cast<uint32_t>(commands.size()));
  AppendLE32(out, static_cast<uint32_t>(args.size()));
  AppendLE32(out, static_cast<uint32_t>(data.size()));
  AppendLE32(out, static_cast<uint32_t>(lines.size()));
  AppendLE32(out, 0);
  for (const Bytes* s : {&commands, &args, &data, &lines}) out.insert(out.end(), s->begin(), s->end());
  return out;
}

Bytes WriteCommandDefinitions() {
  Bytes out;
  AppendTag(out, "KVCD", 1);
  AppendLE32(out, cmd::kCommandCount);
  AppendLE32(out, 0);
  for (int code = 0; code < cmd::kCommandCount; ++code) {
    AppendBytes(out, Utf8ToCp932(cmd::kCommands[code].name));
    out.push_back(0);
    const int slots = cmd::ParamSlotCount(code);
    out.push_back(static_cast<uint8_t>(slots));
    for (int id = 0; id < slots; ++id) {
      const cmd::ParamDef* p = cmd::FindParamById(code, id);
      if (p) AppendBytes(out, Utf8ToCp932(p->name));
      // An id without a definition still gets an empty name and two zero bytes, which keeps a
      // slot's position equal to its id.
      out.push_back(0);
      out.push_back(p ? static_cast<uint8_t>(p->kind) : 0);
      out.push_back(p ? static_cast<uint8_t>(p->range) : 0);
    }
  }
  // Neither the texts nor the 256 key bytes carry a count, so missing texts are written as empty
  // strings to hold their place.
  for (int i = 0; i < kCLibErrorCount; ++i) {
    AppendBytes(out, Utf8ToCp932(CLibErrorText(i)));
    out.push_back(0);
  }
  for (int k = 0; k < 256; ++k) out.push_back(KeyTableEntry(k));
  return out;
}

Bytes WriteLabelTable(const std::vector<LabelDef>& labels, std::vector<uint32_t>* numbers) {
  std::vector<uint32_t> hash(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) hash[i] = MurmurHash2(labels[i].name, 0);
  std::vector<size_t> order(labels.size());
  std::iota(order.begin(), order.end(), 0);
  // Ordering by hash first is what the bucket index below relies on; the name only settles equal
  // hashes, which keeps the result independent of input order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return hash[a] != hash[b] ? hash[a] < hash[b] : labels[a].name < labels[b].name;
  });
  if (numbers) {
    numbers->assign(labels.size(), 0);
    // Inverts the order, so the caller can look up a label's table position by its input index:
    // order {2, 0, 1} gives numbers {1, 2, 0}.
    for (size_t pos = 0; pos < order.size(); ++pos) (*numbers)[order[pos]] = static_cast<uint32_t>(pos);
  }

  Bytes out;
  AppendTag(out, "KVLB", 1);
  AppendLE32(out, static_cast<uint32_t>(labels.size()));
  // Bucket b starts at the first label whose top hash byte is b or more, so an
  // empty bucket points at the next used one (or past the end).
  size_t pos = 0;
  // The position only moves forward, since the hashes ascend. With top bytes 2, 2 and 5, buckets 0
  // to 2 hold 0, buckets 3 to 5 hold 2 and the rest hold 3.
  for (uint32_t b = 0; b < 256; ++b) {
    while (pos < order.size() && (hash[order[pos]] >> 24) < b) ++pos;
    AppendLE32(out, static_cast<uint32_t>(pos));
  }
  for (size_t i : order) {
    const LabelDef& l = labels[i];
    out.push_back(static_cast<uint8_t>(l.name.size()));
    AppendBytes(out, l.name);
    AppendLE32(out, hash[i]);
    AppendLE32(out, static_cast<uint32_t>(l.command));
    AppendLE16(out, l.script);
    out.push_back(l.block_depth);
    out.push_back(l.loop_depth);
  }
  return out;
}

Bytes WriteVariableDefinitions(const std::vector<VariableDef>& defs) {
  Bytes out;
  AppendTag(out, "KVVD", 1);
  AppendLE16(out, static_cast<uint16_t>(defs.size()));
  for (const VariableDef& d : defs) {
    out.push_back(d.scope);
    out.push_back(d.group);
    AppendLE16(out, d.script);
    AppendLE16(out, d.number);
    out.push_back(d.type);
    out.push_back(static_cast<uint8_t>(d.dims.size()));
    for (uint32_t n : d.dims) AppendLE32(out, n);
    // The type byte written above tells the reader which form follows: eight bytes for types 1 and
    // 2, otherwise a 16-bit length and that many expression bytes.
    if (d.type == 1) {
      AppendLE64(out, static_cast<uint64_t>(d.int_value));
    } else if (d.type == 2) {
      uint64_t bits;
      // Copies the bit pattern; a cast would convert the number and lose its fraction.
      std::memcpy(&bits, &d.double_value, 8);
      AppendLE64(out, bits);
    } else {
      AppendLE16(out, static_cast<uint16_t>(d.text_expr.size()));
      out.insert(out.end(), d.text_expr.begin(), d.text_expr.end());
    }
  }
  return out;
}

Bytes WriteTotals(int32_t highest_variable, int32_t kept_number) {
  Bytes out;
  AppendBytes(out, "KVTT");
  AppendLE32(out, 555);
  AppendLE32(out, static_cast<uint32_t>(highest_variable));
  AppendLE32(out, static_cast<uint32_t>(kept_number));
  return out;
}

Bytes WriteScriptList(const std::vector<ScriptListEntry>& scripts) {
  Bytes out;
  AppendTag(out, "KVSL", 1);
  AppendLE32(out, static_cast<uint32_t>(scripts.size()));
  for (size_t i = 0; i < scripts.size(); ++i) {
    AppendLE32(out, static_cast<uint32_t>(i));
    AppendLE32(out, static_cast<uint32_t>(scripts[i].name.size()));
    AppendBytes(out, scripts[i].name);
    // Sixteen zero bytes sit between name and number, so an entry takes 28 bytes plus its name.
    out.insert(out.end(), 16, 0);
    AppendLE32(out, static_cast<uint32_t>(scripts[i].kept_number));
  }
  return out;
}

Bytes WriteErrorMessages() {
  Bytes out;
  AppendTag(out, "KVEM", 1);
  const auto& messages = ErrorMessages();
  AppendLE32(out, static_cast<uint32_t>(messages.size()));
  AppendLE32(out, 0);
  for (const ErrorMessage& m : messages) {
    AppendLE32(out, static_cast<uint32_t>(m.number));
    AppendBytes(out, Utf8ToCp932(m.text));
    out.push_back(0);
  }
  return out;
}

Bytes WriteEngineConfig(const GameConfig& c) {
  Bytes out;
  AppendBytes(out, "KAVROCFG");
  AppendLE32(out, 1);
  AppendLE32(out, 0);
  AppendLE32(out, static_cast<uint32_t>(c.width));
  AppendLE32(out, static_cast<uint32_t>(c.height));
  AppendLE32(out, static_cast<uint32_t>(c.show_window));
  out.insert(out.end(), c.image_order, c.image_order + 8);
  out.insert(out.end(), c.sound_order, c.sound_order + 4);
  // The literal 0 adds a ninth value after the eight settings, which puts the title length at
  // offset 76 and the title at 78.
  for (int32_t v : {c.game_thread, c.debug, c.sound, c.resizable, c.framed, c.stored, c.lookup_a, c.lookup_b, 0})
    AppendLE32(out, static_cast<uint32_t>(v));
  AppendLE16(out, static_cast<uint16_t>(c.title.size()));
  // The title's bytes go out unconverted, unlike the texts passed through Utf8ToCp932 above, and
  // without a terminator.
  AppendBytes(out, c.title);
  return out;
}

}  // namespace kavro::kavroc
