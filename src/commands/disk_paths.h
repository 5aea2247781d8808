// Disk names of the file commands and the rules for writing.
//
// A script names disk files in CP932 with "\" (or "/") separators, relative
// to the command folder (the game folder unless DEVELOP 32 moved it; the
// process's own current folder never moves). DiskPath turns such a name into
// a native path: CP932 to UTF-8, a leading "\" starting at the root, each
// existing level matched without regard to ASCII case (games made on Windows
// ship "BG/Forest.PNG" and ask for "bg\forest.png"), new levels lower-case.
// Drive letters ("C:\x") and network names ("\\host\x") name nothing here.
//
// Writes (file copies, deletions, folders, written files) stay inside the
// game, save, data, application-data, documents and temporary folders, the
// paths the user chose in this run's dialogs and the folders given with
// --allow-write; ".." and symbolic links are resolved before the check.
// Reads and program starts are not confined.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::commands {

// The command folder (native, absolute, trailing "/").
std::string CommandFolder();
// Moves it (DEVELOP 32); a folder that does not exist leaves it. Returns 0 or -1.
int SetCommandFolder(const std::string& native);

// Native path of a CP932 disk name; "" when it names nothing here. A name
// ending in a separator keeps a trailing "/".
std::string DiskPath(std::string_view cp932);

// Write roots besides the engine's own folders (--allow-write, dialog
// results). A file chosen in a save dialog is allowed as that file only.
void AddWriteRoot(const std::string& native);
void AddWriteFile(const std::string& native);
// Forgets the added roots and the refusal log (tests, a fresh run).
void ResetWriteRoots();
// True when the native path may be written, created or deleted. A refusal is
// logged once per path on stderr.
bool WriteAllowed(const std::string& native);

// Writes bytes to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so an interruption keeps the old file. Confined by
// WriteAllowed. Returns 0, or -1 (nothing changed).
int WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size);
// Copies a file the same way.
int CopyFileReplacing(const std::string& from, const std::string& to);
// Tests: the writer asks the hook before each chunk; true makes it fail there.
void SetWriteFaultHook(bool (*fail)(size_t written));

// Splits a program's parameters as a Windows program's start-up code does:
// blanks separate arguments, double quotes group, 2n backslashes before a
// quote give n and the quote acts, 2n+1 give n and a literal quote, other
// backslashes are literal, "" inside quotes is a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace kavro::commands
