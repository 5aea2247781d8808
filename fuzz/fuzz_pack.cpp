// Fuzzes pack mounting and entry loading: the input is written as the only
// pack of a game folder, mounted, and every entry it names is read through
// the engine's lookup (inflate, checksum, block repair) and through the
// pack tool's directory reader.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/report.h"
#include "files/game_files.h"
#include "files/pack_writer.h"

namespace {

void QuietReport(int32_t, uint8_t, bool, va_list) {}

// Created once and never destroyed, so the exit handler can still remove it.
const std::filesystem::path& GameFolder() {
  static const std::filesystem::path* folder = [] {
    auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("kavro-fuzz-pack-" + std::to_string(std::random_device{}())));
    std::filesystem::create_directories(*p);
    return p;
  }();
  return *folder;
}

void RemoveGameFolder() {
  std::error_code ec;
  std::filesystem::remove_all(GameFolder(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    kavro::SetReportHandlers({QuietReport, nullptr});
    GameFolder();
    std::atexit(RemoveGameFolder);
    return true;
  }();
  (void)ready;
  std::filesystem::path pack = GameFolder() / "data.kpf";
  {
    std::ofstream f(pack, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kavro::files::PackDirectory dir;
  std::string error;
  bool listed = kavro::files::ReadPackDirectory(pack.string(), dir, &error);

  kavro::files::StartGameFiles(GameFolder().string());
  if (kavro::files::MountPacks() == 0 && listed) {
    size_t n = 0;
    for (const auto& r : dir.records) {
      if (++n > 32) break;
      uint8_t* bytes = nullptr;
      int32_t len = 0;
      if (kavro::files::ReadGameFile(r.name, &bytes, &len) == 0) std::free(bytes);
      kavro::Bytes out;
      int outcome = 0;
      kavro::files::ReadPackEntry(pack.string(), dir, r, out, &outcome, &error);
    }
  }
  kavro::files::StopGameFiles();
  return 0;
}
