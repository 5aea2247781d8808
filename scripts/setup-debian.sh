#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sample game need,
# when any is missing. Safe to run again; does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config   # compiler and build
  clang libclang-rt-14-dev                       # libFuzzer targets
  libgtest-dev libgmock-dev libbenchmark-dev     # tests and benchmarks
  zlib1g-dev libdeflate-dev                      # pack and save compression
  libpng-dev                                     # PNG images and screen dumps
  libsdl2-dev                                    # window, input, sound output
  libpixman-1-dev liblua5.4-dev luajit           # benchmark baselines
  xvfb xauth                                     # SDL smoke test without a screen
  xdg-utils                                      # shell open; the error dialog's default editor
  libturbojpeg0-dev libjpeg62-turbo-dev          # JPEG images and frame sequences
  libgif-dev libwebp-dev                         # GIF and WebP images
  libsnappy-dev                                  # Snappy blocks of save data and .kcg images
  libfreetype-dev libfontconfig-dev libharfbuzz-dev  # fonts: rasterising, finding, vertical forms
  fonts-ipafont-gothic fonts-ipafont-mincho fonts-dejavu-core  # Japanese fonts the games name
  libogg-dev libvorbis-dev libsndfile1-dev       # Ogg Vorbis and WAV codecs of the sound engine
  libtheora-dev                                  # Ogg Theora movies in layers
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev  # the video player
  libgl-dev libgles-dev libgl1-mesa-dri          # the OpenGL renderer
  libx11-dev libxext-dev                         # window stacking and shapes on X11
  libsystemd-dev dbus                            # D-Bus: tray icon, file-chooser portal
  libcsv-dev                                     # baseline of the CSV benchmark
  x11-utils                                      # xwininfo in the window smoke tests
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing Debian packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "error: these packages are missing and installing them needs root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
