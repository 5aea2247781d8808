#!/usr/bin/env bash
# Makes every image, sound and movie of the sample game from nothing but the
# Debian tools below, so anyone can rebuild them and check how each was made.
# The results are committed (bg/, chr/, ui/, bgm/, se/, voice/, movie/ next to
# the scripts), so running the game never needs this script.
#
#   apt-get install imagemagick sox vorbis-tools espeak-ng ffmpeg fonts-ipafont-gothic
#
# Usage: bash games/demo/assets/make-assets.sh [OUTPUT_FOLDER]   (default: games/demo)
# The output is deterministic for a given tool version: no random seeds, no dates
# (PNG time chunks are stripped, Ogg streams get fixed serial numbers).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$(dirname "$HERE")}
FONT=${KAVRO_ASSET_FONT:-/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf}
for tool in convert sox oggenc espeak-ng ffmpeg; do
  command -v "$tool" >/dev/null || { echo "make-assets: $tool is missing" >&2; exit 1; }
done
[ -f "$FONT" ] || { echo "make-assets: font $FONT is missing (fonts-ipafont-gothic)" >&2; exit 1; }

# sox dithers with random noise unless told to repeat itself.
export SOX_OPTS="-R -D"

mkdir -p "$OUT"/{bg,chr,ui,bgm,se,voice,movie}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# PNG output without time stamps or other chunks that change from run to run.
im() {
  local out=${*: -1}
  convert "${@:1:$#-1}" -strip -define png:exclude-chunks=date,time "PNG32:$out"
}

# ---- backgrounds (640 x 480, opaque) ----------------------------------------

# bg/hill: a sky gradient from deep blue to pale yellow, a sun, two rows of
# hills and a path.
im -size 640x480 gradient:'#2b5fb4-#fde9b0' \
   -fill '#fff6c8' -draw 'circle 500,110 500,150' \
   -fill '#fffbe6' -draw 'circle 500,110 500,132' \
   -fill '#ffffff' -draw 'ellipse 140,90 60,18 0,360' -draw 'ellipse 180,80 44,20 0,360' \
   -draw 'ellipse 330,140 50,12 0,360' \
   -fill '#6fa35a' -draw 'ellipse 160,420 330,140 180,360' \
   -fill '#5c8f49' -draw 'ellipse 520,430 300,120 180,360' \
   -fill '#4a7d3a' -draw 'rectangle 0,400 640,480' \
   -fill '#c9b27a' -draw 'polygon 300,480 380,480 340,400 326,400' \
   "$OUT/bg/hill.png"

# bg/room: a room at evening: wall, floor, a window with the sky in it,
# a shelf and a lamp.
im -size 640x480 xc:'#d8c3a0' \
   -fill '#8a5a3c' -draw 'rectangle 0,360 640,480' \
   -fill '#734a30' -draw 'line 0,390 640,390' -draw 'line 0,430 640,430' \
   -fill '#b89a76' -draw 'rectangle 0,350 640,362' \
   -fill '#6b4a34' -draw 'rectangle 380,70 600,270' \
   -fill '#f2a25c' -draw 'rectangle 392,82 588,258' \
   -fill '#e8795a' -draw 'rectangle 392,190 588,258' \
   -fill '#6b4a34' -draw 'rectangle 486,82 494,258' -draw 'rectangle 392,166 588,174' \
   -fill '#7a5236' -draw 'rectangle 40,120 240,132' -draw 'rectangle 40,200 240,212' \
   -fill '#3d6fa0' -draw 'rectangle 50,80 70,120' -fill '#a04040' -draw 'rectangle 74,90 92,120' \
   -fill '#408a50' -draw 'rectangle 96,84 112,120' -fill '#d0b040' -draw 'rectangle 60,170 140,200' \
   -fill '#555555' -draw 'rectangle 300,40 304,110' \
   -fill '#ffe9a8' -draw 'polygon 272,110 332,110 316,84 288,84' \
   "$OUT/bg/room.png"

# ---- character sprites (240 x 400, transparent outside the figure) ---------

