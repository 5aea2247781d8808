// The vector-animation (Flash) player and the animation player of a layer:
// both are components of another system that cannot exist here.
//
// FLASH_OPEN keeps its rectangle, user value and name as a script expects,
// but opening fails as when the hosting library is missing: the message
// "ATL.DLLが見つかりませんでした。" once a run, a line on standard error, and
// the player stays closed. FLASH_INFO then answers from the stored state
// (0 for playing, the movie variable, the current and the total frame).
// ANIMATION_PLAYER fetches and checks its parameters; no layer has a player,
// so it does nothing and says so once on standard error.
#pragma once
#include <cstdint>
#include <string>

namespace kavro::commands {

int8_t Cmd_ANIMATION_PLAYER();  // 12
int8_t Cmd_FLASH_OPEN();        // 22
int8_t Cmd_FLASH_CLOSE();       // 23
int8_t Cmd_FLASH_INFO();        // 24

struct FlashPlayerState {
  bool sized = false;           // the default size was taken from the main window
  std::string name;             // normalised, "\" separators, at most 260 bytes
  int64_t x = 0, y = 0, width = 0, height = 0;
  int64_t user_value = 0;
  int64_t total_frames = 0;
  bool open = false;            // never set here: no player can be hosted
  bool host_missing_told = false;      // the message box of this run was shown
  bool animation_player_told = false;  // ANIMATION_PLAYER's log line was written
};
FlashPlayerState& FlashPlayer();
// A fresh state (tests; the message box shows again).
void ResetAbsentPlayers();

}  // namespace kavro::commands
