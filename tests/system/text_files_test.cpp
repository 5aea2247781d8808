// The CSV and text-line readers as pure functions: golden tables of the
// rules, agreement of count and split, and every SIMD path against the
// scalar reference on seeded random input.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "commands/text_files.h"

namespace kavro::commands {
namespace {

// Builds the buffer the readers are given: the file's bytes with a line break appended, so a last
// line without one still ends. A file that already ends in a break therefore shows one more,
// empty, line to TextLines.
std::vector<uint8_t> Input(const std::string& file) {
  std::vector<uint8_t> b(file.begin(), file.end());
  AppendLineBreak(b);
  return b;
}

// Spans are offsets into the buffer, not copies, so b must be the same unchanged buffer that was
// scanned.
std::vector<std::string> Texts(const std::vector<uint8_t>& b, const std::vector<TextSpan>& spans) {
  std::vector<std::string> out;
  for (const TextSpan& s : spans) out.emplace_back(reinterpret_cast<const char*>(b.data() + s.offset), s.length);
  return out;
}

// Paths that are not available are left out, so how much the tests cover depends on the machine
// they run on.
std::vector<TextScanIsa> Paths() {
  std::vector<TextScanIsa> v;
  for (TextScanIsa isa : {TextScanIsa::kScalar, TextScanIsa::kSse2, TextScanIsa::kAvx2})
    if (TextScanIsaAvailable(isa)) v.push_back(isa);
  return v;
}

// CP932 bytes of a few characters (the tables are built before main, when
// the converter cannot run yet): 表 and 能 have the trail byte 0x5C.
#define HYO "\x95\x5C"
// As string literals these macros join with their neighbours in the tables: JI "," NOU is one
// five-byte literal.
#define JI "\x8E\xA6"
#define NOU "\x94\x5C"
#define RYOKU "\x97\xCD"

struct CsvCase {
  const char* what;
  std::string file;
  std::vector<std::string> fields;
};

// Longer than both length limits in the tables below. It has to stay above them, because objects
// in one source file are initialised in order of definition and the tables copy from it.
const std::string kLong(5000, 'x');

// The expected fields follow from quote state and byte pairs. In a'b, c,d' the single quote opened
// on the first line is still open on the second, so that comma does not split. In the last row the
// pair would fill bytes 4095 and 4096, past the limit of 4095, so the field ends at 4094 rather
// than in the middle of a character.
const CsvCase kCsvCases[] = {
    {"blanks before fields dropped, after kept", "a, b,c\r\nd,e", {"a", "b", "c", "d", "e"}},
    {"double quotes protect commas and stay", "x,\"1,2\",y", {"x", "\"1,2\"", "y"}},
    {"comma-less line is one field, empty line none", "a,b\r\n\r\nc", {"a", "b", "c"}},
    {"only a line break", "\r\n", {}},
    {"empty file", "", {}},
    {"leading comma", ",a", {"", "a"}},
    {"line ending right after a comma", "a,\r\nb", {"a", "", "b"}},
    {"single quote carries over the line end", "a'b\r\nc,d'\r\ne,f", {"a'b", "c,d'", "e", "f"}},
    {"double quote cleared at the line end", "a\"b\r\nc,d", {"a\"b", "c", "d"}},
    {"lone CR and lone LF end lines", "a\rb\nc", {"a", "b", "c"}},
    {"LF CR is two line ends", "a\n\rb", {"a", "b"}},
    {"blank run then text then blank", "  a , b", {"a ", "b"}},
    {"quote then blank moves the start past both", " \" a\",x", {"a\"", "x"}},
    {"tabs", "\t\tz,\t", {"z", ""}},
    {"only blanks and quotes: no field", "  \"\"  \r\n'' ", {}},
    {"blanks with a comma give empty fields", " ,  ", {"", ""}},
    {"double-byte text, trail 0x5C", HYO JI "," NOU RYOKU, {HYO JI, NOU RYOKU}},
    {"a trail byte is never a comma", std::string("\x81,x,y"), {std::string("\x81,x"), "y"}},
    {"a trail byte is never a quote", std::string("\x81\"a,b"), {std::string("\x81\"a"), "b"}},
    {"a trail byte is never a line end", std::string("a\x81\nb"), {std::string("a\x81\nb")}},
    {"a dangling lead byte eats the appended CR", std::string("a,\x81"), {"a", std::string("\x81\r")}},
    {"single-byte katakana are content", std::string("\xB1,\xA0"), {"\xB1", "\xA0"}},
    {"field cut at 4095 bytes", kLong + ",b", {std::string(4095, 'x'), "b"}},
    {"cut keeps a double-byte character whole", std::string(4094, 'x') + HYO "y",
     {std::string(4094, 'x')}},
};

TEST(CsvRules, GoldenFieldsAndCountsOnEveryPath) {
  for (const CsvCase& c : kCsvCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> in = Input(c.file);
    for (TextScanIsa isa : Paths()) {
      SCOPED_TRACE(TextScanIsaName(isa));
      std::vector<TextSpan> spans;
      // SIZE_MAX lifts the limit, which is what makes the number of fields comparable with
      // CsvCount below.
      CsvSplit(in.data(), in.size(), SIZE_MAX, &spans, isa);
      EXPECT_EQ(Texts(in, spans), c.fields);
      EXPECT_EQ(CsvCount(in.data(), in.size(), isa), static_cast<int64_t>(c.fields.size()));
    }
  }
}

TEST(CsvRules, SplitStopsAtTheArraySize) {
  std::vector<uint8_t> in = Input("a,b,c\r\nd");
  for (TextScanIsa isa : Paths()) {
    std::vector<TextSpan> spans;
    CsvSplit(in.data(), in.size(), 2, &spans, isa);
    EXPECT_EQ(Texts(in, spans), (std::vector<std::string>{"a", "b"}));
    // Reuses the vector that still holds two spans, so an empty result also shows that CsvSplit
    // discards earlier contents.
    CsvSplit(in.data(), in.size(), 0, &spans, isa);
    EXPECT_TRUE(spans.empty());
  }
}

// whole is the expected return value of TextLines: true when the input was read to its end, false
// when max stopped it first. For "ab\r\ncd" a max of 1 gives false and 2 gives true.
struct LineCase {
  const char* what;
  std::string file;
  size_t max;
  std::vector<std::string> lines;
  bool whole;
};

// Unlike the CSV rules, empty lines count here: in c\n\rd the LF and the CR each end a line,
// giving an empty one between c and d. The limit is 4094 bytes, so 4093 bytes and a pair, 4095 in
// all, are cut back to 4093.
const LineCase kLineCases[] = {
    {"two lines without a final break", "ab\r\ncd", 10, {"ab", "cd"}, true},
    {"a final break gives an empty last line", "ab\r\n", 10, {"ab", ""}, true},
    {"one element: reading stops", "ab\r\ncd", 1, {"ab"}, false},
    {"exactly as many lines as elements", "ab\r\ncd", 2, {"ab", "cd"}, true},
    {"lone CR, lone LF, LF CR", "a\rb\nc\n\rd", 10, {"a", "b", "c", "", "d"}, true},
    {"double-byte pairs copied whole (trail 0x5C)", HYO "\\" JI, 10, {HYO "\\" JI}, true},
    {"a trail byte is never a line end", std::string("a\x81\rb"), 10, {std::string("a\x81\rb")}, true},
    {"a dangling lead byte eats the appended CR", std::string("ab\x81"), 10, {std::string("ab\x81\r")}, true},
    {"line cut at 4094 bytes", kLong, 10, {std::string(4094, 'x')}, true},
    {"cut keeps a character whole", std::string(4093, 'x') + HYO, 10, {std::string(4093, 'x')}, true},
    {"no elements", "ab", 0, {}, false},
};

TEST(TextLineRules, GoldenLinesOnEveryPath) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> in = Input(c.file);
    for (TextScanIsa isa : Paths()) {
      SCOPED_TRACE(TextScanIsaName(isa));
      std::vector<TextSpan> spans;
      bool whole = TextLines(in.data(), in.size(), c.max, &spans, isa);
      EXPECT_EQ(Texts(in, spans), c.lines);
      EXPECT_EQ(whole, c.whole);
    }
  }
}

