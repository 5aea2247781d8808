// The E-mote motion player cannot exist on this platform: ".psb" files load
// as a 2 x 2 blank layer, and the engine says so once a run.
#pragma once

namespace kavro::components {

// Always false: no E-mote runtime.
bool EmoteAvailable();
// Prints "E-mote is not available; .psb files load as blank layers" to
// standard error the first time in a run; later calls print nothing.
void NoteEmoteUnavailable();

}  // namespace kavro::components
