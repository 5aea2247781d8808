// The SDL backend's key translation, in plain integers so that it can be
// checked without SDL's headers: scan codes are the USB HID usage numbers
// SDL uses, keys the Windows virtual-key codes of the engine's input table.
#pragma once

namespace kavro::platform {

// The virtual-key code of a scan code (0 for keys the engine does not know).
int VirtualKeyOfScancode(int scancode);
// The code a key-down message carries: the left and right shift, control
// and alt keys (160..165) report as the generic 16, 17 and 18.
int MessageKeyOf(int vk);

}  // namespace kavro::platform
