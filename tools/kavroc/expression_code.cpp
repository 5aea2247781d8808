/*
 * Builds postfix token streams and folds the constant ones to a number. The emitters append to the
 * caller's buffer through EmitToken and keep nothing between calls, so a caller writes operands
 * first and the operator after them. EvaluateConstantCode reads the same layout back, keeping an
 * integer and a double stack of equal depth; its context flag picks which of the two the binary
 * operators compute on.
 */
#include "expression_code.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/cp932.h"

namespace kavro::kavroc {

// Without a payload the token is just its three header bytes: '+' goes out as 2B 00 00.
void EmitToken(Bytes& out, char opcode, const uint8_t* payload, uint16_t length) {
  out.push_back(static_cast<uint8_t>(opcode));
  AppendLE16(out, length);
  if (length) out.insert(out.end(), payload, payload + length);
}

void EmitInt(Bytes& out, int64_t v) {
  uint8_t p[8];
  // Lowest byte first, so a shorter token simply takes the front of p: 300 starts 2C 01 and goes
  // out as 'W' with length 2, while -1 goes out as 'B' with the single byte FF.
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
  // Steps by whole characters, because the second byte of a CP932 pair can equal an ASCII
  // character such as '|' or a backslash and must not count as one.
  for (size_t i = 0; i < s.size();) {
    size_t len = Cp932CharLength(s, i);
    if (len == 1) used[static_cast<uint8_t>(s[i])] = true;
    i += len;
  }
  const std::string_view preferred = "'\"`|$^~";
  int delim = -1;
  for (char c : preferred)
    if (!used[static_cast<uint8_t>(c)]) { delim = static_cast<uint8_t>(c); break; }
  // Fallback when the text uses all the preferred delimiters: the lowest free byte from 1 to 0x7F.
  // The backslash is left out because it is doubled as an escape in the payload.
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
  // Measured after doubling and with both delimiters, since that is what the 16-bit length must
  // hold. On either failure nothing has been appended to `out`.
  if (payload.size() > 0xFFFF) return false;
  EmitToken(out, 'M', reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint16_t>(payload.size()));
  return true;
}

void EmitVariable(Bytes& out, char opcode, uint8_t kind, uint16_t number) {
  const uint8_t p[3] = {kind, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)};
  EmitToken(out, opcode, p, 3);
}

namespace {

// The processor's conversion: truncation, NaN and out-of-range give INT64_MIN.
int64_t Truncate(double d) {
  // Written as a negated test so that NaN, for which both comparisons are false, also lands here.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}
// Callers compute in unsigned, where overflow wraps instead of being undefined: INT64_MAX + 1
// comes back as INT64_MIN.
int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

bool EvaluateConstantCode(const Bytes& code, bool double_context, int64_t* int_value, double* double_value) {
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  size_t pos = 0;
  while (pos < code.size()) {
    if (pos + 3 > code.size()) return false;
    const char op = static_cast<char>(code[pos]);
    const size_t len = ReadLE16(&code[pos + 1]);
    const uint8_t* p = &code[pos + 3];
    if (pos + 3 + len > code.size()) return false;
    // Moved past the token before it is handled, so each `continue` below goes on to the next one.
    pos += 3 + len;
    int64_t literal = 0;
    bool is_literal = true;
    switch (op) {
      case 'B': if (len != 1) return false; literal = static_cast<int8_t>(p[0]); break;
      case 'W': if (len != 2) return false; literal = static_cast<int16_t>(ReadLE16(p)); break;
      case 'I': if (len != 4) return false; literal = static_cast<int32_t>(ReadLE32(p)); break;
      case 'L': if (len != 8) return false; literal = static_cast<int64_t>(ReadLE64(p)); break;
      case 'F': {
        if (len != 8) return false;
        uint64_t bits = ReadLE64(p);
        double d;
        std::memcpy(&d, &bits, 8);
        // Cut to an integer on entry, not at the end: 2.5 + 2.5 is 4 in integer context and 5 in
        // double context.
        ints.push_back(Truncate(d));
        doubles.push_back(d);
        continue;
      }
      default: is_literal = false;
    }
    if (is_literal) {
      ints.push_back(literal);
      doubles.push_back(static_cast<double>(literal));
      continue;
    }
    // Has no effect on the stacks; values it separates stay there until an operator combines them.
    if (op == ',') continue;
    if (op == 'R') {
      if (ints.empty()) return false;
      ints.back() = Wrap(0 - static_cast<uint64_t>(ints.back()));
      doubles.back() = -doubles.back();
      continue;
    }
    if (ints.size() < 2) return false;
    // The right operand is on top: 7 2 - gives 5. The result then overwrites the left operand's
    // slot.
    const int64_t b = ints.back(), a = ints[ints.size() - 2];
    const double y = doubles.back(), x = doubles[doubles.size() - 2];
    ints.pop_back();
    doubles.pop_back();
    int64_t& ri = ints.back();
    double& rd = doubles.back();
    if (double_context) {
      switch (op) {
        case '+': rd = x + y; break;
        case '-': rd = x - y; break;
        case '*': rd = x * y; break;
        case '/': rd = y == 0.0 ? 0.0 : x / y; break;
        case '%': case 'A': case 'O': case '^': break;  // the left value stays
        case '&': rd = (x != 0.0 && y != 0.0) ? 1.0 : 0.0; break;
        case '|': rd = (x != 0.0 || y != 0.0) ? 1.0 : 0.0; break;
        case '=': rd = x == y ? 1.0 : 0.0; break;
        case '!': rd = x != y ? 1.0 : 0.0; break;
        case '>': rd = x > y ? 1.0 : 0.0; break;
        case '<': rd = x < y ? 1.0 : 0.0; break;
        case 'Z': rd = x >= y ? 1.0 : 0.0; break;
        case 'S': rd = x <= y ? 1.0 : 0.0; break;
        default: return false;
      }
    } else {
      const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
      switch (op) {
        case '+': ri = Wrap(ua + ub); break;
        case '-': ri = Wrap(ua - ub); break;
        case '*': ri = Wrap(ua * ub); break;
        // Both special cases are undefined in C++ and can trap: division by zero gives 0, and
        // INT64_MIN / -1 keeps INT64_MIN.
        case '/': ri = b == 0 ? 0 : (a == INT64_MIN && b == -1) ? INT64_MIN : a / b; break;
        case '%': ri = (b == 0 || (a == INT64_MIN && b == -1)) ? 0 : a % b; break;
        case 'A': ri = a & b; break;
        case 'O': ri = a | b; break;
        case '^': ri = a ^ b; break;
        case '&': ri = (a != 0 && b != 0); break;
        case '|': ri = (a != 0 || b != 0); break;
        case '=': ri = a == b; break;
        case '!': ri = a != b; break;
        case '>': ri = a > b; break;
        case '<': ri = a < b; break;
        case 'Z': ri = a >= b; break;
        case 'S': ri = a <= b; break;
        default: return false;
      }
    }
  }
  // An empty stream and one with leftover operands both fail here. The outputs are written only on
  // success; in double context the integer one is the truncated result, 2.75 giving 2.
  if (ints.size() != 1) return false;
  *int_value = double_context ? Truncate(doubles[0]) : ints[0];
  *double_value = double_context ? doubles[0] : static_cast<double>(ints[0]);
  return true;
}

}  // namespace kavro::kavroc
