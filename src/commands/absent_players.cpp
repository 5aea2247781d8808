// FLASH_OPEN, FLASH_CLOSE, FLASH_INFO and ANIMATION_PLAYER without their
// players.
#include "commands/absent_players.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "command_ids.h"
#include "commands/command_results.h"
#include "commands/disk_paths.h"
#include "common/cp932.h"
#include "common/report.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "graphics/layers.h"
#include "vm/command_contract.h"

namespace kavro::commands {

FlashPlayerState& FlashPlayer() {
  static FlashPlayerState s;
  return s;
}

void ResetAbsentPlayers() { FlashPlayer() = FlashPlayerState{}; }

namespace {

constexpr size_t kNameLimit = 260;

const gfx::WindowScreen& MainScreen() { return gfx::WindowScreenOf(0); }

FlashPlayerState& SizedFlash() {
  FlashPlayerState& s = FlashPlayer();
  if (!s.sized) {
    s.width = MainScreen().width;
    s.height = MainScreen().height;
    s.sized = true;
  }
  return s;
}

// The hosting library is looked for once a run; its absence is told in a
// message box the first time and on standard error.
void TellHostMissing(FlashPlayerState& s) {
  if (s.host_missing_told) return;
  s.host_missing_told = true;
  ShowMessageBox(nullptr, "%s", Utf8ToCp932("ATL.DLLが見つかりませんでした。").c_str());
  std::fputs("kavro: no vector-animation (Flash) player exists here; FLASH_OPEN leaves the player closed\n", stderr);
}

void ApplyRectParam(int param, int64_t& field) {
  if (vm::ArgGiven(param)) field = vm::ApplyAssignOp(vm::ArgOp(param), field, vm::ArgInt(param));
}

}  // namespace

int8_t Cmd_FLASH_OPEN() {
  namespace a = arg::FLASH_OPEN;
  if (vm::FetchCommandArgs(cmd::FLASH_OPEN) != 0) return -1;
  FlashPlayerState& s = SizedFlash();
  ApplyRectParam(a::x, s.x);
  ApplyRectParam(a::y, s.y);
  ApplyRectParam(a::width, s.width);
  ApplyRectParam(a::height, s.height);
  if (vm::ArgGiven(a::user_value)) s.user_value = vm::ArgInt(a::user_value);

  if (vm::ArgGiven(a::file)) {
    std::string name = files::NormaliseGameFileName(std::string_view(vm::ArgText(a::file), vm::ArgTextLength(a::file)));
    if (name.size() > kNameLimit) name = CutAtCharacter(name, kNameLimit);
    if (!vm::ArgGiven(a::x)) s.x = 0;
    if (!vm::ArgGiven(a::y)) s.y = 0;
    if (!vm::ArgGiven(a::width)) s.width = MainScreen().width;
    if (!vm::ArgGiven(a::height)) s.height = MainScreen().height;
    std::string path = DiskPath(name);
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
      ReportScriptError(err::kErrFileNotFound, 1, name.c_str());
      return -1;
    }
    s.name = name;
    s.open = false;
  }

  // Opening needs the system's player control: it fails here as when the
  // hosting library is missing, and the player stays closed.
  if (vm::ArgGiven(a::open) && vm::ArgInt(a::open) == 1) {
    TellHostMissing(s);
    s.open = false;
  }
  return 0;
}

int8_t Cmd_FLASH_CLOSE() {
  if (vm::FetchCommandArgs(cmd::FLASH_CLOSE) != 0) return -1;
  FlashPlayerState& s = SizedFlash();
  s.name.clear();
  s.open = false;
  s.user_value = 0;
  s.total_frames = 0;
  return 0;
}

int8_t Cmd_FLASH_INFO() {
  namespace a = arg::FLASH_INFO;
  if (vm::FetchCommandArgs(cmd::FLASH_INFO) != 0) return -1;
  const FlashPlayerState& s = SizedFlash();
  // No player ever opens here: playing, its variable and its frames are 0.
  int64_t value;
  if (vm::ArgGiven(a::playing)) value = 0;
  else if (vm::ArgGiven(a::movie_var)) value = 0;
  else if (vm::ArgGiven(a::x)) value = s.x;
  else if (vm::ArgGiven(a::y)) value = s.y;
  else if (vm::ArgGiven(a::width)) value = s.width;
  else if (vm::ArgGiven(a::height)) value = s.height;
  else if (vm::ArgGiven(a::frame)) value = 0;
  else if (vm::ArgGiven(a::user_value)) value = s.open ? s.user_value : 0;
  else if (vm::ArgGiven(a::frames)) value = s.open ? s.total_frames : 0;
  else return 0;
  return StoreNumber(vm::ArgRef(a::var), value) != 0 ? -1 : 0;
}

int8_t Cmd_ANIMATION_PLAYER() {
  if (vm::FetchCommandArgs(cmd::ANIMATION_PLAYER) != 0) return -1;
  // No layer carries an E-mote player, so there is nothing to drive.
  FlashPlayerState& s = FlashPlayer();
  if (!s.animation_player_told) {
    s.animation_player_told = true;
    std::fputs("kavro: no layer has an animation player here; ANIMATION_PLAYER does nothing\n", stderr);
  }
  return 0;
}

}  // namespace kavro::commands
