// Hand-built expression streams and report capture for the evaluator and
// variable-store tests.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "vm/command_contract.h"

namespace tok {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value and extended, so streams can be chained with + while the
// named parts stay usable for other cases.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One token: opcode, 16-bit payload length, payload.
inline Bytes T(uint8_t op, const Bytes& payload = {}) {
  // The length goes low byte first: 5000 is 0x1388 and is written as 0x88, 0x13. Sixteen bits
  // limit a payload to 65535 bytes.
  Bytes b{op, static_cast<uint8_t>(payload.size() & 0xFF), static_cast<uint8_t>(payload.size() >> 8)};
  return b + payload;
}
// Low byte first, n bytes: LE(300, 2) gives 0x2C, 0x01. Higher bytes of v are dropped.
inline Bytes LE(uint64_t v, int n) {
  Bytes b;
  for (int k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
  return b;
}
// The cast to the unsigned type of the same width keeps the bit pattern, so -5 is written as 0xFB.
inline Bytes B(int8_t v) { return T('B', LE(static_cast<uint8_t>(v), 1)); }
inline Bytes W(int16_t v) { return T('W', LE(static_cast<uint16_t>(v), 2)); }
inline Bytes I(int32_t v) { return T('I', LE(static_cast<uint32_t>(v), 4)); }
inline Bytes L(int64_t v) { return T('L', LE(static_cast<uint64_t>(v), 8)); }
inline Bytes F(double d) {
  uint64_t bits;
  // Copying the bytes gives the exact bit pattern of the double without breaking the aliasing
  // rules.
  std::memcpy(&bits, &d, sizeof bits);
  return T('F', LE(bits, 8));
}
// String literal: delimiter, the raw characters as written, closing delimiter.
inline Bytes M(const std::string& raw, char delim = '\'') {
  // Nothing in raw is escaped or checked, so tests can place delimiters and backslashes as they
  // like.
  Bytes p{static_cast<uint8_t>(delim)};
  p.insert(p.end(), raw.begin(), raw.end());
  p.push_back(static_cast<uint8_t>(delim));
  return T('M', p);
}
// The payload is the kind character and the variable number, low byte first: three bytes in all.
inline Bytes VarTok(uint8_t op, uint16_t v, char kind) {
  return T(op, Bytes{static_cast<uint8_t>(kind), static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
}
inline Bytes H(uint16_t v, char kind = '$') { return VarTok('H', v, kind); }
inline Bytes V(uint16_t v, char kind = '$') { return VarTok('V', v, kind); }
inline Bytes Whole(uint16_t v) { return VarTok('v', v, '$'); }
inline Bytes Close() { return T(')'); }
inline Bytes Op(char c) { return T(static_cast<uint8_t>(c)); }
// a[i][j]...: "V", the index streams, ")".
inline Bytes Elem(uint16_t v, const std::vector<Bytes>& indices) {
  Bytes b = V(v);
  for (const auto& i : indices) b = b + i;
  return b + Close();
}

}  // namespace tok

// Records every report and message box while alive.
class ReportCapture {
 public:
  // The handlers are lambdas without captures and reach the object through a static pointer, so
  // only one capture may be alive at a time.
  ReportCapture() {
    instance_ = this;
    kavro::ReportHandlers h;
    h.report = [](int32_t number, uint8_t, bool, va_list) { instance_->numbers.push_back(number); };
    h.message_box = [](const char*, const char* text) { instance_->boxes.emplace_back(text); };
    old_ = kavro::SetReportHandlers(h);
  }
  ~ReportCapture() {
    // The old handlers are restored before the pointer is cleared, so no report can arrive with
    // instance_ null.
    kavro::SetReportHandlers(old_);
    instance_ = nullptr;
  }
  // 0 stands for no report, which keeps Last() valid on an empty list.
  int32_t Last() const { return numbers.empty() ? 0 : numbers.back(); }
  void Clear() {
    numbers.clear();
    boxes.clear();
  }
  std::vector<int32_t> numbers;
  std::vector<std::string> boxes;

 private:
  static inline ReportCapture* instance_ = nullptr;
  kavro::ReportHandlers old_;
};

// A compiled argument over a token stream (the stream must outlive it).
inline kavro::vm::CompiledArg Arg(const tok::Bytes& expr, uint8_t selector = 1, uint8_t op = 0) {
  kavro::vm::CompiledArg a;
  a.selector = selector;
  a.op = op;
  a.length = static_cast<uint32_t>(expr.size());
  // A temporary stream is fine when the argument is used within the same full expression, as in a
  // single call.
  a.expr = expr.data();
  return a;
}