# A stylised figure: hair behind, body (dress or coat), neck, face, eyes and hair
# fringe. Arguments: output, hair colour, clothes colour, accent colour, the
# bottom of the hair (long or short).
figure() {
  local out=$1 hair=$2 cloth=$3 accent=$4 hair_end=$5
  im -size 240x400 xc:none \
     -fill "$hair" -draw 'ellipse 120,96 66,72 0,360' -draw "rectangle 58,96 182,$hair_end" \
     -fill "$cloth" -draw 'polygon 60,400 180,400 170,210 70,210' \
     -draw 'ellipse 120,214 58,26 180,360' \
     -fill "$accent" -draw 'polygon 104,200 136,200 120,250' \
     -fill '#f7d9c4' -draw 'rectangle 108,160 132,196' \
     -draw 'ellipse 120,104 50,58 0,360' \
     -fill "$hair" -draw 'ellipse 120,62 56,26 180,360' -draw 'polygon 64,58 176,58 170,92 150,72 120,86 90,72 70,92' \
     -fill '#2a2a3a' -draw 'ellipse 100,112 6,9 0,360' -draw 'ellipse 140,112 6,9 0,360' \
     -fill '#ffffff' -draw 'circle 102,108 102,110' -draw 'circle 142,108 142,110' \
     -fill '#e08080' -draw 'ellipse 120,140 8,3 0,180' \
     -fill '#f0a8a0' -draw 'ellipse 92,128 8,4 0,360' -draw 'ellipse 148,128 8,4 0,360' \
     "$out"
}
figure "$OUT/chr/aoi.png" '#3a3f7a' '#5a8fd0' '#f0f0ff' 200    # Aoi: blue, long hair
figure "$OUT/chr/ren.png" '#6a3a28' '#c86a3a' '#fff0c0' 120    # Ren: orange, short hair

# ---- message window, name plate, choices ------------------------------------

# ui/msgwin: 620 x 130, dark blue at 75 % with a light rim.
im -size 620x130 xc:none -fill 'rgba(20,30,60,0.75)' -stroke 'rgba(220,230,255,0.9)' -strokewidth 2 \
   -draw 'roundrectangle 1,1 618,128 12,12' "$OUT/ui/msgwin.png"
# ui/nameplate: 160 x 34.
im -size 160x34 xc:none -fill 'rgba(60,80,140,0.9)' -stroke 'rgba(240,240,255,0.95)' -strokewidth 2 \
   -draw 'roundrectangle 1,1 158,32 10,10' "$OUT/ui/nameplate.png"
# ui/choice, ui/choice_on: 400 x 44 choice buttons (text drawn by the game).
im -size 400x44 xc:none -fill 'rgba(30,40,80,0.8)' -stroke 'rgba(200,210,255,0.9)' -strokewidth 2 \
   -draw 'roundrectangle 1,1 398,42 14,14' "$OUT/ui/choice.png"
im -size 400x44 xc:none -fill 'rgba(230,150,60,0.9)' -stroke 'rgba(255,250,230,1)' -strokewidth 2 \
   -draw 'roundrectangle 1,1 398,42 14,14' "$OUT/ui/choice_on.png"

# Transparent sheets that the game draws text (and the movie) into.
im -size 580x104 xc:none "$OUT/ui/blank_text.png"
im -size 160x34 xc:none "$OUT/ui/blank_name.png"
im -size 320x240 xc:black "$OUT/ui/blank_movie.png"

# ---- title screen and its buttons ----------------------------------------------

# ui/title: the hill background darkened, with the title drawn in.
im "$OUT/bg/hill.png" -fill 'rgba(10,10,40,0.35)' -draw 'rectangle 0,0 640,480' \
   -font "$FONT" -pointsize 54 -fill '#20243c' -annotate +134+122 'かぶろ物語' \
   -fill '#fff4d0' -annotate +130+118 'かぶろ物語' \
   -pointsize 20 -fill '#fff4d0' -annotate +214+156 'A Kavro sample game' \
   "$OUT/ui/title.png"

# Buttons: 200 x 40, normal and hover ("_on"), both languages on the face.
button() {
  local name=$1 ja=$2 en=$3
  for state in normal on; do
    local fill='rgba(30,40,80,0.8)' text='#e8ecff' suffix=''
    if [ $state = on ]; then fill='rgba(240,170,70,0.95)'; text='#2a1a08'; suffix=_on; fi
    im -size 200x40 xc:none -fill "$fill" -stroke 'rgba(230,235,255,0.95)' -strokewidth 2 \
       -draw 'roundrectangle 1,1 198,38 12,12' -stroke none -font "$FONT" -fill "$text" \
       -pointsize 18 -gravity west -annotate +16+0 "$ja" -pointsize 13 -gravity east -annotate +14+0 "$en" \
       "$OUT/ui/btn_${name}${suffix}.png"
  done
}
button start 'はじめから' 'Start'
button continue 'つづきから' 'Continue'
button load 'ロード' 'Load'
button config '設定' 'Settings'
button quit '終了' 'Quit'
button back '戻る' 'Back'
button save 'セーブ' 'Save'
button title 'タイトルへ' 'Title'
button lang '日本語/English' ''

# ---- save slots, settings, system menu ------------------------------------------

# ui/slot, ui/slot_on: 420 x 96 slot frames; the thumbnail (120 x 90) sits at 3,3.
for state in normal on; do
  fill='rgba(20,30,60,0.8)'; suffix=''
  if [ $state = on ]; then fill='rgba(120,80,30,0.9)'; suffix=_on; fi
  im -size 420x96 xc:none -fill "$fill" -stroke 'rgba(220,230,255,0.95)' -strokewidth 2 \
     -draw 'roundrectangle 1,1 418,94 8,8' -fill 'rgba(0,0,0,0.6)' -stroke none -draw 'rectangle 4,4 124,92' \
     "$OUT/ui/slot${suffix}.png"
