// The scalar reference of the CSV and text-line readers and the choice of path.
#include "commands/text_files.h"

#include <cstdlib>
#include <string_view>

#include "commands/text_scan_impl.h"
#include "common/cp932.h"

namespace kavro::commands {

namespace {

// ---- scalar reference: the rules byte by byte ----

template <bool kSplit>
int64_t CsvScalar(const uint8_t* data, size_t size, size_t max_fields, std::vector<TextSpan>* fields) {
  int64_t count = 0;
  // has_comma and has_content describe the line and decide whether its end counts a field;
  // field_blank describes the current field and lets leading blanks move its start.
  bool dq = false, sq = false, has_comma = false, has_content = false, field_blank = true;
  size_t start = 0;
  // emit stores a span before it compares with the limit, so a limit of zero has to leave here.
  if (kSplit && max_fields == 0) return 0;
  // Returns false once the list is full, which ends the scan.
  auto emit = [&](size_t end) {
    fields->push_back({start, scan::CutLength(data, size, start, end - start, kCsvFieldLimit)});
    return fields->size() < max_fields;
  };
  size_t i = 0;
  while (i < size) {
    uint8_t b = data[i];
    if (IsCp932LeadByte(b) && i + 1 < size) {
      has_content = true;
      field_blank = false;
      i += 2;
      continue;
    }
    switch (b) {
      case ',':
        // A quoted comma is ordinary content: a,"b,c" with its line break gives two fields, a and
        // "b,c" with the quotes kept.
        if (dq || sq) {
          has_content = true;
          field_blank = false;
        } else {
          ++count;
          has_comma = true;
          if (kSplit && !emit(i)) return count;
          start = i + 1;
          field_blank = true;
        }
        ++i;
        break;
      // Quotes leave has_content and field_blank alone, so a line holding only "" counts no field.
      case '"': dq = !dq; ++i; break;
      case '\'': sq = !sq; ++i; break;
      case ' ':
      case '\t':
        if (field_blank) start = i + 1;
        ++i;
        break;
      case '\r':
      case '\n': {
        size_t end = i;
        i += (b == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
        // An empty or blank line adds nothing. For "a," the comma counts one field and the line
        // end a second, empty one.
        if (has_comma || has_content) {
          ++count;
          if (kSplit && !emit(end)) return count;
        }
        has_comma = has_content = dq = false;
        start = i;
        field_blank = true;
        break;
      }
      default:
        has_content = true;
        field_blank = false;
        ++i;
        break;
    }
  }
  return count;
}

// A line is stored only when its line end is met, so bytes after the last line end would be lost;
// AppendLineBreak prevents that.
bool LinesScalar(const uint8_t* data, size_t size, size_t max_lines, std::vector<TextSpan>* lines) {
  size_t i = 0, start = 0;
  while (i < size) {
    uint8_t b = data[i];
    if (IsCp932LeadByte(b) && i + 1 < size) {
      i += 2;
      continue;
    }
    if (b != '\r' && b != '\n') {
      ++i;
      continue;
    }
    // Tested before storing, so input with exactly max_lines lines still returns true; with a
    // limit of 2, the third line end returns false.
    if (lines->size() >= max_lines) return false;
    lines->push_back({start, scan::CutLength(data, size, start, i - start, kTextLineLimit)});
    i += (b == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  return true;
}

// A null result tells the callers to take the scalar path.
scan::MaskFn Classifier(TextScanIsa isa) {
#if defined(__x86_64__) || defined(__i386__)
  if (isa == TextScanIsa::kAvx2) return scan::ClassifyAvx2;
  if (isa == TextScanIsa::kSse2) return scan::ClassifySse2;
#else
  (void)isa;
#endif
  return nullptr;
}

// Names must match exactly and spaces are not trimmed: "avx2, sse2" disables only avx2.
bool Disabled(std::string_view name) {
  const char* env = std::getenv("KAVRO_DISABLE_ISA");
  if (!env) return false;
  std::string_view list(env);
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// An unavailable path falls back to the scalar one.
TextScanIsa Usable(TextScanIsa isa) { return TextScanIsaAvailable(isa) ? isa : TextScanIsa::kScalar; }

}  // namespace

bool TextScanIsaAvailable(TextScanIsa isa) {
#if defined(__x86_64__) || defined(__i386__)
  if (isa == TextScanIsa::kAvx2) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }
  if (isa == TextScanIsa::kSse2) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
  }
#endif
  return isa == TextScanIsa::kScalar;
}

const char* TextScanIsaName(TextScanIsa isa) {
  switch (isa) {
    case TextScanIsa::kAvx2: return "avx2";
    case TextScanIsa::kSse2: return "sse2";
    case TextScanIsa::kScalar: return "scalar";
  }
  return "?";
}

// Chosen once, at the first call; later changes to the environment variable have no effect.
// Disabling avx2 alone still allows sse2. Callers that pass a path themselves bypass the variable,
// but not the availability check.
TextScanIsa DefaultTextScanIsa() {
  static const TextScanIsa chosen = [] {
    if (TextScanIsaAvailable(TextScanIsa::kAvx2) && !Disabled("avx2")) return TextScanIsa::kAvx2;
    if (TextScanIsaAvailable(TextScanIsa::kSse2) && !Disabled("sse2")) return TextScanIsa::kSse2;
    return TextScanIsa::kScalar;
  }();
  return chosen;
}

void AppendLineBreak(std::vector<uint8_t>& bytes) {
  bytes.push_back('\r');
  bytes.push_back('\n');
}

// Counting stores no spans, so the null list is never touched and the field limit of 0 is ignored.
int64_t CsvCount(const uint8_t* data, size_t size, TextScanIsa isa) {
  scan::MaskFn fn = Classifier(Usable(isa));
  return fn ? scan::CsvBlocks<false>(data, size, 0, nullptr, fn) : CsvScalar<false>(data, size, 0, nullptr);
}

// Clears the list first, because the scanners compare its size with max_fields; old entries would
// use up the limit.
void CsvSplit(const uint8_t* data, size_t size, size_t max_fields, std::vector<TextSpan>* fields, TextScanIsa isa) {
  fields->clear();
  scan::MaskFn fn = Classifier(Usable(isa));
  if (fn) scan::CsvBlocks<true>(data, size, max_fields, fields, fn);
  else CsvScalar<true>(data, size, max_fields, fields);
}

// Needs the same clearing, as the line limit is also checked against the list's size.
bool TextLines(const uint8_t* data, size_t size, size_t max_lines, std::vector<TextSpan>* lines, TextScanIsa isa) {
  lines->clear();
  scan::MaskFn fn = Classifier(Usable(isa));
  return fn ? scan::LineBlocks(data, size, max_lines, lines, fn) : LinesScalar(data, size, max_lines, lines);
}

int64_t CsvCount(const uint8_t* data, size_t size) { return CsvCount(data, size, DefaultTextScanIsa()); }
void CsvSplit(const uint8_t* data, size_t size, size_t max_fields, std::vector<TextSpan>* fields) {
  CsvSplit(data, size, max_fields, fields, DefaultTextScanIsa());
}
bool TextLines(const uint8_t* data, size_t size, size_t max_lines, std::vector<TextSpan>* lines) {
  return TextLines(data, size, max_lines, lines, DefaultTextScanIsa());
}

}  // namespace kavro::commands
