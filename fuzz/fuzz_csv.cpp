// The CSV readers on any bytes: every SIMD path gives the scalar reference's
// count and fields, and the split gives as many fields as the count.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/text_files.h"

using namespace kavro::commands;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  AppendLineBreak(in);
  std::vector<TextSpan> ref, got;
  int64_t count = CsvCount(in.data(), in.size(), TextScanIsa::kScalar);
  CsvSplit(in.data(), in.size(), SIZE_MAX, &ref, TextScanIsa::kScalar);
  if (static_cast<int64_t>(ref.size()) != count) std::abort();
  for (const TextSpan& s : ref)
    if (s.offset + s.length > in.size() || s.length > kCsvFieldLimit) std::abort();
  size_t max = size ? data[0] % 16 : 0;
  std::vector<TextSpan> ref_small;
  CsvSplit(in.data(), in.size(), max, &ref_small, TextScanIsa::kScalar);
  for (TextScanIsa isa : {TextScanIsa::kSse2, TextScanIsa::kAvx2}) {
    if (!TextScanIsaAvailable(isa)) continue;
    if (CsvCount(in.data(), in.size(), isa) != count) std::abort();
    CsvSplit(in.data(), in.size(), SIZE_MAX, &got, isa);
    if (got.size() != ref.size()) std::abort();
    for (size_t k = 0; k < got.size(); ++k)
      if (got[k].offset != ref[k].offset || got[k].length != ref[k].length) std::abort();
    CsvSplit(in.data(), in.size(), max, &got, isa);
    if (got.size() != ref_small.size()) std::abort();
  }
  return 0;
}
