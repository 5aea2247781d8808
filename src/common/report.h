// Engine-wide error reporting and message boxes, callable from every subsystem.
//
// The functions here are thin front doors: they hand the number, severity and
// printf arguments to the installed handlers. The VM's error module installs
// the real ones (message table, location header, error dialog); until then a
// default prints "error NNNNNN" and the formatted built-in text to stderr.
// Every report copies its severity into StopRequested (so severity 0 clears it).
#pragma once
#include <cstdarg>
#include <cstdint>

namespace kavro {

// Reports without a script location header (loaders, start-up, packs, sound).
// severity is 0 or 1; it is an int because the parameter before "..." must not
// be one that default promotion changes.
void ReportError(int32_t number, int severity, ...);
// Reports with the location header of the command being executed, if any.
void ReportScriptError(int32_t number, int severity, ...);
// System-modal message box with a printf-style text; no effect on StopRequested.
void ShowMessageBox(const char* caption, const char* format, ...);

struct ReportHandlers {
  // located: true for ReportScriptError. args are the caller's printf arguments.
  void (*report)(int32_t number, uint8_t severity, bool located, va_list args) = nullptr;
  // text is already formatted (CP932).
  void (*message_box)(const char* caption, const char* text) = nullptr;
};
// Installs handlers; a null entry restores that entry's default. Returns the old ones.
ReportHandlers SetReportHandlers(const ReportHandlers& handlers);

// Number and severity of the most recent report (0 when none); for tests and
// for code that needs to know whether a callee reported.
int32_t LastReportedError();
void ClearLastReportedError();

}  // namespace kavro
