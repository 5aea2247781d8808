/*
 * Checks the small shared helpers: the two hash functions, CP932 scanning and conversion, and
 * error reporting. The hash and text tests compare return values with fixed expectations. The
 * report test instead swaps in its own handler, which records the last report in two globals, and
 * reads those next to the engine's stop flag.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/hash.h"
#include "common/report.h"

using namespace kavro;

TEST(Hash, Crc32CheckValue) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  // Incremental use gives the same result as one call.
  EXPECT_EQ(Crc32("56789", 5, Crc32("1234", 4)), 0xCBF43926u);
}

TEST(Hash, MurmurHash2KnownValues) {
  struct Case { const char* in; uint32_t seed; uint32_t want; };
  // Reference values of the 32-bit MurmurHash2 (x86, little-endian).
  const Case kCases[] = {
      {"", 0, 0x00000000u},
      {"", 1, 0x5BD15E36u},
      {"a", 0, 0x92685F5Eu},
      {"abc", 0, 0x13577C9Bu},
      {"hello", 0, 0xE56129CBu},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MurmurHash2(std::string_view(c.in), c.seed), c.want);
  }
}

TEST(Cp932, ScanningStepsOverPairs) {
  // "表" is 0x95 0x5C: its trail byte is a backslash and must not be found.
  const std::string s = "\x95\x5C" "a\\b";
  // The bytes are 0x95 0x5C 'a' '\' 'b', so the only real backslash is at index 3; a bytewise
  // search would stop at index 1.
  EXPECT_EQ(Cp932Find(s, '\\'), 3u);
  EXPECT_EQ(Cp932FindLast(s, '\\'), 3u);
  EXPECT_EQ(Cp932Find("\x95\x5C", '\\'), std::string_view::npos);
  // The range edges: 0x81 and 0xFC are the lowest and highest lead bytes, 0x80 lies just below,
  // and 0xA0 lies in the gap between the two lead ranges.
  EXPECT_TRUE(IsCp932LeadByte(0x81));
  EXPECT_TRUE(IsCp932LeadByte(0xFC));
  EXPECT_FALSE(IsCp932LeadByte(0xA0));
  EXPECT_FALSE(IsCp932LeadByte(0x80));
}

TEST(Cp932, RoundTripsUtf8) {
  const std::string utf8 = "表示テスト abc";
  bool ok = false;
  std::string cp = Utf8ToCp932(utf8, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(cp.substr(0, 2), "\x95\x5C");
  EXPECT_EQ(Cp932ToUtf8(cp, &ok), utf8);
  EXPECT_TRUE(ok);
}

TEST(Cp932, InvalidBytesReplaced) {
  // Starts true, so the false expected below can only come from the conversion.
  bool ok = true;
  std::string out = Cp932ToUtf8("a\x81", &ok);  // dangling lead byte
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "a?");
}

namespace {
int g_seen = -1;
std::string g_text;
void Capture(int32_t number, uint8_t, bool, va_list args) {
  g_seen = number;
  char buf[64];
  // Reads one string argument, so a report captured here must pass a char* first; text beyond 63
  // bytes is cut.
  std::vsnprintf(buf, sizeof buf, "%s", args);
  g_text = buf;
}
}  // namespace

TEST(Report, SeverityIsCopiedIntoStopRequested) {
  ReportHandlers old = SetReportHandlers({Capture, nullptr});
  ReportError(104060, 1, "kvbin\\kve.kbn");
  EXPECT_EQ(g_seen, 104060);
  EXPECT_EQ(g_text, "kvbin\\kve.kbn");
  EXPECT_EQ(StopRequested.load(), 1);
  // Severity 0 overwrites the 1 left by the previous report, so the flag follows the latest report
  // rather than the highest severity.
  ReportScriptError(101000, 0, "x");
  EXPECT_EQ(StopRequested.load(), 0);
  EXPECT_EQ(LastReportedError(), 101000);
  SetReportHandlers(old);
}
