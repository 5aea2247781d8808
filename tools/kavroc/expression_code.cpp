#include "expression_code.h"

#include <cstring>
#include <string>

#include "common/cp932.h"

namespace kavro::kavroc {

void EmitToken(Bytes& out, char opcode, const uint8_t* payload, uint16_t length) {
  out.push_back(static_cast<uint8_t>(opcode));
  AppendLE16(out, length);
  if (length) out.insert(out.end(), payload, payload + length);
}

void EmitInt(Bytes& out, int64_t v) {
  uint8_t p[8];
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  if (v >= INT8_MIN && v <= INT8_MAX) EmitToken(out, 'B', p, 1);
  else if (v >= INT16_MIN && v <= INT16_MAX) EmitToken(out, 'W', p, 2);
  else if (v >= INT32_MIN && v <= INT32_MAX) EmitToken(out, 'I', p, 4);
  else EmitToken(out, 'L', p, 8);
}

void EmitDouble(Bytes& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  uint8_t p[8];
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
  EmitToken(out, 'F', p, 8);
}

bool EmitText(Bytes& out, std::string_view s) {
  // Which bytes occur as single-byte characters (a trail byte never ends the literal).
  bool used[256] = {};
  for (size_t i = 0; i < s.size();) {
    size_t len = Cp932CharLength(s, i);
    if (len == 1) used[static_cast<uint8_t>(s[i])] = true;
    i += len;
  }
  const std::string_view preferred = "'\"`|$^~";
  int delim = -1;
  for (char c : preferred)
    if (!used[static_cast<uint8_t>(c)]) { delim = static_cast<uint8_t>(c); break; }
  for (int c = 1; delim < 0 && c < 0x80; ++c)
    if (!used[c] && c != '\\') delim = c;
  if (delim < 0) return false;

  std::string payload(1, static_cast<char>(delim));
  for (size_t i = 0; i < s.size();) {
    size_t len = Cp932CharLength(s, i);
    if (len == 1 && s[i] == '\\') payload += "\\\\";
    else payload.append(s.substr(i, len));
    i += len;
  }
  payload += static_cast<char>(delim);
  if (payload.size() > 0xFFFF) return false;
  EmitToken(out, 'M', reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint16_t>(payload.size()));
  return true;
}

void EmitVariable(Bytes& out, char opcode, uint8_t kind, uint16_t number) {
  const uint8_t p[3] = {kind, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)};
  EmitToken(out, opcode, p, 3);
}

}  // namespace kavro::kavroc