done
# ui/panel: 640 x 480 screen-wide dim panel behind the menus.
im -size 640x480 xc:'rgba(8,10,24,0.82)' "$OUT/ui/panel.png"
# ui/bar, ui/knob: a volume slider 256 x 12 and its knob 16 x 24.
im -size 260x12 xc:none -fill 'rgba(200,210,240,0.9)' -draw 'roundrectangle 0,0 259,11 6,6' "$OUT/ui/bar.png"
im -size 16x24 xc:none -fill '#f0a040' -stroke '#ffffff' -strokewidth 2 -draw 'roundrectangle 1,1 14,22 4,4' "$OUT/ui/knob.png"
# ui/check, ui/check_on: 28 x 28 tick boxes.
im -size 28x28 xc:none -fill 'rgba(20,30,60,0.9)' -stroke '#e0e6ff' -strokewidth 2 -draw 'rectangle 1,1 26,26' "$OUT/ui/check.png"
im "$OUT/ui/check.png" -stroke '#f0a040' -strokewidth 4 -draw 'line 6,14 12,21' -draw 'line 12,21 22,6' "$OUT/ui/check_on.png"

# ---- music: two loops, Ogg Vorbis -----------------------------------------------

# A chord as a sum of soft triangle tones with an envelope; the loop is the chords
# of a progression one after another, with a quiet bass pulse mixed under it.
chord() {  # out seconds freqs...
  local out=$1 secs=$2; shift 2
  local synth=()
  for f in "$@"; do synth+=(triangle "$f"); done
  sox -n -r 44100 -c 1 -b 16 "$out" synth "$secs" "${synth[@]}" fade q 0.05 "$secs" 0.3 vol 0.25
}
music() {  # out tempo-seconds-per-chord then groups of "f1 f2 f3"
  local out=$1 secs=$2; shift 2
  local parts=() i=0
  for c in "$@"; do
    # shellcheck disable=SC2086
    chord "$TMP/c$i.wav" "$secs" $c
    parts+=("$TMP/c$i.wav"); i=$((i + 1))
  done
  sox "${parts[@]}" "$TMP/melody.wav"
  sox "$TMP/melody.wav" -c 2 "$TMP/stereo.wav" reverb 30 remix 1 2
  oggenc -Q -q 1 --serial 20 -o "$out" "$TMP/stereo.wav"
}
# bgm/theme: bright, C - Am - F - G, two seconds each (8 s loop).
music "$OUT/bgm/theme.ogg" 2 "261.63 329.63 392.00 130.81" "220.00 261.63 329.63 110.00" \
      "174.61 220.00 261.63 87.31" "196.00 246.94 293.66 98.00"
# bgm/evening: calm, Dm7 - G7 - Cmaj7 - Am7, 2.5 seconds each (10 s loop).
music "$OUT/bgm/evening.ogg" 2.5 "293.66 349.23 440.00 146.83" "196.00 246.94 349.23 98.00" \
      "261.63 329.63 493.88 130.81" "220.00 261.63 392.00 110.00"

# ---- effects: WAV ------------------------------------------------------------------

# se/click: 60 ms, a falling sine blip, 16-bit stereo 44100 Hz PCM.
sox -n -r 44100 -c 2 -b 16 "$OUT/se/click.wav" synth 0.06 sine 1800-600 fade l 0 0.06 0.05 vol 0.6
# se/chime: 0.6 s bell for the choice, two partials decaying.
sox -n -r 44100 -c 2 -b 16 "$OUT/se/chime.wav" synth 0.6 sine 880 sine 1320 fade l 0 0.6 0.55 vol 0.4

# ---- voice: one line from espeak-ng, Ogg Vorbis -------------------------------------

VOICE_TEXT='ようこそ、かぶろのおかへ。'
voice=ja
espeak-ng --voices=ja 2>/dev/null | grep -q ' ja ' || voice=en
[ $voice = en ] && VOICE_TEXT='Welcome to the hill of Kavro.'
espeak-ng -v "$voice" -s 140 -w "$TMP/voice.wav" "$VOICE_TEXT"
sox "$TMP/voice.wav" -r 44100 -c 1 "$TMP/voice44.wav" norm -3
oggenc -Q -q 2 --serial 21 -o "$OUT/voice/aoi01.ogg" "$TMP/voice44.wav"

# ---- movie: 3 s, 320 x 240, 30 frames/s, Ogg Theora + Vorbis ---------------------------

ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30:duration=3 \
       -f lavfi -i sine=frequency=660:sample_rate=44100:duration=3 \
       -map 0:v -map 1:a -c:v libtheora -q:v 6 -c:a libvorbis -q:a 1 -bitexact \
       -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1 \
       "$OUT/movie/opening.ogv"

du -sh "$OUT"/{bg,chr,ui,bgm,se,voice,movie} | sed 's/^/make-assets: /'
