// JSON-lines dump of every created variable, for tests and bug reports:
// {"n": number, "type": 1|2|3, "dims": [sizes], "values": [...]}, one object
// per line, texts converted to UTF-8.
#include <cmath>
#include <cstdio>
#include <string>

#include "common/cp932.h"
#include "vm/variables.h"

namespace kavro::vm {

namespace {

void AppendJsonString(std::string& out, const std::string& utf8) {
  out += '"';
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no NaN or infinity
    out += "null";
    return;
  }
  char buf[32];
  // 17 significant digits are enough to read back the same double; 0.1 is written as
  // 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  out += buf;
}

}  // namespace

// Returns 0 only when opening, all writes and the close succeeded. After a failure the file keeps
// what was written so far.
int DumpVariablesJson(const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return -1;
  std::string line;
  const uint32_t size = VariableTableSize();
  bool ok = true;
  for (uint32_t n = 0; n < size && ok; ++n) {
    const VariableRecord* r = FindVariable(n);
    // Table entries without one of the three value types are left out, so the numbers in the dump
    // can have gaps.
    if (r->type < kVarInt || r->type > kVarText) continue;
    line.clear();
    line += "{\"n\": " + std::to_string(n) + ", \"type\": " + std::to_string(r->type) + ", \"dims\": [";
    for (int k = 0; k < r->dim_count; ++k) {
      if (k) line += ", ";
      line += std::to_string(r->dims[k]);
    }
    line += "], \"values\": [";
    // The values form one flat list in storage order, whatever the number of dimensions.
    for (int64_t e = 0; e < r->element_count; ++e) {
      if (e) line += ", ";
      if (r->type == kVarInt) line += std::to_string(r->ints[e]);
      else if (r->type == kVarDouble) AppendDouble(line, r->doubles[e]);
      else AppendJsonString(line, Cp932ToUtf8(r->texts[e]));
    }
    line += "]}\n";
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  // Buffered output may only be written on closing, so a full disk can show up here first.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace kavro::vm
