// kavroc [--script-key HEX] [-o OUT] SRC      compile SRC into OUT/kvbin (OUT defaults to SRC)
// kavroc [--script-key HEX] --serve [--link S] the engine's compiler link
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavroc.h"

namespace {

// This text is a printf format. Its one %08X takes the default key, so a literal percent sign
// added here must be doubled.
const char kUsage[] =
    "usage: kavroc [--script-key HEX] [-o OUT] SRC\n"
    "       kavroc [--script-key HEX] --serve [--link SUFFIX]\n"
    "       kavroc [--script-key HEX] --list SRC\n"
    "\n"
    "Compiles the game sources in the folder SRC (every *.kvs script below it and\n"
    "SRC/game.cfg) and writes the compiled engine files to OUT/kvbin/ (OUT defaults\n"
    "to SRC). Nothing is written when any error is found.\n"
    "\n"
    "  --script-key HEX  key that scrambles the compiled scripts (default: the\n"
    "                    game's kavro.cfg script_key, else %08X)\n"
    "  -o OUT            folder that receives kvbin/\n"
    "  --serve           run as the engine's compiler: compile the folder that the\n"
    "                    engine names in its shared control block and hand the files\n"
    "                    over in memory (also accepted: the single argument \"kv\")\n"
    "  --link SUFFIX     with --serve: the engine's block names end in SUFFIX\n"
    "  --list            print the compiled commands instead of writing kvbin/\n"
    "  --help            show this text\n";

// Returns 2 for a wrong command line, so that a caller can tell it from the 1 that main returns
// for failed compiling or writing.
int Usage(const char* problem) {
  std::fprintf(stderr, "kavroc: %s\n", problem);
  std::fprintf(stderr, kUsage, kavro::kDefaultScriptKey);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavro::kavroc;
  CompileOptions options;
  std::string out, src;
  bool serve = false, list = false;
  LinkNames link;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      // Help was asked for, so it goes to stdout with status 0, and the arguments after it are not
      // looked at.
      std::printf(kUsage, kavro::kDefaultScriptKey);
      return 0;
    } else if (a == "--script-key") {
      if (++i >= argc) return Usage("--script-key needs a value");
      char* end = nullptr;
      const char* v = argv[i];
      if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v += 2;
      unsigned long long k = std::strtoull(v, &end, 16);
      // An empty value (also a bare "0x") fails on *v, trailing characters fail on *end, and a
      // number too long for strtoull comes back as its largest value and fails the 32-bit test.
      if (!*v || *end || k > 0xFFFFFFFFull) return Usage("--script-key takes up to 8 hexadecimal digits");
      options.script_key = static_cast<uint32_t>(k);
    } else if (a == "-o") {
      if (++i >= argc) return Usage("-o needs a folder");
      out = argv[i];
    } else if (a == "--list") {
      list = true;
    } else if (a == "--serve") {
      serve = true;
    } else if (a == "--link") {
      // Suffix of both block names: every engine start uses blocks of its own.
      if (++i >= argc) return Usage("--link needs a suffix");
      const std::string suffix = argv[i];
      if (suffix.empty() || suffix.find('/') != std::string::npos || suffix.size() > 64)
        return Usage("--link takes a suffix of 1 to 64 characters without \"/\"");
      link.control += suffix;
      link.result += suffix;
    } else if (!a.empty() && a[0] == '-') {
      return Usage(("unknown option " + a).c_str());
    } else if (src.empty()) {
      src = a;
    } else {
      return Usage("only one source folder");
    }
  }
  // The engine starts its compiler with the single argument "kv".
  if (!serve && src == "kv" && out.empty() && argc == 2 && !std::filesystem::is_directory("kv")) serve = true;
  // From here on the source folder, -o and --list play no part: the link gets just the block names
  // and the options.
  if (serve) return ServeCompilerLink(link, options);
  if (src.empty()) return Usage("no source folder");
  if (out.empty()) out = src;

  CompileResult r = CompileGame(src, options);
  // Printed before the ok test, so that messages appear whatever the outcome.
  for (const Diagnostic& d : r.errors) std::fprintf(stderr, "%s\n", d.Format().c_str());
  if (!r.ok) {
    std::fprintf(stderr, "kavroc: %zu error(s); nothing written\n", r.errors.size());
    return 1;
  }
  if (list) {
    // The files in memory are already scrambled, so the listing needs the key that the result
    // reports, which need not be the one in options.
    std::fputs(ListCompiled(r.files, r.script_key).c_str(), stdout);
    return 0;
  }
  std::string error;
  // The return value decides about success; the text in error is read only when it is not 0.
  if (WriteCompiledGame(src, out, r, &error) != 0) {
    std::fprintf(stderr, "kavroc: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
