// Backend selection and the services every backend shares (POSIX).
#include "platform/platform.h"

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "common/hash.h"
#include "platform/platform_internal.h"

// Holds the active backend and offers the services around it: folders, locks between processes,
// shared memory, starting programs, a small key/value store and file output. The parts build on
// each other: the store finds its file through SpecialFolder, locks use shared blocks to pass on
// requests to come to the front, and desktop lookups read the output of helper programs run by
// RunProcess. Folder overrides, locks and the store each have their own mutex. Files that replace
// others are written under a temporary name and then renamed.
extern char** environ;

namespace kavro::platform {

namespace fs = std::filesystem;

// ---- backend selection ----

namespace {

// Active until Install is called and again after Install(nullptr), so Get() always has an object
// to return.
Platform g_null_backend;
std::atomic<Platform*> g_active{&g_null_backend};

}  // namespace

Platform& Get() { return *g_active.load(); }

// Only the pointer is kept: the backend must outlive its use, and its owner has to install another
// one before destroying it.
void Install(Platform* backend) { g_active.store(backend ? backend : &g_null_backend); }

// ---- sound output switches ----

namespace {
std::atomic<bool> g_audio_none{false};
// Handed out by reference and without a lock, so it has to be set before other threads read it.
std::string g_audio_dump;
}  // namespace

void SetAudioOptions(bool none, const std::string& dump_path) {
  g_audio_none = none;
  g_audio_dump = dump_path;
}
bool AudioDisabled() { return g_audio_none.load(); }
const std::string& AudioDumpPath() { return g_audio_dump; }

// ---- folders ----

namespace {

std::mutex g_folder_mutex;
std::map<Folder, std::string> g_folder_override;

std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// Only an absolute path is accepted; an unset, empty or relative value gives the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v == '/') ? std::string(v) : fallback;
}

std::string Home() {
  const char* h = std::getenv("HOME");
  return (h && *h) ? std::string(h) : std::string("/tmp");
}

// xdg-user-dir knows the localised documents folder; ~/Documents otherwise.
// Asked once per process: the folder does not move during a run.
std::string DocumentsFolder() {
  static const std::string folder = [] {
    std::string out;
    if (RunProcess({"xdg-user-dir", "DOCUMENTS"}, &out) == 0) {
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      // xdg-user-dir can answer with the home folder itself when no documents folder is
      // configured; that answer is passed over for ~/Documents.
      if (!out.empty() && out[0] == '/' && out != Home()) return out;
    }
    return Home() + "/Documents";
  }();
  return folder;
}

// One temporary folder per process stands in for the user's folders in the
// headless backend, so tests never touch the real home.
// It is removed when the process that made it ends.
pid_t g_headless_root_owner = 0;
std::string* g_headless_root = nullptr;

void RemoveHeadlessRoot() {
  // A forked child inherits the exit handler; without the pid check its exit would delete the
  // folder its parent still uses.
  if (g_headless_root && getpid() == g_headless_root_owner) {
    std::error_code ec;
    fs::remove_all(*g_headless_root, ec);
  }
}

std::string HeadlessRoot() {
  static std::string root = [] {
    std::string tmpl = WithSlash(EnvOr("TMPDIR", "/tmp")) + "kavro-headless-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // This shared fallback leaves g_headless_root null, so it is not removed at exit.
    if (!mkdtemp(buf.data())) return std::string("/tmp/kavro-headless");
    // The copy is deliberately not freed. The handler is registered before the static root is
    // complete, so it runs after root has been destroyed and needs a string that is still alive.
    g_headless_root = new std::string(buf.data());
    g_headless_root_owner = getpid();
    std::atexit(RemoveHeadlessRoot);
    return *g_headless_root;
  }();
  return root;
}

}  // namespace

// An override wins over everything, then the temporary folder, then the headless root, then the
// user's folders. The result ends in a slash in each case, so callers can append a name directly.
// Only the headless branch creates the folder.
std::string SpecialFolder(Folder which) {
  {
    // Held for the lookup only, as finding the documents folder may have to run a program.
    std::lock_guard lock(g_folder_mutex);
    auto it = g_folder_override.find(which);
    if (it != g_folder_override.end()) return WithSlash(it->second);
  }
  if (which == Folder::kTemp) return WithSlash(EnvOr("TMPDIR", "/tmp"));
  if (std::strcmp(Get().Name(), "headless") == 0) {
    const char* sub = which == Folder::kData ? "/data" : which == Folder::kConfig ? "/config" : "/documents";
    std::string p = HeadlessRoot() + sub;
    std::error_code ec;
    fs::create_directories(p, ec);
    return WithSlash(p);
  }
  switch (which) {
    case Folder::kData: return WithSlash(EnvOr("XDG_DATA_HOME", Home() + "/.local/share"));
    case Folder::kConfig: return WithSlash(EnvOr("XDG_CONFIG_HOME", Home() + "/.config"));
    case Folder::kDocuments: return WithSlash(DocumentsFolder());
    case Folder::kTemp: break;
  }
  return "/tmp/";
}

