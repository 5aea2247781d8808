/*
 * Answers that E-mote is absent and prints its notice once, even when several threads call
 * together.
 */
#include "components/emote.h"

#include <atomic>
#include <cstdio>

namespace kavro::components {

bool EmoteAvailable() { return false; }

void NoteEmoteUnavailable() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) std::fputs("kavro: E-mote is not available; .psb files load as blank layers\n", stderr);
}

}  // namespace kavro::components
