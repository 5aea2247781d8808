/*
 * Appends CP932 text as UTF-8 lines to a log file, with the engine lock held around the shared
 * state. That state keeps the folder, the open descriptor, the first-call mark and the byte count
 * of the run. Formatted lines pass through WriteDebugLogText, which puts the dated header before
 * the first line and a warning after each line once the limit is reached. SetDebugLogFolder
 * belongs before the first write, as it restarts the mark and the count.
 */
#include "devtools/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"

namespace kavro::devtools {

namespace {

struct LogState {
  std::string folder = ".";
  bool first_call = true;
  uint64_t bytes = 0;
  // nullptr means the real clock.
  int64_t (*clock)() = nullptr;
  // The descriptor is kept open between lines; it is reopened when the path
  // no longer names the file it holds (the user moved or deleted the log).
  int fd = -1;
  std::string fd_path;
  // Device and inode identify the open file itself, whatever its path names by now.
  dev_t dev = 0;
  ino_t ino = 0;
};

LogState& Log() {
  static LogState s;
  return s;
}

int64_t RealClock() { return static_cast<int64_t>(std::time(nullptr)); }

void CloseFd(LogState& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.fd_path.clear();
}

// An open descriptor for appending to path, or -1.
int OpenFor(LogState& s, const std::string& path) {
  struct stat st {};
  // Checked for each line: after a move or delete, stat fails or finds another inode, and the file
  // is opened anew. Another log name also switches the descriptor.
  if (s.fd >= 0 && s.fd_path == path && stat(path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino)
    return s.fd;
  CloseFd(s);
  // O_APPEND puts each write at the current end of the file, even if another program changed its
  // length. O_CLOEXEC keeps the descriptor out of started programs.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (fstat(fd, &st) == 0) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
  }
  s.fd = fd;
  s.fd_path = path;
  return fd;
}

// Appends text + "\n" whole; returns the bytes written or 0.
int64_t AppendLine(LogState& s, const std::string& path, const std::string& utf8) {
  int fd = OpenFor(s, path);
  if (fd < 0) return 0;
  std::string line = utf8;
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A line cut short by a failed write still counts with the bytes that got out.
  s.bytes += done;
  return static_cast<int64_t>(done);
}

// The text is already UTF-8 and goes to AppendLine unconverted. tm_year counts from 1900 and
// tm_mon from 0: 124 and 0 print as "24/01".
std::string Header(int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "//----------------------------------------------------------------------------\n"
                "//\xE2\x96\xA0%02d/%02d/%02d time=%02d:%02d:%02d\n"
                "//----------------------------------------------------------------------------",
                lt.tm_year % 100, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

// An empty folder gives the bare name, which is relative to the current directory.
std::string JoinPath(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

void SetDebugLogFolder(const std::string& native_folder) {
  std::lock_guard lock(EngineLock());
  LogState& s = Log();
  CloseFd(s);
  s.folder = native_folder;
  s.first_call = true;
  s.bytes = 0;
}

std::string DebugLogPath(const char* name) {
  std::lock_guard lock(EngineLock());
  return JoinPath(Log().folder, name);
}

int64_t WriteDebugLogText(const char* name, bool delete_first, const std::string& cp932) {
  std::lock_guard lock(EngineLock());
  LogState& s = Log();
  const std::string path = JoinPath(s.folder, name);
  int64_t written = 0;
  // The mark is shared by all log names: only the file of the run's first call can be deleted and
  // gets the header. It is cleared even if that file cannot be opened.
  if (s.first_call) {
    s.first_call = false;
    if (delete_first) {
      CloseFd(s);
      unlink(path.c_str());
    }
    written += AppendLine(s, path, Header(s.clock ? s.clock() : RealClock()));
  }
  written += AppendLine(s, path, Cp932ToUtf8(cp932));
  // Counts what this run wrote, header included, not the size of the file: a 20 MB log kept from
  // earlier runs does not trigger the warning by itself.
  if (s.bytes >= kDebugLogLimit) {
    // "log が 10MB を超えました。..." naming the file, as a line and a box.
    std::string warning =
        "log \x82\xAA 10MB \x82\xF0\x92\xB4\x82\xA6\x82\xDC\x82\xB5\x82\xBD\x81\x42\n\n"
        "\x82\xB1\x82\xCC\x82\xDC\x82\xDC\x91\xB1\x82\xAF\x82\xC4\x82\xA2\x82\xAD\x82\xC6\x93\xAE\x8D\xEC\x82\xAA"
        "\x92\x78\x82\xAD\x82\xC8\x82\xC1\x82\xC4\x82\xA2\x82\xAD\x89\xC2\x94\x5C\x90\xAB\x82\xAA\x82\xA0\x82\xE8"
        "\x82\xDC\x82\xB7\x81\x42\n\n\t\t\t\t\t\t\t\t\t";
    warning += name;
    warning +=
        " \x82\xF0\x8D\xED\x8F\x9C\x82\xB5\x82\xC4\x82\xA2\x82\xBD\x82\xBE\x82\xAD\x82\xA9\x81\x41\n"
        "\x95\xCA\x82\xCC\x8F\xEA\x8F\x8A\x82\xC9\x91\xD2\x94\xF0\x82\xB3\x82\xB9\x82\xC4\x82\xAD\x82\xBE\x82\xB3"
        "\x82\xA2\x81\x42";
    written += AppendLine(s, path, Cp932ToUtf8(warning));
    // The box gets the CP932 text, the file its UTF-8 form. Passing it through "%s" keeps a
    // percent sign in the name from being read as a format.
    ShowMessageBox("", "%s", warning.c_str());
  }
  return written;
}

int64_t WriteDebugLog(const char* name, bool delete_first, const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return 0;
  // vsnprintf returns the length the whole text needs, so a result of 5000 is cut to the 4095
  // bytes that the buffer holds.
  return WriteDebugLogText(name, delete_first, std::string(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1));
}

void DeleteDebugLog() {
  std::lock_guard lock(EngineLock());
  LogState& s = Log();
  CloseFd(s);
  // Only the default name is unlinked, while the kept descriptor was closed whichever file it
  // held.
  unlink(JoinPath(s.folder, kDebugLogName).c_str());
}

void SetDebugLogClock(int64_t (*now)()) {
  std::lock_guard lock(EngineLock());
  Log().clock = now;
}

// A count just under kDebugLogLimit brings the warning with the next line, without 10 MB being
// written.
void SetDebugLogByteCount(uint64_t bytes) {
  std::lock_guard lock(EngineLock());
  Log().bytes = bytes;
}

uint64_t DebugLogByteCount() {
  std::lock_guard lock(EngineLock());
  return Log().bytes;
}

// Not final: a later write opens the file again.
void CloseDebugLog() {
  std::lock_guard lock(EngineLock());
  CloseFd(Log());
}

}  // namespace kavro::devtools
