// Shared between the files of the engine library only.
#pragma once

namespace kavro::engine {

// The body of the game thread (GameThreadMode).
void GameThreadMain();

// Writes the main window as shown to the --dump-screen folder ("window.png"),
// once: before the main window is destroyed, or at shutdown.
void DumpWindowImage();

}  // namespace kavro::engine
