// The sound commands in compiled games run by the kavro program: what a
// script reads back, the errors a game author sees, the run without a
// device, and the dumped sound of a run.
#include <cstring>

#include "scenario_fixture.h"
#include "sound_fixture.h"

namespace kavro::scenario {
namespace {

using snd::test::Bytes;

// Adds sound files to the compiled games of the scenario tests. A test fills files_ first and then
// calls Game, which compiles the script, writes the files into the game's folder and runs it.
class SoundCommands : public ScenarioTest {
 protected:
  // The name may contain a subfolder such as "se/tone.wav", which is created on the way.
  void Add(const std::string& game, const std::string& name, const Bytes& bytes) {
    snd::test::WriteFile(GameFolder(game) + name, bytes);
  }
  // An empty config stands for a small window with sound on and Ogg tried before WAV. The exit
  // status is left to the caller, since some tests expect the run to fail. The folder stays in
  // place, so a test can run the same game again by name.
  RunResult Game(const std::string& name, const std::string& script, int frames, std::vector<std::string> options = {},
                 const std::string& config = "") {
    std::string cfg = config.empty() ? "title = " + name + "\nwidth = 320\nheight = 240\nsound = 1\nsound_order = ogg, wav\n" : config;
    EXPECT_EQ(Compile(name, {{"main.kvs", script}}, cfg), 0) << compile_err_;
    for (auto& [file, bytes] : files_) Add(name, file, bytes);
    return Run(name, frames, std::move(options));
  }
  // File name inside the game folder and its contents.
  std::vector<std::pair<std::string, Bytes>> files_;
};

TEST_F(SoundCommands, ScriptsReadBackWhatTheyPlay) {
  // Both sounds last one second. The WAV holds the constant sample 3000, so its level is known
  // whatever moment the script asks for it.
  files_ = {{"se/tone.wav", snd::test::PcmWav(snd::test::Dc(22050, 3000), 1, 22050, 16)},
            {"bgm.ogg", snd::test::EncodeOgg(snd::test::Tone(44100, 44100, 220, 8000), 2, 44100)}};
  // Results that should come back as 0 or empty, such as ghost, missing, after and none, start as
  // 9 or 'x'. A SOUND_INFO that left its variable alone would otherwise look like a correct
  // answer.
  RunResult r = Game("info",
                     "global int loaded = 9\nglobal int playing = 0\nglobal int vol = 0\nglobal int cnt = 0\n"
                     "global int kind = 0\nglobal string file = 'x'\nglobal int len = 0\nglobal int rate = 0\n"
                     "global int form = 0\nglobal int missing = 9\nglobal string none = 'x'\nglobal int ghost = 9\n"
                     "global int grp = 0\nglobal int lvl = 0\nglobal int after = 9\nglobal int bits = 0\n"
                     "*SYSTEM_START\n"
                     "SOUND name='ghost' volume=100\n"
                     "SOUND_INFO name='ghost' loaded=1 var=ghost\n"
                     "SOUND name='music/' volume=200\n"
                     "SOUND name='music/bgm' file='bgm' count=3 volume=180 play=1\n"
                     "SOUND name='se' file='se/tone' count=1 play=1\n"
                     "WAIT frames=6\n"
                     "SOUND_INFO name='music/' volume=1 var=grp\n"
                     "SOUND_INFO name='music/bgm' loaded=1 var=loaded\n"
                     "SOUND_INFO name='music/bgm' playing=1 var=playing\n"
                     "SOUND_INFO name='music/bgm' volume=1 start=1 var=vol\n"
                     "SOUND_INFO name='music/bgm' start=1 count=1 var=cnt\n"
                     "SOUND_INFO name='music/bgm' kind=1 var=kind\n"
                     "SOUND_INFO name='music/bgm' file=1 var=file\n"
                     "SOUND_INFO name='music/bgm' length=1 var=len\n"
                     "SOUND_INFO name='se' rate=1 var=rate\n"
                     "SOUND_INFO name='se' bits=1 var=bits\n"
                     "SOUND_INFO name='se' source=1 var=form\n"
                     "SOUND_INFO name='se' level1=1 var=lvl\n"
                     "SOUND_INFO name='nothing' volume=1 var=missing\n"
                     "SOUND_INFO name='nothing' file=1 var=none\n"
                     "SOUND_DELETE name='music/'\n"
                     "SOUND_INFO name='music/bgm' loaded=1 var=after\n"
                     "*idle\nWAIT frames=1\ngoto *idle\n",
                     30);
  EXPECT_EQ(r.status, 0) << r.err;
  // A sound that was only given a volume has a name but no file, so it is not loaded.
  EXPECT_VAR(r, "ghost", "0");
  // The slash at the end of the name addresses the group, which has a volume of its own next to
  // the 180 of the sound inside it.
  EXPECT_VAR(r, "grp", "200");
  EXPECT_VAR(r, "loaded", "1");
  EXPECT_VAR(r, "playing", "1");
  EXPECT_VAR(r, "vol", "180");  // the first of 1..7 decides
  EXPECT_VAR(r, "cnt", "3");    // the last of the list wins
  EXPECT_VAR(r, "kind", "1");
  // The script asked for 'bgm' without an ending. The name that comes back shows which file the
  // search order found.
  EXPECT_VAR(r, "file", "bgm.ogg");
  // Milliseconds: 44100 frames at 44100 Hz.
  EXPECT_VAR(r, "len", "1000");
  EXPECT_VAR(r, "rate", "22050");
  EXPECT_VAR(r, "bits", "16");
  EXPECT_VAR(r, "form", "0");
  EXPECT_VAR(r, "lvl", "3000");
  // Asking about an unknown name is no error: numbers come back as 0 and texts as empty, and the
  // run goes on.
  EXPECT_VAR(r, "missing", "0");
  EXPECT_VAR(r, "none", "");
  // Deleting the group took the sound inside it along.
  EXPECT_VAR(r, "after", "0");
}

TEST_F(SoundCommands, ErrorsAGameAuthorSees) {
  Bytes ogg = snd::test::EncodeOgg(snd::test::Tone(8000, 8000, 440, 8000), 1, 8000);
  Bytes bad = ogg;
  // An Ogg file starts with the mark "OggS". Changing the first 64 bytes destroys it together with
  // the first page, while length and file name stay the same.
  for (size_t i = 0; i < 64; ++i) bad[i] ^= 0x33;
  // One faulty script, the exit status it leads to and a part of the message. Status 3 means that
  // the engine stopped with an error, 0 that it reported the problem and ran to the end.
  struct Case {
    const char* what;
    std::string script;
    int status;
    const char* text;  // UTF-8, expected on stderr
  };
  const Case kCases[] = {
      {"a group cannot take a file", "SOUND name='g/' file='ok'\n", 3, "グループにはファイルを読み込めません。"},
      {"a damaged Ogg stops the engine", "SOUND name='a' file='bad.ogg' play=1\n", 3,
       "エラー番号：1030\n\noggファイルとして正しく認識できませんでした。"},
      {"a chained Ogg stops the engine", "SOUND name='a' file='chain.ogg' play=1\n", 3, "複数曲連結OGGには対応していません。"},
      {"a file of another type", "SOUND name='a' file='se.mp3'\n", 3, "扱えない形式です。"},
      // The delete waits for the entries that still name the sound.
      {"a full queue is reported and the run goes on",
       "SOUND name='a' file='ok'\nloop 1100\n  SOUND name='a' volume=10\nendloop\nSOUND_DELETE name='a'\n", 0,
       "サウンドの命令が多すぎて処理しきれません。"},
  };
  // Gives each case a game folder of its own, err0, err1 and so on, so no case sees compiled files
  // of the one before.
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The files are the same for each case and only the script chooses between them. The last
    // argument of EncodeOgg puts two complete streams one after the other, which makes the chained
    // file.
    files_ = {{"ok.ogg", ogg}, {"bad.ogg", bad}, {"chain.ogg", snd::test::EncodeOgg(snd::test::Tone(8000, 8000, 440, 8000), 1, 8000, 2)},
              {"se.mp3", Bytes(500, 0xFF)}};
    RunResult r = Game("err" + std::to_string(i++), "*SYSTEM_START\n" + c.script + "*idle\nWAIT frames=1\ngoto *idle\n", 20);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

// The same game gives the same samples; without a device the no-driver
// text shows once and the game runs silent, unless it requires sound.
TEST_F(SoundCommands, DumpedSoundAndNoDevice) {
  files_ = {{"bgm.ogg", snd::test::EncodeOgg(snd::test::Tone(44100, 44100, 220, 8000), 2, 44100)}};
  const std::string script =
      "global int on = 9\n*SYSTEM_START\non = sys_sound_on\n"
      "SOUND name='bgm' file='bgm' play=1\n*idle\nWAIT frames=1\ngoto *idle\n";
  std::string a = dir_.Path() + "a.wav", b = dir_.Path() + "b.wav";
  RunResult r1 = Game("dump", script, 90, {"--dump-audio", a});
  // Runs the game compiled by the line before once more, with only the output file changed, so a
  // difference between the files can only come from the run itself.
  RunResult r2 = Run("dump", 90, {"--dump-audio", b});
  ASSERT_EQ(r1.status, 0) << r1.err;
  ASSERT_EQ(r2.status, 0) << r2.err;
  Bytes wa = snd::test::ReadFile(a), wb = snd::test::ReadFile(b);
  // A 44-byte header and more than one second of sound: 48000 frames of two 16-bit samples, 4
  // bytes each.
  ASSERT_GT(wa.size(), 44u + 48000 * 4);
  EXPECT_EQ(wa, wb);
  EXPECT_EQ(std::memcmp(wa.data(), "RIFF", 4), 0);
  int peak = 0;
  // Puts each little-endian sample together from two bytes, starting after the header, and keeps
  // the largest distance from zero.
  for (size_t i = 44; i + 1 < wa.size(); i += 2) peak = std::max(peak, std::abs(static_cast<int16_t>(wa[i] | (wa[i + 1] << 8))));
  // The tone was made with amplitude 8000. The lower limit leaves room for what the Ogg encoding
  // changes.
  EXPECT_GT(peak, 5000) << "the music is in the file";
  EXPECT_VAR(r1, "on", "1");

  RunResult silent = Run("dump", 30, {"--audio", "none"});
  EXPECT_EQ(silent.status, 0) << silent.err;
  const char* text = "利用可能なサウンドドライバが存在しませんでした。";
  size_t at = silent.err.find(text);
  EXPECT_NE(at, std::string::npos) << silent.err;
  // Searches again from one character after the first hit, so a second copy of the message would
  // be found.
  EXPECT_EQ(silent.err.find(text, at + 1), std::string::npos) << "shown once";
  EXPECT_VAR(silent, "on", "0");

  // The same script with sound = 2, which makes a device a requirement. Without one the program
  // ends with status 1, where sound = 1 went on silently.
  ASSERT_EQ(Compile("required", {{"main.kvs", script}}, "title = r\nwidth = 320\nheight = 240\nsound = 2\n"), 0) << compile_err_;
  EXPECT_EQ(Run("required", 30, {"--audio", "none"}).status, 1);
}

// The SDL backend on a virtual display, its audio going to SDL's disk
// driver: the file holds the music, not silence.
TEST_F(SoundCommands, SdlAudioPlaysTheMusic) {
  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "no xvfb-run";
  // A constant signal has the same value at any sample rate, so the samples that come out can be
  // compared with 7000 exactly.
  files_ = {{"bgm.wav", snd::test::PcmWav(snd::test::Dc(44100, 7000), 1, 44100, 16)}};
  ASSERT_EQ(Compile("sdl", {{"main.kvs", "*SYSTEM_START\nSOUND name='bgm' file='bgm' play=1\n*idle\nWAIT frames=1\ngoto *idle\n"}},
                    "title = s\nwidth = 320\nheight = 240\nsound = 1\n"), 0) << compile_err_;
  for (auto& [file, bytes] : files_) Add("sdl", file, bytes);
  std::string raw = dir_.Path() + "sdl.raw", out, err;
  // Starts the program through env and xvfb-run instead of Run, because the SDL variables and the
  // virtual display must surround it. The disk driver writes bare samples without a header. The
  // game is already compiled, hence --no-compile.
  int status = RunProgram({"/usr/bin/env", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw, "ASAN_OPTIONS=detect_leaks=0",
                           "/usr/bin/xvfb-run", "-a", Bin("kavro"), "--frames", "60", "--no-compile", GameFolder("sdl")},
                          &out, &err);
  ASSERT_EQ(status, 0) << err;
  Bytes b = snd::test::ReadFile(raw);
  // At least 4800 stereo frames of 4 bytes, so that the share counted below means something.
  ASSERT_GT(b.size(), 4u * 4800) << err;
  size_t loud = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    if (static_cast<int16_t>(b[i] | (b[i + 1] << 8)) == 7000) ++loud;
  // The file has size / 2 samples, so one in four must be exactly 7000. The rest may be silence
  // around the sound.
  EXPECT_GT(loud, b.size() / 8) << "most of the output is the sound at full volume";
}

}  // namespace
}  // namespace kavro::scenario
