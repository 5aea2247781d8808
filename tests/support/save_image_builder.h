// Byte-level builders of save data: variable data, record bodies, save
// images and the memory-save bundle, written from the layouts in
// docs/save-format.md (compressed with the same codec libraries the engine
// uses). Tests that use it link kavro_components.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace kavro::test::sd {

// Uncompressed variable data: type, n = dims.size(), the sizes, B, the values.
Bytes IntData(const std::vector<int64_t>& values, const std::vector<uint32_t>& dims = {});
Bytes DoubleData(const std::vector<double>& values, const std::vector<uint32_t>& dims = {});
Bytes TextData(const std::vector<std::string>& values, const std::vector<uint32_t>& dims = {});
// Any fields as given (for damaged data).
Bytes RawData(uint32_t type, const std::vector<uint32_t>& dims, uint32_t b, const Bytes& payload);

Bytes Snappy(const Bytes& raw);
Bytes Zlib(const Bytes& raw, int level);

// A 12-byte record header followed by data.
Bytes Body(uint8_t kind, uint16_t var, uint32_t l1, uint32_t l2, const Bytes& data);
// Kind 0: one variable's data, Snappy-compressed.
Bytes VariableBody(uint16_t var, const Bytes& raw);
// Kind 2: sub-blocks of whole variables (number, uncompressed data).
Bytes GroupBody(const std::vector<std::pair<uint16_t, Bytes>>& subs);
// Kind 1: 1680, pixel bytes, the block (width at 136, height at 140), pixels; zlib 9.
Bytes LayerData(int32_t width, int32_t height, const Bytes& pixels);
Bytes LayerBody(int32_t width, int32_t height, const Bytes& pixels);
// The memory-save bundle body of 500 images (missing ones empty).
Bytes BundleBody(const std::vector<Bytes>& images);

struct Record {
  uint32_t dno;
  Bytes body;
};
// A save image: header, table and the records in the given order from 4112.
// count: the record count field (-1: the number of records).
Bytes Image(const std::vector<Record>& records, uint32_t table_field, int64_t count = -1);

}  // namespace kavro::test::sd
