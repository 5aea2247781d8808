// Shared between the files of the engine library only.
#pragma once

namespace kavro::engine {

// The body of the game thread (GameThreadMode).
void GameThreadMain();

}  // namespace kavro::engine
