// The size an executable had when it was linked, read from its ELF headers:
// the end of the furthest of the section header table, the sections' file
// contents and the program segments. Whatever lies beyond it was appended
// later (the appended pack block, see docs/pack-format.md).
#pragma once
#include <cstdint>
#include <string>

namespace kavro::files {

// Returns the built size, or 0 when the file is not a readable ELF file.
uint64_t ExecutableBuiltSize(const std::string& path);

}  // namespace kavro::files
