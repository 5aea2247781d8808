// Reading a game's sources from disk and writing kvbin/ without ever leaving
// a half-written folder behind.
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "kavroc.h"

namespace kavro::kavroc {

namespace fs = std::filesystem;

namespace {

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
  out.close();
  return !out.fail();
}

std::string UniqueSuffix() {
  std::random_device rd;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", rd());
  return buf;
}

}  // namespace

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
      if (leaf == "kvbin" || (!leaf.empty() && leaf[0] == '.')) it.disable_recursion_pending();
      continue;
    }
    if (p.extension() != kScriptExtension || !it->is_regular_file(ec)) continue;
    SourceFile s;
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
  if (fs::exists(cfg_path, ec) && !ReadWholeFile(cfg_path, &cfg)) {
    fail.errors.push_back({std::string(kGameConfigName), 0, 0, "cannot read the file"});
    return fail;
  }
  return CompileSources(std::move(scripts), cfg, options);
}

int WriteKvbin(const fs::path& out_dir, const std::vector<OutputFile>& files, std::string* error) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) {
    *error = out_dir.string() + ": cannot create the folder: " + ec.message();
    return -1;
  }
  const fs::path final_dir = out_dir / "kvbin";
  const fs::path temp_dir = out_dir / (".kvbin.new." + UniqueSuffix());
  fs::create_directory(temp_dir, ec);
  if (ec) {
    *error = temp_dir.string() + ": " + ec.message();
    return -1;
  }
  for (const OutputFile& f : files) {
    std::string leaf = f.name.substr(f.name.find('\\') + 1);
    if (!WriteWholeFile(temp_dir / leaf, f.data)) {
      *error = (temp_dir / leaf).string() + ": cannot write the file";
      fs::remove_all(temp_dir, ec);
      return -1;
    }
  }
  // Swap the new folder in: the old one is moved aside first and removed last.
  fs::path old_dir;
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
    if (!old_dir.empty()) fs::rename(old_dir, final_dir, ignore);
    fs::remove_all(temp_dir, ignore);
    return -1;
  }
  if (!old_dir.empty()) fs::remove_all(old_dir, ec);
  return 0;
}

}  // namespace kavro::kavroc
