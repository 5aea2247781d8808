/*
 * Implements the commands of the kpf tool on top of the pack reading and writing functions in
 * `files`. RunKpf looks up the command by its first argument, has Parse sort the rest into options
 * and positional arguments, checks them, and then calls the handler. Handlers print results to
 * `out` and most errors to `err`, and return the exit code. List, Extract and Verify first load
 * the pack directory and then walk its records, while Create and Append hand the writing to the
 * library.
 */
#include "kpf_commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/cp932.h"
#include "files/game_files.h"
#include "files/pack_writer.h"

namespace kavro::kpf {

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: kpf COMMAND ...\n"
    "  kpf create [--level N] [--jobs N] [--no-repair] PACK FOLDER\n"
    "  kpf list PACK\n"
    "  kpf extract PACK FOLDER\n"
    "  kpf verify [--repair] PACK\n"
    "  kpf append [--mode N] EXECUTABLE PACK OUTPUT\n"
    "Run 'kpf COMMAND --help' for one command. A pack named update1.kpf .. update9.kpf\n"
    "is an update pack: its entries replace those of the same name in other packs.\n";

// Keyed by command name. RunKpf reads it with at(), which throws on a missing key, so each command
// in its table needs an entry here.
const std::map<std::string, std::string> kHelp = {
    {"create",
     "usage: kpf create [--level N] [--jobs N] [--no-repair] PACK FOLDER\n"
     "Packs every file below FOLDER. Each entry is named by its path relative to\n"
     "FOLDER, converted to CP932, lower case, with \"\\\" separators. Entries are zlib\n"
     "streams (level N, default 9) when that is smaller, else stored; each carries a\n"
     "repair record (1024-byte block CRCs and a parity block) unless --no-repair.\n"
     "--level 0 stores everything. --jobs N compresses on N threads (default: all cores).\n"
     "Name the pack update1.kpf .. update9.kpf to make it an update pack.\n"},
    {"list",
     "usage: kpf list PACK\n"
     "Prints the version and, per entry: type code, storage (stored/zlib), size,\n"
     "stored size and name. PACK may also be an executable with an appended pack.\n"},
    {"extract",
     "usage: kpf extract PACK FOLDER\n"
     "Writes every entry below FOLDER (names converted to UTF-8, \"\\\" to \"/\").\n"
     "Damaged entries are repaired in memory when possible; others are reported and\n"
     "the exit code is 1.\n"},
    {"verify",
     "usage: kpf verify [--repair] PACK\n"
     "Checks every entry's checksum and, for zlib entries, that the stream decodes to\n"
     "its size. With --repair, entries with one damaged 1024-byte block are rebuilt in\n"
     "the pack file. Exit 0 when every entry is intact or was repaired; otherwise 1,\n"
     "after printing the damaged names.\n"},
    {"append",
     "usage: kpf append [--mode N] EXECUTABLE PACK OUTPUT\n"
     "Writes OUTPUT: EXECUTABLE up to its built size (from its ELF headers), the\n"
     "block \"KVER\", offset 16, mode word N (default 0; non-zero selects the\n"
     "screen-saver start), padding, then PACK. The engine finds the pack there.\n"},
};

std::string ShownName(const std::string& cp932) { return Cp932ToUtf8(cp932); }

// The digits-only test comes first because stoul by itself would accept leading blanks and a sign,
// such as "-1". On that failure `v` keeps its old value.
bool ParseUnsigned(const std::string& s, unsigned long& v) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  v = std::stoul(s);
  return true;
}

// Splits options (recognised by the table) from positional arguments.
struct Parsed {
  // Keys include the leading dashes. Flags hold "1", and a repeated option keeps its last value.
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool help = false;
  // Non-empty means the command line is rejected; the text is shown to the user.
  std::string bad;
};