// An empty path removes the override.
void SetFolderOverride(Folder which, const std::string& path) {
  std::lock_guard lock(g_folder_mutex);
  if (path.empty())
    g_folder_override.erase(which);
  else
    g_folder_override[which] = path;
}

std::string ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The file is created empty, which reserves the name; deleting it is up to the caller. An empty
// result means failure.
std::string CreateTempFile(const std::string& folder, const std::string& prefix) {
  std::string tmpl = WithSlash(folder) + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) return {};
  close(fd);
  return std::string(buf.data());
}

// ---- locks ----

namespace {

struct LockEntry {
  int fd = -1;
  std::string name;
  SharedBlock activate;  // counter other processes bump to ask us to the front
  uint32_t seen = 0;     // the counter's value at the last look
};

std::mutex g_lock_mutex;
std::map<int, LockEntry> g_locks;
// Counts up and is not reused, so an old handle cannot release a newer lock.
int g_next_lock = 0;

// Names may hold any bytes (paths with ":"), so files and blocks are named by a hash.
std::string NameKey(const std::string& name) {
  // Two different 32-bit hashes make 16 hex digits. Every process has to compute the same key for
  // a name, or they would not meet at the same lock and block.
  char key[32];
  std::snprintf(key, sizeof key, "%08x%08x", MurmurHash2(name, static_cast<uint32_t>(name.size())),
                Crc32(name.data(), name.size()));
  return key;
}

std::string LockFolder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run == '/' && access(run, W_OK) == 0) return WithSlash(run);
  return WithSlash(EnvOr("TMPDIR", "/tmp"));
}

std::string ActivateBlockName(const std::string& name) { return "/kavro-act-" + NameKey(name); }

}  // namespace

// Returns a handle from 0 up, kLockExists if the lock is already held, or kLockFailed for other
// errors. The system drops the lock when the holder dies, so a crash leaves no stale lock behind.
int CreateLock(const std::string& name) {
  std::string path = LockFolder() + "kavro-" + NameKey(name) + ".lock";
  // O_CLOEXEC keeps programs started by the engine from inheriting the descriptor and holding the
  // lock after the engine has ended.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kLockFailed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? kLockExists : kLockFailed;
  }
  LockEntry e;
  e.fd = fd;
  e.name = name;
  // Failure here does not fail the lock: data stays null, and such an entry is skipped when
  // requests are looked for.
  e.activate = OpenSharedBlock(ActivateBlockName(name), sizeof(uint32_t), true);
  std::lock_guard lock(g_lock_mutex);
  int handle = g_next_lock++;
  g_locks[handle] = std::move(e);
  return handle;
}

void ReleaseLock(int handle) {
  LockEntry e;
  {
    std::lock_guard lock(g_lock_mutex);
    auto it = g_locks.find(handle);
    if (it == g_locks.end()) return;
    // Taken out of the map under the mutex, so TakeActivateRequest cannot read the block while it
    // is being unmapped. Releasing a handle twice finds nothing and returns.
    e = std::move(it->second);
    g_locks.erase(it);
  }
  if (e.activate.data) {
    CloseSharedBlock(e.activate);
    // Must come before the unlock: a process that takes the lock next makes its own block under
    // this name, and a later unlink would remove that one.
    UnlinkSharedBlock(ActivateBlockName(e.name));
  }
  // The lock file stays on disk. Deleting it could leave one process holding the deleted file and
  // another locking a new one of the same name.
  flock(e.fd, LOCK_UN);
  close(e.fd);
}

// Opens without creating, so the result is false when no block with this name exists.
bool SignalLockHolder(const std::string& name) {
  SharedBlock b = OpenSharedBlock(ActivateBlockName(name), sizeof(uint32_t), false);
  if (!b.data) return false;
  reinterpret_cast<std::atomic<uint32_t>*>(b.data)->fetch_add(1);
  CloseSharedBlock(b);
  return true;
}

