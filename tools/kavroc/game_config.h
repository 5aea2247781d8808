// game.cfg: the game's configuration source, "key = value" lines, compiled
// into kvbin/kvcfg.kbn (and the kept number of kvt.kbn).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "engine_files.h"
#include "kavroc.h"

namespace kavro::kavroc {

// Parses the text over the defaults in `config`; every problem is appended to
// `errors` with the file name, line and column.
void ParseGameConfig(std::string_view text, const std::string& file_name, GameConfig* config,
                     std::vector<Diagnostic>* errors);

}  // namespace kavro::kavroc
