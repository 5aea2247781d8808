/*
 * Turns argv into an EngineOptions record plus a verdict for the caller: run, show help, show the
 * version or report an error. ParseCommandLine walks the arguments once from left to right,
 * fetches option values through a small lambda, checks numbers with ParseUnsigned and stops at the
 * first bad argument. Rules that tie two options together are tested after the walk. Many options
 * are also kept as written in option_args, beside the parsed fields. No state outlives a call:
 * results go to the caller's record and error string.
 */
#include <cctype>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

namespace kavro::engine {

namespace {

// Matches the whole argument, so "/INFO" is a switch while "/info/game" can still be a game
// folder.
bool IsSwitch(const char* a) {
  auto eq = [&](const char* w) {
    size_t n = std::strlen(w);
    if (std::strlen(a) != n) return false;
    // Only the argument is lowered, so the words passed to eq must be lower case. The cast is
    // needed because tolower is undefined for negative char values, which bytes above 0x7F can be.
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != w[i]) return false;
    return true;
  };
  return eq("/kvcfg") || eq("/info");
}

// Accepts a number from 0 to max and writes *out only on success, so a caller's default survives a
// failure.
bool ParseUnsigned(const char* text, int base, uint64_t max, uint64_t* out) {
  // strtoull would accept "-1" and wrap it to the largest 64-bit value, which passes a limit of
  // UINT64_MAX; hence signs are refused here. An empty text would otherwise read as 0.
  if (!text || !*text || *text == '-' || *text == '+') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an older error would look like a
  // failed parse.
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, base);
  // The end test refuses trailing text: "12x" stops at the x.
  if (errno != 0 || !end || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// Written by hand, not derived from the parser: a new option or changed range must be entered here
// and in ParseCommandLine.
const char* UsageText() {
  return "Usage: kavro [options] [GAME_FOLDER] [/kvcfg | /info] [-- SCRIPT_ARGS...]\n"
         "Runs the game in GAME_FOLDER (default: the current folder).\n"
         "\n"
         "Options:\n"
         "  -h, --help             show this text and end\n"
         "  --version              show the engine version and end\n"
         "  --headless             no display: virtual clock, dialogs printed to stderr\n"
         "  --frames N             end through the normal shutdown after N frames\n"
         "  --script-key HEX       the 32-bit key of the compiled scripts for this run\n"
         "  --no-compile           do not start the external script compiler (run kvbin/ as it is)\n"
         "  --trace-commands       print every executed command: frame, task, file:line, name\n"
         "  --dump-variables FILE  write every script variable as JSON lines at shutdown\n"
         "  --dump-screen DIR      write the last presented screen as DIR/screen.png at shutdown\n"
         "  --dump-layers DIR      write every layer image as PNG into DIR at shutdown\n"
         "  --input FILE           with --headless: scripted input (keys, mouse, close, dialog answers)\n"
         "  --workers N            use exactly N pixel worker threads (1 to 4)\n"
         "  --dump-audio FILE      with --headless: write the mixed sound as a 16-bit stereo 48 kHz WAV\n"
         "  --audio none           run as on a machine without a sound device\n"
         "  --allow-write DIR      let the script's file commands write below DIR too (repeatable)\n"
         "  --renderer gl|cpu      draw with GL (falling back to the CPU) or only with the CPU\n"
         "  --fullscreen           start in full screen\n"
         "  --font-dir DIR         use only the fonts in DIR (repeatable)\n"
         "  --list-fonts           print the font list (number, flag, pitch, name, file) and end\n"
         "\n"
         "Switches (written in any case):\n"
         "  /kvcfg                 start the settings program and end\n"
         "  /info                  show the licence notice and end\n"
         "\n"
         "Arguments after \"--\" reach the scripts as the command line (and, for a game\n"
         "started as a screen saver, are its arguments: /s, /c, /p HANDLE, /a HANDLE).\n"
         "Exit status: 0 normal end, 1 start-up failed, 2 bad command line, 3 ended by an error.\n";
}

// Two random 32-bit draws, each padded to 8 hex digits, make the name 25 characters long, well
// within the buffer. Uniqueness rests on chance, not on a check.
std::string PrivateLockNamespace() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "private-%08x%08x-", rd(), rd());
  return buf;
}

const char* VersionText() { return "kavro 0.1.0\n"; }

