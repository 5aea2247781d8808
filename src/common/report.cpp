/*
 * Sends error reports and message boxes to a replaceable pair of handlers and holds the stop flag,
 * lock and switches shared by the process. Both report functions meet in Dispatch, which records
 * the number and severity before calling the handler.
 */
#include "common/report.h"

#include <cstdio>

#include "common/engine_state.h"

namespace kavro {

std::atomic<uint8_t> StopRequested{0};

std::recursive_mutex& EngineLock() {
  // Built on the first call, so code that runs during static initialisation can already take the
  // lock.
  static std::recursive_mutex lock;
  return lock;
}

uint8_t* EngineSwitches() {
  static uint8_t switches[kEngineSwitchCount] = {};
  return switches;
}

namespace {

std::atomic<int32_t> g_last_error{0};

void DefaultReport(int32_t number, uint8_t severity, bool /*located*/, va_list /*args*/) {
  std::fprintf(stderr, "kavro: error %06d (severity %u)\n", number, severity);
}

void DefaultMessageBox(const char* caption, const char* text) {
  std::fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
}

ReportHandlers& Handlers() {
  static ReportHandlers h{DefaultReport, DefaultMessageBox};
  return h;
}

void Dispatch(int32_t number, uint8_t severity, bool located, va_list args) {
  g_last_error.store(number);
  // Stored before the handler runs, so the handler sees the new value and can still replace it.
  StopRequested.store(severity);
  Handlers().report(number, severity, located, args);
}

}  // namespace

void ReportError(int32_t number, int severity, ...) {
  va_list args;
  va_start(args, severity);
  Dispatch(number, static_cast<uint8_t>(severity), false, args);
  va_end(args);
}

void ReportScriptError(int32_t number, int severity, ...) {
  va_list args;
  va_start(args, severity);
  Dispatch(number, static_cast<uint8_t>(severity), true, args);
  va_end(args);
}

void ShowMessageBox(const char* caption, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 bytes is cut off, and the cut can fall inside a double-byte character.
  std::vsnprintf(buf, sizeof buf, format ? format : "", args);
  va_end(args);
  Handlers().message_box(caption, buf);
}

ReportHandlers SetReportHandlers(const ReportHandlers& handlers) {
  // Copied before the change, so passing the returned value back in restores the earlier handlers.
  ReportHandlers old = Handlers();
  Handlers().report = handlers.report ? handlers.report : DefaultReport;
  Handlers().message_box = handlers.message_box ? handlers.message_box : DefaultMessageBox;
  return old;
}

int32_t LastReportedError() { return g_last_error.load(); }
void ClearLastReportedError() { g_last_error.store(0); }

}  // namespace kavro
