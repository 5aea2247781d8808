// The kpf pack tool: create, list, extract, verify and append ".kpf" packs.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace kavro::kpf {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDamaged = 1;  // verify found entries it did not repair
inline constexpr int kExitError = 2;    // usage, input or output errors

// Runs one command line (without the program name).
int RunKpf(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kavro::kpf