// Random bytes drawn mostly from the characters the rules care about, at
// lengths around the 64-byte blocks; every path must agree with the scalar
// reference, and the split must give as many fields as the count.
TEST(TextScanPaths, SimdPathsMatchTheScalarReference) {
  // Separators, quotes and blanks mixed with CP932 lead bytes, the values just outside the lead
  // ranges 0x81 to 0x9F and 0xE0 to 0xFC, and 0x5C and 0x40, which can also be trail bytes.
  const uint8_t kAlphabet[] = {',', '"', '\'', '\r', '\n', ' ', '\t', 'a', 'b', 0x81, 0x95, 0x5C,
                               0x9F, 0xE0, 0xFC, 0xA0, 0x80, 0xFD, 0x40, 0x00};
  std::random_device rd;
  // The seed differs on each run. To replay a failure, put the printed value here in place of
  // rd().
  uint32_t seed = rd();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<TextScanIsa> paths = Paths();
  for (int round = 0; round < 3000; ++round) {
    // About a quarter of the rounds use 0 to 3 whole blocks plus 0 to 2 bytes, such as 129 = 2 *
    // 64 + 1; the others use 0 to 399 bytes.
    size_t len = rng() % 4 == 0 ? 64 * (rng() % 4) + rng() % 3 : rng() % 400;
    std::vector<uint8_t> in(len);
    // Some inputs mostly ASCII, some mostly double-byte.
    int bias = rng() % 3;
    for (auto& b : in) {
      // Under bias 0 about half the bytes are plain letters, under bias 1 about half are lead
      // bytes 0x88 to 0x8F, and under bias 2 all come from the alphabet.
      if (bias == 0 && rng() % 2) b = 'a' + rng() % 3;
      else if (bias == 1 && rng() % 2) b = static_cast<uint8_t>(0x88 + rng() % 8);
      else b = kAlphabet[rng() % sizeof kAlphabet];
    }
    // Half the inputs stay without the final break, so they can stop inside a field or right after
    // a lead byte, and the paths must agree there too.
    if (rng() % 2) AppendLineBreak(in);
    size_t max = rng() % 3 == 0 ? rng() % 20 : SIZE_MAX;
    std::vector<TextSpan> ref_fields, ref_lines, fields, lines;
    int64_t ref_count = CsvCount(in.data(), in.size(), TextScanIsa::kScalar);
    CsvSplit(in.data(), in.size(), max, &ref_fields, TextScanIsa::kScalar);
    bool ref_whole = TextLines(in.data(), in.size(), max, &ref_lines, TextScanIsa::kScalar);
    // A limited split may stop early, so its size can be compared with the count only when there
    // is no limit.
    if (max == SIZE_MAX) {
      ASSERT_EQ(static_cast<int64_t>(ref_fields.size()), ref_count) << "round " << round;
    }
    for (TextScanIsa isa : paths) {
      ASSERT_EQ(CsvCount(in.data(), in.size(), isa), ref_count) << TextScanIsaName(isa) << " round " << round;
      CsvSplit(in.data(), in.size(), max, &fields, isa);
      ASSERT_EQ(Texts(in, fields), Texts(in, ref_fields)) << TextScanIsaName(isa) << " round " << round;
      // Equal texts can come from different places, for instance two fields that are both "a", so
      // the offsets are compared as well. The check above has already shown that both lists have
      // the same length, which keeps the index k in range.
      for (size_t k = 0; k < fields.size(); ++k) ASSERT_EQ(fields[k].offset, ref_fields[k].offset);
      ASSERT_EQ(TextLines(in.data(), in.size(), max, &lines, isa), ref_whole) << TextScanIsaName(isa);
      ASSERT_EQ(Texts(in, lines), Texts(in, ref_lines)) << TextScanIsaName(isa) << " round " << round;
    }
  }
}

}  // namespace
}  // namespace kavro::commands
