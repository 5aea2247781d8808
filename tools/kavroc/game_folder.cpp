// Reading a game's sources from disk and writing kvbin/ without ever leaving
// a half-written folder behind.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "kavroc.h"

namespace kavro::kavroc {

namespace fs = std::filesystem;

namespace {

// Tests the input stream and not `ss`, which sets its fail bit when nothing is copied; an empty
// file therefore reads as success.
bool ReadWholeFile(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

bool WriteWholeFile(const fs::path& p, const Bytes& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes what is still buffered, so a full disk may show up only here; the result is
  // tested afterwards for that reason.
  out.close();
  return !out.fail();
}

// Eight random hex digits keep temporary names of separate runs, or leftovers of an earlier one,
// from meeting.
std::string UniqueSuffix() {
  std::random_device rd;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", rd());
  return buf;
}

// The "script_key" line of kavro.cfg ("name = value" lines, '#' comments),
// hexadecimal with an optional 0x. Other names belong to the engine.
bool ReadScriptKeySetting(const std::string& text, std::optional<uint32_t>* key, std::string* problem, int* line_no) {
  std::istringstream in(text);
  std::string line;
  *line_no = 0;
  while (std::getline(in, line)) {
    ++*line_no;
    // The text was read in binary mode, so CRLF files still carry the '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    // The blank test must come first: it keeps the '#' test from indexing with npos.
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#' ||
        eq == std::string::npos)
      continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      // For a blank string the line above has already emptied it, and npos + 1 wraps to 0, so this
      // erase does nothing.
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    if (trim(line.substr(0, eq)) != "script_key") continue;
    std::string v = trim(line.substr(eq + 1));
    // Dropped before the length test, so the limit counts digits only: "0x0000001F" passes as
    // eight digits and gives 31.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v = v.substr(2);
    char* end = nullptr;
    const unsigned long long k = std::strtoull(v.c_str(), &end, 16);
    if (v.empty() || v.size() > 8 || *end) {
      *problem = "script_key takes up to 8 hexadecimal digits";
      return false;
    }
    *key = static_cast<uint32_t>(k);
  }
  // Also true when no line names the key; `key` then stays unset and the caller decides what that
  // means. If several lines name it, the last one wins.
  return true;
}

}  // namespace

// Gathers the scripts, game.cfg and the key, then hands them to CompileSources. Problems met
// before that return through `fail`, whose `ok` stays false.
CompileResult CompileGame(const fs::path& source_dir, const CompileOptions& options) {
  CompileResult fail;
  std::error_code ec;
  if (!fs::is_directory(source_dir, ec)) {
    fail.errors.push_back({source_dir.string(), 0, 0, "not a folder"});
    return fail;
  }
  std::vector<SourceFile> scripts;
  fs::recursive_directory_iterator it(source_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string leaf = p.filename().string();
    if (it->is_directory(ec)) {
      // Has to be called before the iterator advances, or the walk would enter the folder. It also
      // keeps out temporary folders of WriteKvbin, whose names start with a dot.
      if (leaf == "kvbin" || (!leaf.empty() && leaf[0] == '.')) it.disable_recursion_pending();
      continue;
    }
    // The extension is compared exactly, so "A.KVS" is not picked up.
    if (p.extension() != kScriptExtension || !it->is_regular_file(ec)) continue;
    SourceFile s;
    // The generic form uses '/' on each platform, as script names require. The order of the walk
    // does not matter, since script numbers follow the sorted names.
    s.name = fs::relative(p, source_dir, ec).generic_string();
    if (!ReadWholeFile(p, &s.text)) {
      fail.errors.push_back({s.name, 0, 0, "cannot read the file"});
      return fail;
    }
    scripts.push_back(std::move(s));
  }
  if (ec) {
    fail.errors.push_back({source_dir.string(), 0, 0, "cannot list the folder: " + ec.message()});
    return fail;
  }
  std::string cfg;
  const fs::path cfg_path = source_dir / std::string(kGameConfigName);
  // A missing game.cfg is no error: `cfg` stays empty, which means defaults.
  if (fs::exists(cfg_path, ec) && !ReadWholeFile(cfg_path, &cfg)) {
    fail.errors.push_back({std::string(kGameConfigName), 0, 0, "cannot read the file"});
    return fail;
  }
  // A copy, so that `options` still tells below whether the caller gave a key or kavro.cfg did.
  CompileOptions opts = options;
  if (!opts.script_key) {
    const fs::path key_path = source_dir / std::string(kKeyConfigName);
    std::string text;
    if (fs::exists(key_path, ec) && ReadWholeFile(key_path, &text)) {
      std::string problem;
      int line = 0;
      if (!ReadScriptKeySetting(text, &opts.script_key, &problem, &line)) {
        fail.errors.push_back({std::string(kKeyConfigName), line, 1, problem});
        return fail;
      }
    }
  }
  std::string key_text;
  // The file's text is kept only when the key came from it; WriteCompiledGame takes a non-empty
  // key_config as the sign that a copy may be needed.
  if (!options.script_key && opts.script_key) ReadWholeFile(source_dir / std::string(kKeyConfigName), &key_text);
  CompileResult r = CompileSources(std::move(scripts), cfg, opts);
  if (r.ok) r.key_config = std::move(key_text);
  return r;
}

int WriteKvbin(const fs::path& out_dir, const std::vector<OutputFile>& files, std::string* error) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) {
    *error = out_dir.string() + ": cannot create the folder: " + ec.message();
    return -1;
  }
  const fs::path final_dir = out_dir / "kvbin";
  // Placed beside the final folder, so the swap is a rename within one directory and not a copy
  // between file systems.
  const fs::path temp_dir = out_dir / (".kvbin.new." + UniqueSuffix());
  fs::create_directory(temp_dir, ec);
  if (ec) {
    *error = temp_dir.string() + ": " + ec.message();
    return -1;
  }
  for (const OutputFile& f : files) {
    // "kvbin\kvl.kbn" gives "kvl.kbn". A name without a backslash is kept whole, since npos + 1 is
    // 0.
    std::string leaf = f.name.substr(f.name.find('\\') + 1);
    if (!WriteWholeFile(temp_dir / leaf, f.data)) {
      *error = (temp_dir / leaf).string() + ": cannot write the file";
      fs::remove_all(temp_dir, ec);
      return -1;
    }
  }
  // Swap the new folder in: the old one is moved aside first and removed last.
  fs::path old_dir;
  // A folder that still holds files cannot be replaced by a rename, so the old one has to move
  // away first.
  if (fs::exists(final_dir, ec)) {
    old_dir = out_dir / (".kvbin.old." + UniqueSuffix());
    fs::rename(final_dir, old_dir, ec);
    if (ec) {
      *error = final_dir.string() + ": cannot replace: " + ec.message();
      fs::remove_all(temp_dir, ec);
      return -1;
    }
  }
  fs::rename(temp_dir, final_dir, ec);
  if (ec) {
    *error = final_dir.string() + ": " + ec.message();
    std::error_code ignore;
    // Puts the previous kvbin back when the new one could not take its place. `old_dir` is empty
    // when there was none.
    if (!old_dir.empty()) fs::rename(old_dir, final_dir, ignore);
    fs::remove_all(temp_dir, ignore);
    return -1;
  }
  // The new kvbin is already in place, so failing to delete the old folder does not fail the call.
  if (!old_dir.empty()) fs::remove_all(old_dir, ec);
  return 0;
}