bool TakeActivateRequest() {
  bool asked = false;
  std::lock_guard lock(g_lock_mutex);
  for (auto& [h, e] : g_locks) {
    if (!e.activate.data) continue;
    uint32_t now = reinterpret_cast<std::atomic<uint32_t>*>(e.activate.data)->load();
    // Goes on through all locks, so one call uses up every pending request. Two signals between
    // calls count as one: seen 3 and now 5 gives true, and the next call false.
    if (now != e.seen) asked = true;
    e.seen = now;
  }
  return asked;
}

// ---- shared memory ----

namespace {
std::string ShmName(const std::string& name) {
  // shm_open wants one leading "/" and no other; keep readable names readable.
  std::string n = name;
  if (n.empty() || n[0] != '/') n = "/" + n;
  // "save" becomes "/save", while "/a/b" has a second slash and is hashed. The hash is taken of
  // the name as given, so the same name always leads to the same block.
  if (n.find('/', 1) != std::string::npos || n.size() > 200) n = "/kavro-" + NameKey(name);
  return n;
}
}  // namespace

SharedBlock OpenSharedBlock(const std::string& name, size_t size, bool create) {
  SharedBlock b;
  if (size == 0) return b;
  std::string n = ShmName(name);
  bool created = false;
  int fd = -1;
  if (create) {
    // O_EXCL shows who made the block: only its creator sets the size, and everyone else falls
    // through to opening the existing one. A new block is filled with zeros.
    fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      created = true;
      if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        shm_unlink(n.c_str());
        return b;
      }
    }
  }
  if (fd < 0) fd = shm_open(n.c_str(), O_RDWR, 0600);
  if (fd < 0) return b;
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    // An existing block smaller than asked for cannot be mapped whole.
    close(fd);
    return b;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid without the descriptor.
  close(fd);
  if (p == MAP_FAILED) return b;
  b.data = p;
  b.size = size;
  b.id = 0;
  b.created = created;
  return b;
}

// Unmaps only this process's view; the name lives on until UnlinkSharedBlock. Resetting the struct
// makes a second call do nothing.
void CloseSharedBlock(SharedBlock& block) {
  if (block.data) munmap(block.data, block.size);
  block = SharedBlock{};
}

void UnlinkSharedBlock(const std::string& name) { shm_unlink(ShmName(name).c_str()); }

// ---- processes ----