// Starts at index 1 because args[0] is the command name. A valued option takes the next argument
// whatever it looks like, so "--jobs --no-repair" makes "--no-repair" the value. A lone "-" is
// positional.
Parsed Parse(const std::vector<std::string>& args, const std::vector<std::string>& flags,
             const std::vector<std::string>& valued) {
  Parsed p;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      p.help = true;
    } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      p.options[a].assign(1, '1');
    } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
      if (i + 1 >= args.size()) p.bad.append(a).append(" needs a value");
      else p.options[a] = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      p.bad.append("unknown option ").append(a);
    } else {
      p.positional.push_back(a);
    }
  }
  return p;
}

// Collects the regular files below the folder, names them by relative path in CP932, and passes
// the sorted list to WritePack. Options that were not given keep the defaults of PackWriteOptions.
int Create(const Parsed& p, std::ostream& out, std::ostream& err) {
  const std::string& pack = p.positional[0];
  fs::path folder = p.positional[1];
  files::PackWriteOptions options;
  unsigned long v = 0;
  if (p.options.count("--level")) {
    if (!ParseUnsigned(p.options.at("--level"), v) || v > 9) {
      err << "kpf: --level takes 0 to 9\n";
      return kExitError;
    }
    options.level = static_cast<int>(v);
  }
  if (p.options.count("--jobs")) {
    if (!ParseUnsigned(p.options.at("--jobs"), v) || v == 0 || v > 1024) {
      err << "kpf: --jobs takes 1 to 1024\n";
      return kExitError;
    }
    options.threads = static_cast<unsigned>(v);
  }
  options.repair = !p.options.count("--no-repair");
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    err << "kpf: " << folder.string() << " is not a folder\n";
    return kExitError;
  }
  if (fs::path(pack).has_parent_path()) fs::create_directories(fs::path(pack).parent_path(), ec);
  // Both sides are canonicalised so that a pack placed inside the folder is recognised however its
  // path was spelled, as in "kpf create data/out.kpf data". The weak form also works when the pack
  // does not exist yet.
  fs::path pack_abs = fs::weakly_canonical(pack, ec);
  std::vector<files::PackInput> inputs;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (fs::weakly_canonical(it->path(), ec) == pack_abs) continue;  // the pack being written
    std::string rel = fs::relative(it->path(), folder).generic_string();
    bool ok = true;
    // One name that cannot be converted ends the command before WritePack is called, so no pack is
    // written.
    std::string name = Utf8ToCp932(rel, &ok);
    if (!ok) {
      err << "kpf: " << rel << ": name cannot be written in CP932\n";
      return kExitError;
    }
    // File contents are not loaded here; the entry carries the path on disk instead.
    inputs.push_back({name, {}, it->path().string()});
  }
  if (ec) {
    err << "kpf: cannot list " << folder.string() << ": " << ec.message() << "\n";
    return kExitError;
  }
  // Directory iteration has no specified order. Sorting by the normalised name makes the order
  // independent of the file system and of letter spelling that normalisation removes.
  std::sort(inputs.begin(), inputs.end(), [](const files::PackInput& a, const files::PackInput& b) {
    return files::NormaliseGameFileName(a.name) < files::NormaliseGameFileName(b.name);
  });
  // Taken now because `inputs` is moved into WritePack below.
  size_t count = inputs.size();
  std::string error;
  if (!files::WritePack(pack, std::move(inputs), options, &error)) {
    err << "kpf: " << error << "\n";
    // Deletes whatever is at the pack path after a failed write, so a partial pack is not left
    // looking like a finished one.
    std::remove(pack.c_str());
    return kExitError;
  }
  out << "packed " << count << " files into " << pack << "\n";
  return kExitOk;
}

bool OpenDirectory(const std::string& pack, files::PackDirectory& dir, std::ostream& err) {
  std::string error;
  if (files::ReadPackDirectory(pack, dir, &error)) return true;
  err << "kpf: " << error << "\n";
  return false;
}

