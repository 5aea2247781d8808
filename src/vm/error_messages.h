// Error messages: the message table from kvbin\kve.kbn, the built-in texts,
// the location header of script errors, and the reporter that the engine
// installs behind kavro::ReportError / ReportScriptError / ShowMessageBox.
//
// Texts are CP932. Only the first error of a run reaches the error dialog;
// every later report still updates StopRequested and the error location.
#pragma once
#include <string>
#include <cstddef>
#include <cstdint>

namespace kavro::vm {

// Reads kvbin\kve.kbn through the game-file lookup and fills the message
// table. 0 on success; -1 on failure (not found: 104060, read failure:
// 104010, unopenable pack: 901040, each severity 1 with the file name;
// other lookup or decode failures return -1 silently).
int LoadErrorMessages();
// Fills the message table from a file image (the same layout as kve.kbn).
// The bytes are copied and kept for the rest of the run. 0, or -1 when the
// image is too short for its header (the table is then left empty).
int LoadErrorMessagesFromImage(const uint8_t* data, size_t size);

// The text for an error number: a built-in text for the fifteen numbers the
// engine knows itself (whatever the table says), else the first table entry
// with that number, else the internal-error text. Never null.
const char* ErrorText(int32_t number);
// The internal-error text shown for numbers without a text (CP932).
const char* InternalErrorText();

// Installs the report and message-box handlers into kavro::SetReportHandlers
// and seeds nothing else. The engine calls it once at start-up, before the
// first report it wants shown; tests call it in their fixture.
void InstallErrorReporter();
// Tests: empties the message table, clears the dialog latch and the error
// location, forgets the last shown message and the location source.
void ResetErrorState();

// Where the one-line form of every report goes (CP932): the program's sink
// writes it to standard error and the debug log. nullptr: standard error.
using ReportLineSink = void (*)(const std::string& cp932_line);
void SetReportLineSink(ReportLineSink sink);

// The location header of the error dialog for a source file (CP932) and
// line, as located reports start.
std::string LocationHeader(const char* file, int32_t line);

// Where the last report happened: the source file name (CP932, as the script
// list names it) or null, and the line (1 when no location was added).
const char* ErrorLocationFile();
int32_t ErrorLocationLine();

// The source of the location header: fills the current script's source file
// name (CP932, NUL-terminated, at most `size` bytes) and the line of the
// command being executed; returns false when no script is executing. The
// default source asks the executor; tests install their own (null restores
// the default).
using ErrorLocationSource = bool (*)(char* file, size_t size, int32_t* line);
void SetErrorLocationSource(ErrorLocationSource source);

// The composed message of the most recent report (location header, text,
// printf arguments filled), whether or not it was shown. For tests and for
// the debug log.
const char* LastErrorMessage();
// True once the error dialog has been shown in this run.
bool ErrorDialogWasShown();

// Size of each message buffer; a longer composed message is cut at a
// character boundary so that a CP932 pair is never split.
constexpr size_t kErrorBufferSize = 1024;

}  // namespace kavro::vm
