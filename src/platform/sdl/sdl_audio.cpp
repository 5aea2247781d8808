// Sound output of the SDL backend: an SDL audio device whose callback pulls
// the engine's mixer. A watcher notices a lost device and keeps pulling on a
// timer into nothing, so play cursors move and sounds still end.
#include "platform/sdl/sdl_audio.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro::platform {

namespace {

struct SdlAudio {
  std::mutex mutex;                 // open/close
  SDL_AudioDeviceID device = 0;
  AudioPullFn pull = nullptr;
  void* user = nullptr;
  AudioFormat have;
  std::atomic<bool> running{false};
  std::atomic<bool> null_sink{false};  // the device was lost: the watcher pulls
  std::thread watcher;
};

SdlAudio& Audio() {
  static SdlAudio a;
  return a;
}

void Callback(void* userdata, Uint8* stream, int len) {
  SdlAudio& a = *static_cast<SdlAudio*>(userdata);
  int frames = len / 4;
  if (a.null_sink.load() || !a.pull) {
    SDL_memset(stream, 0, static_cast<size_t>(len));
    return;
  }
  a.pull(a.user, reinterpret_cast<int16_t*>(stream), frames);
}

// Watches the device; once SDL reports it stopped, pulls one period per
// period's time into a scratch buffer until the output is closed.
void Watch(SdlAudio* a) {
  std::vector<int16_t> scratch;
  auto next = std::chrono::steady_clock::now();
  while (a->running.load()) {
    if (!a->null_sink.load()) {
      if (SDL_GetAudioDeviceStatus(a->device) == SDL_AUDIO_STOPPED) {
        std::fprintf(stderr, "kavro: the audio device was lost; sound continues silently\n");
        a->null_sink = true;
        next = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
    }
    int32_t frames = a->have.period_frames;
    scratch.resize(static_cast<size_t>(frames) * 2);
    a->pull(a->user, scratch.data(), frames);
    next += std::chrono::microseconds(static_cast<int64_t>(frames) * 1000000 / a->have.rate);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

bool SdlOpenAudio(const AudioFormat& want, AudioPullFn pull, void* user, AudioFormat* have, std::string* error) {
  SdlAudio& a = Audio();
  std::lock_guard lock(a.mutex);
  if (AudioDisabled()) {
    if (error) *error = "audio switched off (--audio none)";
    return false;
  }
  if (a.device != 0) {
    if (error) *error = "audio already open";
    return false;
  }
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    if (error) *error = SDL_GetError();
    return false;
  }
  SDL_AudioSpec w{}, h{};
  w.freq = want.rate > 0 ? want.rate : 48000;
  w.format = AUDIO_S16SYS;
  w.channels = 2;
  w.samples = static_cast<Uint16>(want.period_frames > 0 ? want.period_frames : 1024);
  w.callback = Callback;
  w.userdata = &a;
  a.pull = pull;
  a.user = user;
  a.null_sink = false;
  // The device's own rate is accepted; format and channels are ours.
  a.device = SDL_OpenAudioDevice(nullptr, 0, &w, &h, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (a.device == 0) {
    if (error) *error = SDL_GetError();
    a.pull = nullptr;
    return false;
  }
  a.have = AudioFormat{h.freq, 2, h.samples > 0 ? h.samples : 1024};
  if (have) *have = a.have;
  a.running = true;
  a.watcher = std::thread(Watch, &a);
  SDL_PauseAudioDevice(a.device, 0);
  return true;
}

void SdlCloseAudio() {
  SdlAudio& a = Audio();
  std::lock_guard lock(a.mutex);
  if (a.device == 0) return;
  a.running = false;
  if (a.watcher.joinable()) a.watcher.join();
  SDL_CloseAudioDevice(a.device);  // waits for a running callback
  a.device = 0;
  a.pull = nullptr;
  a.user = nullptr;
}

}  // namespace kavro::platform
