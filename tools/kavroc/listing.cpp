// A readable listing of compiled scripts (kavroc --list), decoded from the
// compiled files themselves so that it shows exactly what the engine gets.
#include <cstdio>
#include <cstring>
#include <string>

#include "command_ids.h"
#include "common/cp932.h"
#include "engine_files.h"
#include "kavroc.h"

namespace kavro::kavroc {

namespace {

const OutputFile* Find(const std::vector<OutputFile>& files, const std::string& name) {
  for (const OutputFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

// These records carry a command index in their length field instead of a data length, so
// ListCompiled prints them as "->N" and does not look for an expression behind them.
bool IsJumpTarget(int code, int param) {
  return (code == cmd::BLOCK_BEGIN && (param == arg::BLOCK_BEGIN::next || param == arg::BLOCK_BEGIN::end)) ||
         (code == cmd::BLOCK_CHECK && param == arg::BLOCK_CHECK::next) ||
         (code == cmd::LOOP_BEGIN && param == arg::LOOP_BEGIN::end);
}

// One postfix stream as space-separated tokens: numbers, 'texts', $N variables,
// $N[ ... ] element accesses, @N whole variables, &$N / #$N references.
std::string RenderExpression(const uint8_t* p, size_t n) {
  std::string out;
  size_t i = 0;
  // A token is an opcode byte, a 16-bit little-endian length and that many data bytes. The test
  // makes sure the three header bytes are there before the length is read; fewer than three bytes
  // left over end the loop.
  while (i + 3 <= n) {
    const char op = static_cast<char>(p[i]);
    const size_t len = ReadLE16(p + i + 1);
    if (i + 3 + len > n) {
      out += " <truncated>";
      break;
    }
    const uint8_t* d = p + i + 3;
    char buf[64];
    std::string t;
    // Joins the bytes little-endian, then shifts the value to the top of 64 bits and back so that
    // its highest bit fills the rest: the single byte FF becomes -1. Bytes beyond the token's
    // length count as zero.
    auto sign = [&](int bytes) {
      uint64_t v = 0;
      for (int k = 0; k < bytes && k < static_cast<int>(len); ++k) v |= static_cast<uint64_t>(d[k]) << (8 * k);
      const int shift = 64 - 8 * bytes;
      return static_cast<int64_t>(v << shift) >> shift;
    };
    switch (op) {
      case 'B': t = std::to_string(sign(1)); break;
      case 'W': t = std::to_string(sign(2)); break;
      case 'I': t = std::to_string(sign(4)); break;
      case 'L': t = std::to_string(sign(8)); break;
      case 'F': {
        double v = 0;
        if (len == 8) std::memcpy(&v, d, 8);
        std::snprintf(buf, sizeof buf, "%g", v);
        t = buf;
        // %g drops the fraction of a whole number, so 2.0 would read like the integer 2 without
        // this.
        if (t.find_first_of(".e") == std::string::npos) t += ".0";
        break;
      }
      case 'M':
        // The text lies between two delimiter bytes: a token of length 5 holds three text bytes,
        // starting at d + 1.
        t = "'" + Cp932ToUtf8(std::string(reinterpret_cast<const char*>(d + 1), len >= 2 ? len - 2 : 0)) + "'";
        break;
      case 'H': case 'V': case 'v': {
        const int number = len >= 3 ? ReadLE16(d + 1) : -1;
        const char* kind = len && d[0] == '`' ? "&" : len && d[0] == '#' ? "#" : "";
        // The "[" opened by a 'V' token is closed by the "]" of its ')' token, with the index
        // expressions between them.
        t = std::string(kind) + (op == 'v' ? "@" : "$") + std::to_string(number) + (op == 'V' ? "[" : "");
        break;
      }
      case ')': t = "]"; break;
      case 's': t = "str"; break;
      case 'i': t = "num"; break;
      case 'R': t = "neg"; break;
      default: t = std::string(1, op);
    }
    if (!out.empty()) out += ' ';
    out += t;
    i += 3 + len;
  }
  return out;
}

}  // namespace

std::string ListCompiled(const std::vector<OutputFile>& files, uint32_t key) {
  std::string out;
  const OutputFile* list = Find(files, "kvbin\\kvt_list.kbn");
  if (!list || list->data.size() < 12) return out;
  const Bytes& l = list->data;
  const uint32_t count = ReadLE32(&l[8]);
  size_t lp = 12;
  for (uint32_t n = 0; n < count && lp + 8 <= l.size(); ++n) {
    const uint32_t len = ReadLE32(&l[lp + 4]);
    const std::string name = Cp932ToUtf8(std::string(reinterpret_cast<const char*>(&l[lp + 8]), len));
    // An entry is 28 fixed bytes plus the name, which starts at offset 8: a 10-byte name moves lp
    // by 38. This comes before the tests below so that a skipped script does not shift the later
    // names.
    lp += 28 + len;
    char file[32];
    std::snprintf(file, sizeof file, "kvbin\\kvt%05u.kbn", n);
    const OutputFile* f = Find(files, file);
    if (!f || f->data.size() < 32) continue;
    // A copy, because the sections are unscrambled in place and the caller's files must stay as
    // they are.
    Bytes b = f->data;
    const uint32_t c = ReadLE32(&b[8]), sa = ReadLE32(&b[12]), sb = ReadLE32(&b[16]), sd = ReadLE32(&b[20]), sl = ReadLE32(&b[24]);
    // The 64-bit sum cannot wrap when the section sizes are large. Each command needs 4 bytes in
    // the command section and 4 in the line section.
    if (32ull + sa + sb + sd + sl > b.size() || sa < 4ull * c || sl < 4ull * c) continue;
    uint8_t* cs = &b[32];
    uint8_t* as = cs + sa;
    uint8_t* ds = as + sb;
    uint8_t* ls = ds + sd;
    ScrambleSection(cs, sa, key);
    ScrambleSection(as, sb, key);
    ScrambleSection(ds, sd, key);
    ScrambleSection(ls, sl, key);
    out += name + " (script " + std::to_string(n) + ", " + std::to_string(c) + " commands)\n";
    // Runs on over all commands of the script: a command stores how many arguments it has, not
    // where they start.
    size_t ap = 0;
    for (uint32_t i = 0; i < c; ++i) {
      const int code = cs[4 * i], argc = cs[4 * i + 1];
      const uint16_t counts = ReadLE16(cs + 4 * i + 2);
      char head[64];
      std::snprintf(head, sizeof head, "%6u  line %-5d ", i, static_cast<int32_t>(ReadLE32(ls + 4 * i)));
      out += head;
      out += code < cmd::kCommandCount ? std::string(cmd::kCommands[code].name) : "code " + std::to_string(code);
      if (counts) {
        // Undoes CountWord: 6 doubles are stored as 1 in the low three bits and 2 in the top two,
        // and 1 * 4 + 2 gives 6 again.
        std::snprintf(head, sizeof head, " {%d int, %d double, %d text}", (counts >> 3) & 31, (counts & 7) * 4 + (counts >> 14),
                      (counts >> 9) & 31);
        out += head;
      }
      for (int a = 0; a < argc && ap + 12 <= sb; ++a, ap += 12) {
        const uint8_t* r = as + ap;
        const int param = r[0], selector = r[2], op = r[3];
        const uint32_t length = ReadLE32(r + 4), offset = ReadLE32(r + 8);
        const cmd::ParamDef* def = cmd::FindParamById(code, param);
        out += ' ';
        out += def ? std::string(def->name) : "#" + std::to_string(param);
        static const char* const kOps[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
        if (IsJumpTarget(code, param)) {
          out += "->" + std::to_string(length);
          continue;
        }
        out += op < 9 ? kOps[op] : "?=";
        // The length is compared with the room left after offset, because offset + length could
        // wrap in 32 bits.
        out += "(" + (offset <= sd && length <= sd - offset ? RenderExpression(ds + offset, length) : "<outside>") + ")";
        out += ":" + std::to_string(selector);
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace kavro::kavroc
