// Crash-safe replacement of a file: a temporary beside it, written whole,
// synced, renamed over the old name, and the folder synced, so a kill or a
// full disk at any instant leaves either the old file or the new one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"

namespace kavro::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTempMark = ".kvtmp";

// True when the seam makes this call fail (errno set).
bool SeamFails() {
  FileCommitSeam& s = CommitSeam();
  ++s.calls;
  if (s.fail_at > 0 && s.calls == s.fail_at) {
    errno = s.fail_errno;
    return true;
  }
  return false;
}

int SeamOpen(const char* path, int flags) {
  if (SeamFails()) return -1;
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int SeamMkstemp(char* tmpl) {
  if (SeamFails()) return -1;
  return ::mkostemp(tmpl, O_CLOEXEC);
}

int SeamSync(int fd) {
  if (SeamFails()) return -1;
  return ::fsync(fd);
}

int SeamRename(const char* from, const char* to) {
  if (SeamFails()) return -1;
  return ::rename(from, to);
}

// Writes all n bytes (one seam call per piece).
int WriteAll(int fd, const uint8_t* p, uint64_t n) {
  if (SeamFails()) return -1;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return 0;
}

// Copies n bytes of `from` at offset into fd's current end (one seam call):
// copy_file_range where the file system offers it, else read and write.
int CopyRange(int from, uint64_t offset, uint64_t n, int fd) {
  if (SeamFails()) return -1;
  off_t in = static_cast<off_t>(offset);
  uint64_t left = n;
  while (left > 0) {
    ssize_t c = ::copy_file_range(from, &in, fd, nullptr, left, 0);
    if (c < 0 && errno == EINTR) continue;
    if (c <= 0) break;
    left -= static_cast<uint64_t>(c);
  }
  if (left == 0) return 0;
  static thread_local uint8_t buffer[1 << 16];
  while (left > 0) {
    size_t want = left > sizeof buffer ? sizeof buffer : static_cast<size_t>(left);
    ssize_t r = ::pread(from, buffer, want, in);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;  // the old file is shorter than its pieces
      return -1;
    }
    uint64_t done = 0;
    while (done < static_cast<uint64_t>(r)) {
      ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(r) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        return -1;
      }
      done += static_cast<uint64_t>(w);
    }
    in += r;
    left -= static_cast<uint64_t>(r);
  }
  return 0;
}

// Removes name + ".kvtmp??????" files a killed run left in the folder.
void RemoveStaleTemporaries(const std::string& folder, const std::string& name) {
  const std::string prefix = name + kTempMark;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const size_t len = std::strlen(e->d_name);
    if (len == prefix.size() + 6 && std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
      ::unlink((folder + e->d_name).c_str());
  }
  ::closedir(d);
}

}  // namespace

FileCommitSeam& CommitSeam() {
  static FileCommitSeam seam;
  return seam;
}

std::string SystemErrorText(int error) { return std::strerror(error); }

int CommitFile(const std::string& folder_in, const std::string& name, const std::vector<CommitPiece>& pieces,
               int* error) {
  std::string folder = folder_in;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string path = folder + name;
  auto fail = [&](int fd, int old_fd, const std::string& temp) {
    int e = errno != 0 ? errno : EIO;
    if (fd >= 0) ::close(fd);
    if (old_fd >= 0) ::close(old_fd);
    if (!temp.empty()) ::unlink(temp.c_str());
    if (error) *error = e;
    return -1;
  };
  std::error_code ec;
  fs::create_directories(folder.empty() ? "." : folder, ec);
  if (ec) {
    errno = ec.value();
    return fail(-1, -1, "");
  }
  RemoveStaleTemporaries(folder.empty() ? "./" : folder, name);

  bool need_old = false;
  for (const CommitPiece& p : pieces)
    if (!p.data && p.size > 0) need_old = true;
  int old_fd = -1;
  if (need_old) {
    old_fd = SeamOpen(path.c_str(), O_RDONLY);
    if (old_fd < 0) return fail(-1, -1, "");
  }
  std::string temp = path + kTempMark + "XXXXXX";
  int fd = SeamMkstemp(temp.data());
  if (fd < 0) return fail(-1, old_fd, "");
  // mkstemp makes the file 0600; a save file gets the usual rights.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  for (const CommitPiece& p : pieces) {
    if (p.size == 0) continue;
    int rc = p.data ? WriteAll(fd, p.data, p.size) : CopyRange(old_fd, p.offset, p.size, fd);
    if (rc != 0) return fail(fd, old_fd, temp);
  }
  if (SeamSync(fd) != 0) return fail(fd, old_fd, temp);
  if (::close(fd) != 0) return fail(-1, old_fd, temp);
  fd = -1;
  if (old_fd >= 0) ::close(old_fd);
  old_fd = -1;
  if (SeamRename(temp.c_str(), path.c_str()) != 0) return fail(-1, -1, temp);
  int dir = SeamOpen(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return fail(-1, -1, "") - 1;
  if (SeamSync(dir) != 0) return fail(dir, -1, "") - 1;
  ::close(dir);
  return 0;
}

}  // namespace kavro::platform