// The first --help, --version or error decides: "--help --bogus" shows the help, "--bogus --help"
// is an error. Fields set before such a return stay in *o, so the record is complete only with
// kRun.
ParseResult ParseCommandLine(int argc, const char* const* argv, EngineOptions* o, std::string* error) {
  *o = EngineOptions{};
  o->program = argc > 0 && argv[0] ? argv[0] : "kavro";
  // game_folder starts as ".", so its content cannot tell whether a folder was given.
  bool have_folder = false;
  // Takes i by reference and moves it onto the value, so the loop's own ++i then steps past it.
  // The next argument is taken whatever it looks like, even if it starts with "-".
  auto need_value = [&](int& i, const char* name) -> const char* {
    if (i + 1 >= argc) {
      *error = std::string(name) + " needs a value";
      return nullptr;
    }
    // Name and value are stored as a pair before the value is checked; a bad value ends the parse
    // with kError anyway.
    o->option_args.push_back(argv[i]);
    o->option_args.push_back(argv[i + 1]);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) {
      // The first ++i skips the "--" itself. Everything after it goes to the scripts unread, even
      // "--help" or a second "--".
      for (++i; i < argc; ++i) o->script_args.push_back(argv[i]);
      break;
    }
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return ParseResult::kHelp;
    if (std::strcmp(a, "--version") == 0) return ParseResult::kVersion;
    if (std::strcmp(a, "--headless") == 0) {
      o->headless = true;
      // A repeated --headless keeps the first name.
      if (o->lock_namespace.empty()) o->lock_namespace = PrivateLockNamespace();
      o->option_args.push_back(a);
    } else if (std::strcmp(a, "--no-compile") == 0) {
      o->no_compile = true;
    } else if (std::strcmp(a, "--trace-commands") == 0) {
      o->trace_commands = true;
      o->option_args.push_back(a);
    } else if (std::strcmp(a, "--frames") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      // Zero is refused because frames == 0 means no limit.
      if (!ParseUnsigned(v, 10, UINT64_MAX, &o->frames) || o->frames == 0) {
        *error = std::string("--frames needs a positive whole number, not \"") + v + "\"";
        return ParseResult::kError;
      }
    } else if (std::strcmp(a, "--script-key") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      uint64_t k = 0;
      // Both "0x1F" and "1F" give 31; a bare "0x" leaves an empty text, which ParseUnsigned
      // refuses.
      const char* digits = (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) ? v + 2 : v;
      if (!ParseUnsigned(digits, 16, 0xFFFFFFFFull, &k)) {
        *error = std::string("--script-key needs a 32-bit hexadecimal value, not \"") + v + "\"";
        return ParseResult::kError;
      }
      // Needed beside the value, since 0 is a valid key and also the field's default.
      o->have_script_key = true;
      o->script_key = static_cast<uint32_t>(k);
    } else if (std::strcmp(a, "--dump-variables") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      o->dump_variables = v;
    } else if (std::strcmp(a, "--dump-screen") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      o->dump_screen = v;
    } else if (std::strcmp(a, "--workers") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      uint64_t n = 0;
      // 5 fails on the maximum, 0 on the second test, as 0 stands for a count taken from the
      // processors.
      if (!ParseUnsigned(v, 10, 4, &n) || n == 0) {
        *error = std::string("--workers needs a number from 1 to 4, not \"") + v + "\"";
        return ParseResult::kError;
      }
      o->workers = static_cast<int32_t>(n);
    } else if (std::strcmp(a, "--renderer") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      // Compared exactly, unlike the slash switches: "GL" is refused.
      if (std::strcmp(v, "gl") != 0 && std::strcmp(v, "cpu") != 0) {
        *error = std::string("--renderer needs gl or cpu, not \"") + v + "\"";
        return ParseResult::kError;
      }
      o->renderer = v;
    } else if (std::strcmp(a, "--fullscreen") == 0) {
      o->fullscreen = true;
      o->option_args.push_back(a);
    } else if (std::strcmp(a, "--input") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      o->input_script = v;
    } else if (std::strcmp(a, "--dump-audio") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      o->dump_audio = v;
    } else if (std::strcmp(a, "--audio") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      if (std::strcmp(v, "none") != 0) {
        *error = std::string("--audio knows only \"none\", not \"") + v + "\"";
        return ParseResult::kError;
      }
      o->audio_none = true;
    } else if (std::strcmp(a, "--allow-write") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      // Repeats add up here and for --font-dir; for options with a single field the last one wins,
      // so "--workers 2 --workers 3" gives 3.
      o->allow_write.push_back(v);
    } else if (std::strcmp(a, "--dump-layers") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      o->dump_layers = v;
    } else if (std::strcmp(a, "--font-dir") == 0) {
      const char* v = need_value(i, a);
      if (!v) return ParseResult::kError;
      o->font_dirs.push_back(v);
    } else if (std::strcmp(a, "--list-fonts") == 0) {
      o->list_fonts = true;
    } else if (IsSwitch(a)) {
      // "/kvcfg" and "/info" look like absolute paths: they are the switches.
      if (o->switch_arg.empty()) o->switch_arg = a;
      else o->script_args.push_back(a);
    } else if (a[0] == '-' && a[1] != '\0') {
      *error = std::string("unknown option \"") + a + "\" (see --help)";
      return ParseResult::kError;
    } else if (!have_folder) {
      // A lone "-" also arrives here and counts as a folder name.
      o->game_folder = a;
      have_folder = true;
    } else {
      *error = std::string("more than one game folder: \"") + o->game_folder + "\" and \"" + a + "\"";
      return ParseResult::kError;
    }
  }
  // Tested after the loop so that --headless may come before or after the options that depend on
  // it.
  if (!o->dump_audio.empty() && !o->headless) {
    *error = "--dump-audio needs --headless";
    return ParseResult::kError;
  }
  if (!o->input_script.empty() && !o->headless) {
    *error = "--input needs --headless";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace kavro::engine
