// Layer movies: MOVIE_PLAY decodes an Ogg Theora movie into a layer's
// pixels, one frame per 1/30 s of the engine clock since the start, until
// the movie ends, MOVIE_STOP, another MOVIE_PLAY or the layer's deletion.
#pragma once
#include <cstdint>
#include <string>

namespace kavro::commands {

int8_t Cmd_MOVIE_PLAY();  // 73
int8_t Cmd_MOVIE_STOP();  // 74
int8_t Cmd_MOVIE_INFO();  // 75

// The frame step: shows the frame the clock selects, or stops at the end.
void AdvanceLayerMovie();
// Stops the layer movie (shutdown, tests).
void CloseMovies();

// What a test or the debug view reads.
struct LayerMovieStatus {
  bool playing = false;
  int64_t frame = -1;        // the frame index last asked for
  int64_t total_frames = 0;
  int width = 0, height = 0; // the movie's picture
};
LayerMovieStatus LayerMovie();

// MOVIE_INFO's file kind of the first bytes of a file: 1 an MPEG-1 pack
// header (00 00 01 BA, fifth byte 0x20..0x2F), 2 MPEG-2 (fifth byte 0x40 or
// more), 255 anything else (also fewer than 5 bytes).
int MovieFileKind(const uint8_t* bytes, size_t size);

}  // namespace kavro::commands