int List(const Parsed& p, std::ostream& out, std::ostream& err) {
  files::PackDirectory dir;
  if (!OpenDirectory(p.positional[0], dir, err)) return kExitError;
  out << "version " << dir.version << ", " << dir.records.size() << " entries";
  if (dir.appended) out << ", appended at " << dir.base << ", mode " << dir.mode_word;
  // Zero means the file name is not that of an update pack, and the note is left out.
  if (int n = files::UpdatePackNumber(p.positional[0])) out << ", update pack " << n;
  out << "\n";
  for (const auto& r : dir.records) {
    // Holds just the fixed columns; the name is streamed separately because its length is not
    // bounded. Entries that are not zlib repeat their size in the stored column.
    char line[64];
    std::snprintf(line, sizeof line, "%2u %-6s %10u %10u  ", r.type, r.storage == files::kZlib ? "zlib" : "stored",
                  r.size, r.storage == files::kZlib ? r.stored_size : r.size);
    out << line << ShownName(r.name) << "\n";
  }
  return kExitOk;
}

// A name that would land outside the target folder is refused.
bool SafeRelative(const fs::path& rel) {
  // Components are compared whole, so "a..b" passes, while "a/../b" is refused even though it
  // would stay inside. The caller must already have turned "\" into "/", or "..\x" would be seen
  // as a single component on Linux.
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part == ".." || part == ".") return false;
  return true;
}

// A refused name or an unreadable entry is reported and skipped, and the remaining entries are
// still extracted. A failed write to disk ends the command at once.
int Extract(const Parsed& p, std::ostream& out, std::ostream& err) {
  const std::string& pack = p.positional[0];
  fs::path folder = p.positional[1];
  files::PackDirectory dir;
  if (!OpenDirectory(pack, dir, err)) return kExitError;
  int rc = kExitOk;
  size_t written = 0;
  for (const auto& r : dir.records) {
    std::string utf8 = Cp932ToUtf8(r.name);
    // Must come after the conversion to UTF-8. In CP932 the second byte of a character can be
    // 0x5C, the same value as "\", whereas UTF-8 uses bytes from 0x80 up for multi-byte
    // characters.
    std::replace(utf8.begin(), utf8.end(), '\\', '/');
    fs::path rel(utf8);
    if (!SafeRelative(rel)) {
      err << "kpf: " << utf8 << ": refusing a name outside the folder\n";
      rc = kExitDamaged;
      continue;
    }
    Bytes data;
    int outcome = 0;
    std::string error;
    if (!files::ReadPackEntry(pack, dir, r, data, &outcome, &error)) {
      err << "kpf: " << utf8 << ": " << error << "\n";
      rc = kExitDamaged;
      continue;
    }
    fs::path target = folder / rel;
    std::error_code ec;
    // The error code is not checked here: if the folder could not be made, opening the file fails
    // and the write test below reports it.
    fs::create_directories(target.parent_path(), ec);
    std::ofstream o(target, std::ios::binary | std::ios::trunc);
    if (!o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
      err << "kpf: cannot write " << target.string() << "\n";
      return kExitError;
    }
    ++written;
  }
  out << "extracted " << written << " files\n";
  return rc;
}

