// Full screen and back for the main window.
#pragma once

namespace kavro::engine {

// 1 full screen, 0 window. Returns 1 when the mode changed, 0 when it
// already was the requested one or the change failed: an unlisted size
// shows "PC環境が %d x %d 解像度でのフルスクリーンに対応していません。",
// a refused full screen reports 105210 (severity 0); the window stays.
int SetScreenMode(int mode);
// Start-up: full screen when "--fullscreen" or kavro.cfg's "fullscreen = 1"
// asks for it. Returns false: no display mode changed, nothing to wait for.
bool ApplyInitialFullscreen();
// Shutdown: back to the window when still in full screen.
void LeaveFullscreen();

}  // namespace kavro::engine
