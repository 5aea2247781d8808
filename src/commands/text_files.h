// The comma-separated and text-file readers of CSV_READ_TEXT, CSV_COUNT and
// TEXT_FILE_READ, as pure functions on bytes.
//
// Input: the file's bytes with CR LF appended (AppendLineBreak), so the last
// line always ends with a line break. The rules, CP932-aware throughout (a
// lead byte 0x81..0x9F or 0xE0..0xFC and the byte after it are one
// character, so a trail byte is never a comma, a quote or a line end):
//   - a line ends at CR LF, a lone CR or a lone LF, whatever the quotes say;
//   - a field ends at a comma outside double and single quotes; a double
//     quote switches the double-quoted state, a single quote the
//     single-quoted one; the quotes stay in the text; a line end clears the
//     double-quoted state, the single-quoted one carries over;
//   - while only spaces, tabs and quotes have been seen in a field, each
//     space or tab moves the field's start behind itself;
//   - a line counts one field per comma outside quotes, plus one at its end
//     when it holds a comma or any character other than space, tab and the
//     two quotes; CsvSplit gives exactly the fields CsvCount counts.
// A field keeps at most 4095 bytes and a text line 4094, both cut at a
// character boundary.
//
// Three paths give identical results: the scalar reference and SSE2 and
// AVX2 block scanners (64 bytes at a time, events found by masks). The
// default is the best the processor has, minus those named in
// KAVRO_DISABLE_ISA ("avx2", "sse2", comma-separated).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::commands {

constexpr size_t kCsvFieldLimit = 4095;
constexpr size_t kTextLineLimit = 4094;

enum class TextScanIsa : uint8_t { kScalar, kSse2, kAvx2 };
// The path the plain calls below use.
TextScanIsa DefaultTextScanIsa();
// Whether this build and processor can run a path.
bool TextScanIsaAvailable(TextScanIsa isa);
const char* TextScanIsaName(TextScanIsa isa);

struct TextSpan {
  size_t offset = 0;  // into the scanned bytes
  size_t length = 0;  // already cut to the limit
};

// Appends CR LF (the readers' input form).
void AppendLineBreak(std::vector<uint8_t>& bytes);

// Field count of CSV_COUNT.
int64_t CsvCount(const uint8_t* data, size_t size);
int64_t CsvCount(const uint8_t* data, size_t size, TextScanIsa isa);

// Fields of CSV_READ_TEXT in order, at most max_fields of them (the rest
// would not be stored anyway).
void CsvSplit(const uint8_t* data, size_t size, size_t max_fields, std::vector<TextSpan>* fields);
void CsvSplit(const uint8_t* data, size_t size, size_t max_fields, std::vector<TextSpan>* fields, TextScanIsa isa);

// Lines of TEXT_FILE_READ without their line ends, at most max_lines.
// Returns true when the whole input was read: reading stops (false) at the
// first line end that finds max_lines lines stored already.
bool TextLines(const uint8_t* data, size_t size, size_t max_lines, std::vector<TextSpan>* lines);
bool TextLines(const uint8_t* data, size_t size, size_t max_lines, std::vector<TextSpan>* lines, TextScanIsa isa);

}  // namespace kavro::commands
