// Figures for the error reporter, the system variables and the calculation
// helpers: message lookup in a full table, composing a located report, the
// commonest system-variable reads, the integer text calculator and MATH's
// random numbers. Prints figures; never fails.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/bytes.h"
#include "common/report.h"
#include "vm/calc_commands.h"
#include "vm/error_messages.h"
#include "vm/system_variables.h"

using Clock = std::chrono::steady_clock;
using namespace kavro::vm;

namespace {

volatile int64_t g_sink = 0;
// The volatile read and write make each result count, so the calls under test cannot be optimised
// away.
void Keep(int64_t v) { g_sink = g_sink + v; }

template <typename F>
void Measure(const char* what, int iterations, F&& f) {
  // One timed stretch covers the whole loop, so clock overhead is spread over all iterations: 0.02
  // s for 2,000,000 calls prints as 10 ns/op.
  const auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) f(i);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%-44s %10.1f ns/op  (%d ops)\n", what, s * 1e9 / iterations, iterations);
}

// Stands in for a running script by always giving the same file and line, so reports have a
// location to compose.
bool Location(char* file, size_t size, int32_t* line) {
  std::snprintf(file, size, "%s", "scenario\\chapter01.txt");
  *line = 1234;
  return true;
}

}  // namespace

int main() {
  // A message image built in memory: a 16-byte header with the entry count at offset 8, then for
  // each entry a little-endian number and NUL-terminated text.
  kavro::Bytes image(16, 0);
  kavro::WriteLE32(image.data() + 8, 256);
  for (int i = 0; i < 256; ++i) {
    kavro::AppendLE32(image, static_cast<uint32_t>(200000 + i));
    std::string text = "message number " + std::to_string(i) + " for %s in %s";
    image.insert(image.end(), text.begin(), text.end());
    image.push_back(0);
  }
  LoadErrorMessagesFromImage(image.data(), image.size());

  Measure("ErrorText, last of 256 entries", 2000000, [](int) { Keep(ErrorText(200255)[0]); });
  // 901040 lies outside the loaded range 200000 to 200255, so the image cannot supply this text.
  Measure("ErrorText, built-in number", 2000000, [](int) { Keep(ErrorText(901040)[0]); });

  InstallErrorReporter();
  SetErrorLocationSource(Location);
  kavro::ReportError(100010, 0);  // the first report takes the dialog; the rest are composed only
  std::fflush(stderr);
  std::freopen("/dev/null", "w", stderr);
  // Number 200100 is entry 100 of the image; the two strings fill its two %s.
  Measure("ReportScriptError with header, 2 texts", 200000,
          [](int) { kavro::ReportScriptError(200100, 0, "LAYER_LOAD", "file"); });

  SetLocalTimeSource(nullptr);
  Measure("ReadSystemInt 0 (local date, element 3)", 200000, [](int) { Keep(ReadSystemInt(0, 3)); });
  // The mask cycles the element through 0 to 511; the next case likewise cycles the variable
  // through 147 to 274.
  Measure("ReadSystemInt 547 (joystick button input)", 5000000, [](int i) { Keep(ReadSystemInt(547, i & 511)); });
  Measure("ReadSystemInt 147 + k (key hold counter)", 5000000, [](int i) { Keep(ReadSystemInt(147 + (i & 127), 0)); });
  Measure("ReadSystemInt 5 (physical memory)", 20000, [](int) { Keep(ReadSystemInt(5, 0)); });

  // Under C precedence: 46 * 56 = 2576, 2576 % 78 = 2, 2 - 9 = -7.
  Measure("EvalIntegerText \"(12 + 34) * 56 % 78 - 9\"", 1000000,
          [](int) { Keep(EvalIntegerText("(12 + 34) * 56 % 78 - 9")); });
  SeedRandom(1);
  Measure("RandomBetween(1, 6)", 10000000, [](int) { Keep(RandomBetween(1, 6)); });
  std::printf("(sink %lld)\n", static_cast<long long>(g_sink));
  return 0;
}