namespace {

// The pointers lead into the strings of argv, which must stay alive and unchanged while the result
// is in use. The null at the end is what exec expects.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

// Returns the program's pid or -1. The program is not a child of the engine, so ChildEnded cannot
// report on it; StartChild is for that.
int StartProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty() || argv[0].empty()) return -1;
  // A double fork detaches the program: nobody has to wait for it, and it
  // does not become a zombie of the engine.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t mid = fork();
  if (mid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  if (mid == 0) {
    close(pipefd[0]);
    // A session of its own keeps the program clear of signals sent to the engine's terminal
    // session.
    setsid();
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      int r = -1;
      (void)!write(pipefd[1], &r, sizeof r);
      // _exit instead of exit, so the copied process neither runs the engine's exit handlers nor
      // flushes its buffered output a second time.
      _exit(1);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::vector<char*> args = Argv(argv);
    pid_t child = -1;
    int rc = posix_spawnp(&child, args[0], &fa, nullptr, args.data(), environ);
    int r = rc == 0 ? static_cast<int>(child) : -1;
    (void)!write(pipefd[1], &r, sizeof r);
    _exit(0);
  }
  // Closed before the read: with a write end still open here, the read would block forever if the
  // middle process died without writing.
  close(pipefd[1]);
  int result = -1;
  if (read(pipefd[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result = -1;
  close(pipefd[0]);
  int status = 0;
  // Waits only for the middle process, which exits as soon as it has passed on the pid.
  waitpid(mid, &status, 0);
  return result;
}

// The program stays a child of the engine, so the caller has to poll ChildEnded until it returns
// true; otherwise an ended program remains a zombie.
int StartChild(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::string program = argv[0];
  std::vector<char*> args = Argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The working folder is changed in the child only; a relative program name
  // with a "/" is made absolute first so that it still names the same file.
  if (!cwd.empty()) {
    if (program.find('/') != std::string::npos && program[0] != '/') {
      char here[4096];
      // In "/opt/app", "bin/tool" becomes "/opt/app/bin/tool". A name without a slash is left
      // alone, as it is searched for in PATH.
      if (getcwd(here, sizeof here)) program = std::string(here) + "/" + program;
      args[0] = program.data();
    }
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  }
  pid_t child = -1;
  int rc = posix_spawnp(&child, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? static_cast<int>(child) : -1;
}

// True once the child has ended, with its exit code or 128 plus the signal number: a child killed
// by signal 9 gives 137. The successful wait reaps the child, so the code can be fetched only
// once; asking again gives -1.
bool ChildEnded(int handle, int* status) {
  if (handle <= 0) {
    if (status) *status = -1;
    return true;
  }
  int st = 0;
  pid_t r = waitpid(static_cast<pid_t>(handle), &st, WNOHANG);
  if (r == 0) return false;
  int code = -1;
  if (r == handle) code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  if (status) *status = code;
  return true;
}

// Waits for the end and returns the exit code, or -1 if the program did not start or was killed by
// a signal. With out null, the program's output is not captured.
int RunProcess(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty() || argv[0].empty()) return -1;
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    // The duplicate on descriptor 1 lacks the close-on-exec flag, so the program keeps just that
    // copy of the pipe.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = Argv(argv);
  pid_t child = -1;
  int rc = posix_spawnp(&child, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The read loop ends only when all write ends are closed, this one included.
  if (out) close(pipefd[1]);
  if (rc != 0) {
    if (out) close(pipefd[0]);
    return -1;
  }
  if (out) {
    out->clear();
    char buf[4096];
    ssize_t n;
    // Read to the end before waiting: a program that fills the pipe would block, and waiting first
    // would then never return.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The program of a desktop entry's Exec line: its first word, quotes removed.
std::string ExecProgram(const fs::path& desktop) {
  FILE* f = std::fopen(desktop.c_str(), "r");
  if (!f) return {};
  char line[4096];
  std::string prog;
  bool in_entry = false;
  while (std::fgets(line, sizeof line, f)) {
    std::string l = Trim(line);
    // Other groups, such as those for actions, can have Exec lines of their own, which must not be
    // taken.
    if (!l.empty() && l[0] == '[') in_entry = (l == "[Desktop Entry]");
    if (in_entry && l.rfind("Exec=", 0) == 0) {
      std::string v = l.substr(5);
      if (!v.empty() && v[0] == '"') {
        size_t end = v.find('"', 1);
        // "/opt/my app/run" in quotes followed by %U gives /opt/my app/run; without a closing
        // quote the rest of the line is taken.
        prog = v.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      } else {
        prog = v.substr(0, v.find(' '));
      }
      break;
    }
  }
  std::fclose(f);
  return prog;
}

}  // namespace

// Asks for the file's type, then for the desktop entry of that type, then looks for the entry in
// the data folders. The user's folder comes first, and the first entry found decides, even if no
// program can be read from it.
std::string DefaultApplicationFor(const std::string& path) {
  std::string mime, desktop;
  if (RunProcess({"xdg-mime", "query", "filetype", path}, &mime) != 0) return {};
  mime = Trim(mime);
  if (mime.empty()) return {};
  if (RunProcess({"xdg-mime", "query", "default", mime}, &desktop) != 0) return {};
  desktop = Trim(desktop);
  // The answer is joined to a folder below, so it has to be a bare file name.
  if (desktop.empty() || desktop.find('/') != std::string::npos) return {};
  std::vector<std::string> dirs = {EnvOr("XDG_DATA_HOME", Home() + "/.local/share")};
  const char* sys = std::getenv("XDG_DATA_DIRS");
  std::string list = (sys && *sys) ? sys : "/usr/local/share:/usr/share";
  // Empty parts are skipped: "/a::/b" gives "/a" and "/b".
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  for (auto& d : dirs) {
    fs::path p = fs::path(d) / "applications" / desktop;
    std::error_code ec;
    if (fs::exists(p, ec)) return ExecProgram(p);
  }
  return {};
}

bool ShellOpen(const std::string& target) {
  if (target.empty()) return false;
  // True means that xdg-open was started, not that it managed to open the target.
  return StartProcess({"xdg-open", target}) > 0;
}

// ---- key/value store ----
//
// One line per entry: the key, a tab, the value; tab, newline and backslash
// are escaped. Written whole to a new file and renamed, so a crash never
// leaves half a store.

namespace {

// Held from load to save, so that two threads changing different keys do not overwrite each
// other's change.
std::mutex g_store_mutex;

std::string StorePath() { return SpecialFolder(Folder::kConfig) + "kavro/registry.txt"; }

std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    // Escaping the backslash itself keeps a typed backslash followed by t from being read back as
    // a tab.
    if (c == '\\') o += "\\\\";
    else if (c == '\t') o += "\\t";
    else if (c == '\n') o += "\\n";
    else if (c == '\r') o += "\\r";
    else o += c;
  }
  return o;
}

std::string Unescape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      // An unknown escape gives the character itself, which also turns a doubled backslash back
      // into one.
      o += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      o += s[i];
    }
  }
  return o;
}

std::map<std::string, std::string> LoadStore() {
  std::map<std::string, std::string> m;
  FILE* f = std::fopen(StorePath().c_str(), "rb");
  if (!f) return m;
  std::string line;
  int c;
  auto flush = [&] {
    // Tabs inside keys are escaped, so the first one is always the separator. Lines without a tab
    // are dropped, and for a repeated key the last line counts.
    size_t tab = line.find('\t');
    if (tab != std::string::npos) m[Unescape(line.substr(0, tab))] = Unescape(line.substr(tab + 1));
    line.clear();
  };
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') flush();
    else line += static_cast<char>(c);
  }
  // Takes a last line that lacks its newline; otherwise line is empty and nothing is added.
  flush();
  std::fclose(f);
  return m;
}

