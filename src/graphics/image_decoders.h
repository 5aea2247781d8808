// The decoders the engine writes itself (BMP, PSD, ".kcg"), behind
// DecodeImage. Each reports its failure and returns -1.
#pragma once
#include <cstddef>
#include <cstdint>

#include "graphics/image_files.h"

namespace kavro::gfx {

int DecodeBmp(const uint8_t* data, size_t size, const char* name, const char* command, DecodedImage* out);
int DecodePsd(const uint8_t* data, size_t size, const char* name);
int DecodeKcg(const uint8_t* data, size_t size, const char* name, DecodedImage* out);

// Job codes of the two ".kcg" halves: 1000 + the compression method.
constexpr int32_t kJobKcgCopy = 1000;
constexpr int32_t kJobKcgZlib = 1001;
constexpr int32_t kJobKcgSnappy = 1002;
constexpr int32_t kJobKcgWebp = 1003;

}  // namespace kavro::gfx
