// The text-line reader on any bytes and array sizes: every path gives the
// scalar reference's lines, inside the input and within the line limit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/text_files.h"

using namespace kavro::commands;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t max = data[0] == 0xFF ? SIZE_MAX : data[0];
  std::vector<uint8_t> in(data + 1, data + size);
  AppendLineBreak(in);
  std::vector<TextSpan> ref, got;
  bool whole = TextLines(in.data(), in.size(), max, &ref, TextScanIsa::kScalar);
  if (ref.size() > max) std::abort();
  for (const TextSpan& s : ref)
    if (s.offset + s.length > in.size() || s.length > kTextLineLimit) std::abort();
  for (TextScanIsa isa : {TextScanIsa::kSse2, TextScanIsa::kAvx2}) {
    if (!TextScanIsaAvailable(isa)) continue;
    if (TextLines(in.data(), in.size(), max, &got, isa) != whole || got.size() != ref.size()) std::abort();
    for (size_t k = 0; k < got.size(); ++k)
      if (got[k].offset != ref[k].offset || got[k].length != ref[k].length) std::abort();
  }
  return 0;
}