int WriteCompiledGame(const fs::path& source_dir, const fs::path& out_dir, const CompileResult& result,
                      std::string* error) {
  std::error_code ec;
  // equivalent() reports an error for a path that does not exist, hence the exists() test before
  // it. An output folder yet to be created counts as a different one.
  const bool copy_key = !result.key_config.empty() && !(fs::exists(out_dir, ec) && fs::equivalent(source_dir, out_dir, ec));
  const fs::path key_path = out_dir / std::string(kKeyConfigName);
  bool key_present = false;
  // Checked before anything is written, so that a conflicting key leaves the old kvbin as it was.
  if (copy_key && fs::exists(key_path, ec)) {
    std::string text, problem;
    std::optional<uint32_t> key;
    int line = 0;
    // An existing file that names no key is refused just like one with another key. `!key` must
    // stay ahead of `*key`, which needs a value.
    if (!ReadWholeFile(key_path, &text) || !ReadScriptKeySetting(text, &key, &problem, &line) || !key ||
        *key != result.script_key) {
      *error = key_path.string() + " does not name the script key of " +
               (source_dir / std::string(kKeyConfigName)).string() + ", which the scripts use; nothing written";
      return -1;
    }
    key_present = true;  // the same key: the engine reads what the scripts need
  }
  if (WriteKvbin(out_dir, result.files, error) != 0) return -1;
  if (!copy_key || key_present) return 0;
  // Written under a temporary name in the same folder, so kavro.cfg appears there complete or not
  // at all.
  const fs::path temp = out_dir / (".kavro.cfg.new." + UniqueSuffix());
  const Bytes bytes(result.key_config.begin(), result.key_config.end());
  if (!WriteWholeFile(temp, bytes)) {
    *error = temp.string() + ": cannot write the file";
    fs::remove(temp, ec);
    return -1;
  }
  // Reached only when the check above found no kavro.cfg in the output folder; an existing one has
  // led to a return by now.
  fs::rename(temp, key_path, ec);
  if (ec) {
    *error = key_path.string() + ": " + ec.message();
    std::error_code ignore;
    fs::remove(temp, ignore);
    return -1;
  }
  return 0;
}

}  // namespace kavro::kavroc
