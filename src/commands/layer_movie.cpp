// MOVIE_PLAY, MOVIE_STOP, MOVIE_INFO and the frame step of the layer movie.
#include "commands/layer_movie.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <memory>
#include <vector>

#include "command_ids.h"
#include "commands/command_results.h"
#include "commands/disk_paths.h"
#include "common/report.h"
#include "components/theora/layer_movie_player.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "graphics/layer_commands.h"
#include "graphics/layers.h"
#include "platform/platform.h"
#include "vm/command_contract.h"
#include "vm/engine_tables.h"

namespace kavro::commands {
namespace {

// Plays one movie at a time into a layer: MOVIE_PLAY resolves the layer, loads the file into a
// player and shows frame 0, and each AdvanceLayerMovie call turns the clock into a frame index,
// decodes it and copies the picture into the layer's pixels. The commands, the frame step and the
// release hook share the single state behind Movie(). Its player, record and playing flag are set
// together and dropped together by StopMovie, so the raw record pointer is not kept past the
// layer's release.
struct MovieState {
  std::unique_ptr<components::LayerMoviePlayer> player;
  // The layer the frames go to: its record is watched through the release
  // hook, so a deleted layer stops the movie instead of being written.
  gfx::LayerRecord* record = nullptr;
  std::string layer_path;
  bool layer_container = false;
  uint32_t start_ms = 0;
  int64_t frame = -1;
  bool playing = false;
  int64_t height_arg = 0;
  int64_t volume = 256;
};

MovieState& Movie() {
  static MovieState s;
  return s;
}

// May be called with nothing playing. The height argument and the volume stay, so MOVIE_INFO still
// answers them after the movie has ended.
void StopMovie() {
  MovieState& s = Movie();
  s.player.reset();
  s.record = nullptr;
  s.layer_path.clear();
  s.playing = false;
  s.frame = -1;
}

void OnRecordReleased(gfx::LayerRecord* record) {
  // With no movie running the stored record is null too, so a null argument would otherwise count
  // as a match.
  if (record && Movie().record == record) StopMovie();
}

// Copies the frame into the overlap of frame and layer and tells the
// compositor.
void ShowFrame() {
  MovieState& s = Movie();
  gfx::LayerRecord* rec = s.record;
  if (!rec || !rec->base || !s.player) return;
  const int w = std::min(s.player->Width(), rec->width), h = std::min(s.player->Height(), rec->height);
  if (w <= 0 || h <= 0) return;
  const uint8_t* src = s.player->Frame();
  // Rows are copied one by one because the two pictures have their own row lengths. With a 640x480
  // movie and a 320x240 layer, w and h become 320 and 240, so 240 rows of 1280 bytes are taken
  // from a source whose rows lie 2560 bytes apart.
  for (int y = 0; y < h; ++y)
    std::memcpy(rec->base + size_t(y) * size_t(rec->width) * 4, src + size_t(y) * size_t(s.player->Width()) * 4,
                size_t(w) * 4);
  rec->whole_dirty = 1;
  gfx::MarkLayerPixelsChanged(rec);
  gfx::LayerNode* node = gfx::FindLayer(gfx::LayerRoot(), s.layer_path, s.layer_container ? 1 : 2);
  if (node && gfx::LayerOf(node) == rec) gfx::InvalidateLayer(node);
}

}  // namespace

LayerMovieStatus LayerMovie() {
  const MovieState& s = Movie();
  LayerMovieStatus st;
  st.playing = s.playing;
  st.frame = s.frame;
  if (s.player) {
    st.total_frames = s.player->TotalFrames();
    st.width = s.player->Width();
    st.height = s.player->Height();
  }
  return st;
}

int MovieFileKind(const uint8_t* b, size_t size) {
  if (size < 5 || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xBA) return 255;
  if (b[4] >= 0x20 && b[4] <= 0x2F) return 1;
  if (b[4] >= 0x40) return 2;
  return 255;
}

void CloseMovies() { StopMovie(); }

void AdvanceLayerMovie() {
  MovieState& s = Movie();
  if (!s.playing || !s.player) return;
  const uint32_t elapsed = platform::Get().TicksMs() - s.start_ms;  // wraps with the clock
  // Widened to 64 bits first, since the product would pass 32 bits after nearly 40 hours. 33 ms
  // still gives frame 0, 34 ms gives 1 and 1000 ms gives 30, so a late call skips frames instead
  // of slowing the movie. A movie of 90 frames ends at 3000 ms.
  const int64_t index = int64_t{elapsed} * 30 / 1000;
  if (index >= s.player->TotalFrames()) {
    StopMovie();
    return;
  }
  s.frame = index;
  // A negative result ends the movie, 1 means there is a picture to show, and other values leave
  // the layer's pixels as they are.
  int r = s.player->DecodeFrame(index);
  if (r < 0) {
    StopMovie();
    return;
  }
  if (r == 1) ShowFrame();
}

int8_t Cmd_MOVIE_PLAY() {
  namespace a = arg::MOVIE_PLAY;
  if (vm::FetchCommandArgs(cmd::MOVIE_PLAY) != 0) return -1;
  std::string path;
  bool container = false;
  const char* name = vm::ArgText(a::layer);
  if (gfx::ResolveLayerName(name, vm::ArgGiven(a::layer_index), vm::ArgInt(a::layer_index), &path, &container) != 0)
    return -1;
  // An empty name resolves to the window root, which is no layer to play into.
  gfx::LayerNode* node = (path.empty() || path == "W0") ? nullptr : gfx::FindLayer(gfx::LayerRoot(), path, container ? 1 : 2);
  if (!node || !gfx::LayerOf(node)) {
    ReportScriptError(err::kErrObjectNotFound, 1, vm::CommandName(cmd::MOVIE_PLAY), path.c_str());
    return -1;
  }
  // Kept before the file is looked up, so MOVIE_INFO reports this height even when the file is
  // missing and nothing starts.
  Movie().height_arg = vm::ArgGiven(a::height) ? vm::ArgInt(a::height) : gfx::WindowScreenOf(0).height;

  std::string file = files::NormaliseGameFileName(std::string_view(vm::ArgText(a::file), vm::ArgTextLength(a::file)));
  files::FileLookup look{};
  // This return comes before StopMovie, so a missing file lets a running movie go on, while a file
  // that is found but cannot be read or loaded ends it.
  if (file.empty() || files::FindGameFile(file, look) <= 0) return 0;  // a missing file does nothing
  // A movie already playing stops first.
  StopMovie();
  uint8_t* data = nullptr;
  int32_t size = 0;
  if (files::ReadGameFile(file, &data, &size) != 0) return -1;
  std::vector<uint8_t> image(data, data + size);
  std::free(data);
  auto player = std::make_unique<components::LayerMoviePlayer>();
  if (!player->Load(std::move(image))) {
    ReportScriptError(err::kErrFileNotUsable, 1, vm::CommandName(cmd::MOVIE_PLAY), file.c_str());
    return -1;
  }
  gfx::AddRecordReleaseHook(OnRecordReleased);
  MovieState& s = Movie();
  s.player = std::move(player);
  s.record = gfx::LayerOf(node);
  s.layer_path = path;
  s.layer_container = container;
  s.start_ms = platform::Get().TicksMs();
  s.frame = 0;
  s.playing = true;
  if (s.player->TotalFrames() <= 0) {
    StopMovie();
    return 0;
  }
  if (s.player->DecodeFrame(0) == 1) ShowFrame();
  return 0;
}

int8_t Cmd_MOVIE_STOP() {
  if (vm::FetchCommandArgs(cmd::MOVIE_STOP) != 0) return -1;
  StopMovie();
  return 0;
}

int8_t Cmd_MOVIE_INFO() {
  namespace a = arg::MOVIE_INFO;
  if (vm::FetchCommandArgs(cmd::MOVIE_INFO) != 0) return -1;
  const MovieState& s = Movie();
  int64_t value;
  // The first parameter given in this order decides the answer; with none of them the variable is
  // left untouched.
  if (vm::ArgGiven(a::playing)) {
    value = 0;  // the playing flag of the window video player, which does not exist yet
  } else if (vm::ArgGiven(a::sample)) {
    value = 0;  // the movie's sound track is not played
  } else if (vm::ArgGiven(a::height)) {
    value = s.height_arg;
  } else if (vm::ArgGiven(a::volume)) {
    value = s.volume;
  } else if (vm::ArgGiven(a::file_kind)) {
    std::string name = files::NormaliseGameFileName(
        std::string_view(vm::ArgText(a::file_kind), vm::ArgTextLength(a::file_kind)));
    std::string native = DiskPath(name);
    uint8_t head[5] = {};
    size_t got = 0;
    value = 0;
    std::error_code ec;
    if (!native.empty() && std::filesystem::is_regular_file(native, ec)) {
      std::ifstream in(native, std::ios::binary);
      if (in) {
        in.read(reinterpret_cast<char*>(head), 5);
        got = static_cast<size_t>(in.gcount());
        // A file that opens but has fewer than five bytes answers 255, while one that is absent or
        // cannot be opened keeps the 0 set above.
        value = MovieFileKind(head, got);
      }
    }
  } else {
    return 0;
  }
  return StoreNumber(vm::ArgRef(a::var), value) != 0 ? -1 : 0;
}

}  // namespace kavro::commands
