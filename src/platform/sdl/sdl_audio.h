// Sound output of the SDL backend (used by the SDL platform class only).
#pragma once
#include <string>

#include "platform/platform.h"

namespace kavro::platform {

bool SdlOpenAudio(const AudioFormat& want, AudioPullFn pull, void* user, AudioFormat* have, std::string* error);
void SdlCloseAudio();

}  // namespace kavro::platform