// Reads each entry and sorts it by result: unreadable, intact, or damaged but rebuilt in memory.
// With --repair, rebuilt bytes are written back over the entry in place; without it they count as
// remaining damage.
int Verify(const Parsed& p, std::ostream& out, std::ostream& err) {
  const std::string& pack = p.positional[0];
  bool repair = p.options.count("--repair") != 0;
  files::PackDirectory dir;
  if (!OpenDirectory(pack, dir, err)) return kExitError;
  int rc = kExitOk;
  size_t repaired = 0;
  for (const auto& r : dir.records) {
    std::string shown = ShownName(r.name);
    Bytes data, stored;
    int outcome = 0;
    std::string error;
    bool ok = files::ReadPackEntry(pack, dir, r, data, &outcome, &error, &stored);
    if (!ok) {
      out << "damaged: " << shown << " (" << error << ")\n";
      rc = kExitDamaged;
      continue;
    }
    // A successful read with outcome 0 needed no repair; any other outcome means `stored` holds
    // rebuilt bytes that differ from the pack.
    if (outcome == 0) continue;
    if (!repair) {
      out << "damaged, repairable with --repair: " << shown << "\n";
      rc = kExitDamaged;
      continue;
    }
    // "r+b" opens for update without truncating, so the rest of the pack is kept. Offsets in the
    // records count from the start of the pack, which is not the start of the file when it is
    // appended to an executable: base 4096 and offset 100 give position 4196.
    std::FILE* f = std::fopen(pack.c_str(), "r+b");
    bool written = f && std::fseek(f, static_cast<long>(dir.base + r.data_offset), SEEK_SET) == 0 &&
                   std::fwrite(stored.data(), 1, stored.size(), f) == stored.size();
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // too, since buffered data may reach the disk only then.
    if (f) written = std::fclose(f) == 0 && written;
    if (!written) {
      err << "kpf: cannot write the repair of " << shown << " into " << pack << "\n";
      return kExitError;
    }
    out << "repaired: " << shown << "\n";
    ++repaired;
  }
  // Successful repairs leave `rc` untouched, so a pack with two repaired entries and no others
  // damaged is reported as intact, with exit code 0.
  out << dir.records.size() << " entries checked, " << repaired << " repaired"
      << (rc == kExitOk ? ", pack is intact\n" : ", damage remains\n");
  return rc;
}

int Append(const Parsed& p, std::ostream& out, std::ostream& err) {
  unsigned long mode = 0;
  // Without --mode the parse is skipped and the mode word stays 0.
  if (p.options.count("--mode") && !ParseUnsigned(p.options.at("--mode"), mode)) {
    err << "kpf: --mode takes a number\n";
    return kExitError;
  }
  std::string error;
  if (!files::AppendPackToExecutable(p.positional[0], p.positional[1], p.positional[2], static_cast<uint32_t>(mode),
                                     &error)) {
    err << "kpf: " << error << "\n";
    return kExitError;
  }
  out << "wrote " << p.positional[2] << "\n";
  return kExitOk;
}

}  // namespace

// With no arguments the usage text is an error and goes to `err` with code 2; when asked for, it
// goes to `out` with code 0.
int RunKpf(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? kExitError : kExitOk;
  }
  struct Command {
    const char* name;
    // Exact number of positional arguments, not a minimum.
    size_t positional;
    std::vector<std::string> flags, valued;
    int (*run)(const Parsed&, std::ostream&, std::ostream&);
  };
  const Command kCommands[] = {
      {"create", 2, {"--no-repair"}, {"--level", "--jobs"}, Create},
      {"list", 1, {}, {}, List},
      {"extract", 2, {}, {}, Extract},
      {"verify", 1, {"--repair"}, {}, Verify},
      {"append", 3, {}, {"--mode"}, Append},
  };
  for (const Command& c : kCommands) {
    if (args[0] != c.name) continue;
    Parsed p = Parse(args, c.flags, c.valued);
    // Tested before the argument errors, so "kpf create --bogus --help" still prints the help.
    if (p.help) {
      out << kHelp.at(c.name);
      return kExitOk;
    }
    // Handlers index `positional` without checking its size, so they rely on this exact count.
    if (!p.bad.empty() || p.positional.size() != c.positional) {
      err << "kpf " << c.name << ": " << (p.bad.empty() ? "wrong number of arguments" : p.bad) << "\n"
          << kHelp.at(c.name);
      return kExitError;
    }
    return c.run(p, out, err);
  }
  err << "kpf: unknown command " << args[0] << "\n" << kUsage;
  return kExitError;
}

}  // namespace kavro::kpf
