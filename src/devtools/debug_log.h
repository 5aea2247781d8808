// The debug log: script-written lines (and the engine's own error lines)
// appended to a text file in the game folder, with a dated header at the
// first write of a run.
#pragma once
#include <cstdint>
#include <string>

namespace kavro::devtools {

constexpr const char* kDebugLogName = "debuglog.txt";
constexpr uint64_t kDebugLogLimit = 10485760;  // bytes per run before the warning

// The folder the log lives in (native, with or without a trailing "/"):
// the game folder, or the user's configuration folder when the game folder
// cannot be written. Also resets the run's first-call mark and byte count.
void SetDebugLogFolder(const std::string& native_folder);
std::string DebugLogPath(const char* name = kDebugLogName);

// Appends one line (printf-style format, CP932 text; written as UTF-8) to
// the log file `name`. At the first call of the run the file is deleted
// first when delete_first is set, and the dated header is written. From
// 10 MB written in this run on, every call also appends the warning line and
// shows it in a message box. A file that cannot be opened loses the line
// silently. Returns the bytes written (0 when lost).
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int64_t WriteDebugLog(const char* name, bool delete_first, const char* format, ...);
// The same with the text already formatted.
int64_t WriteDebugLogText(const char* name, bool delete_first, const std::string& cp932);

// Deletes "debuglog.txt" (under EngineLock). The next write starts a new file
// with a header.
void DeleteDebugLog();

// Tests: the clock of the header (local time as seconds since the epoch;
// nullptr restores the real clock) and the run's byte count.
void SetDebugLogClock(int64_t (*now)());
void SetDebugLogByteCount(uint64_t bytes);
uint64_t DebugLogByteCount();
// Closes the kept descriptor (shutdown, tests).
void CloseDebugLog();

}  // namespace kavro::devtools