bool SaveStore(const std::map<std::string, std::string>& m) {
  std::string path = StorePath();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = path + ".new";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (auto& [k, v] : m) {
    std::string l = Escape(k) + "\t" + Escape(v) + "\n";
    ok = ok && std::fwrite(l.data(), 1, l.size(), f) == l.size();
  }
  // fclose writes out what is still buffered, so its result counts too. It stands first so that
  // the file is closed even after a failed write.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Reads the file anew on each call; a missing file acts as an empty store.
bool StoreGet(const std::string& key, std::string* value) {
  std::lock_guard lock(g_store_mutex);
  auto m = LoadStore();
  auto it = m.find(key);
  if (it == m.end()) return false;
  if (value) *value = it->second;
  return true;
}

bool StoreSet(const std::string& key, const std::string& value) {
  std::lock_guard lock(g_store_mutex);
  auto m = LoadStore();
  m[key] = value;
  return SaveStore(m);
}

bool StoreDelete(const std::string& key) {
  std::lock_guard lock(g_store_mutex);
  auto m = LoadStore();
  // An unknown key returns false without rewriting the file.
  if (m.erase(key) == 0) return false;
  return SaveStore(m);
}

// ---- system commands: files and disks ----

int WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size, bool (*fail)(size_t written)) {
  fs::path p(path);
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".kavro-XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return -1;
  bool ok = true;
  size_t done = 0;
  while (ok && done < size) {
    // Lets a caller provoke a failure. If each write is complete, 150000 bytes ask it at 0, 65536
    // and 131072, and once more at 150000 after the loop.
    if (fail && fail(done)) {
      ok = false;
      break;
    }
    size_t chunk = std::min<size_t>(size - done, size_t{1} << 16);
    ssize_t n = write(fd, data + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (ok && fail && fail(done)) ok = false;
  // The data must reach the disk before the rename, or a power cut could leave the new name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok) {
    // The file gets the usual permissions, not mkstemp's 0600.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022 this gives 0644.
    chmod(tmpl.c_str(), 0666 & ~mask);
    ok = std::rename(tmpl.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    // The target itself has not been touched, so its old content survives a failure.
    unlink(tmpl.c_str());
    return -1;
  }
  return 0;
}

int64_t FreeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool RunningAsAdministrator() { return geteuid() == 0; }

std::vector<std::string> StoreKeys(const std::string& prefix) {
  std::lock_guard lock(g_store_mutex);
  std::vector<std::string> out;
  // The map is sorted, so the keys come out in order; an empty prefix matches all of them.
  for (auto& [k, v] : LoadStore())
    if (k.compare(0, prefix.size(), prefix) == 0) out.push_back(k);
  return out;
}

// ---- PNG ----

int WritePng(const std::string& path, const uint8_t* bgra, int32_t width, int32_t height, int32_t stride) {
  // The stride is in bytes and may be larger than a row, but not smaller or negative.
  if (width <= 0 || height <= 0 || !bgra || stride < width * 4) return -1;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_BGRA;
  std::string tmp = path + ".tmp";
  // libpng counts the stride in components; with one byte per channel that equals bytes.
  int ok = png_image_write_to_file(&image, tmp.c_str(), 0, bgra, stride, nullptr);
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace kavro::platform
