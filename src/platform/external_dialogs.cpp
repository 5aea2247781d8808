// Text and file dialogs through the desktop's helper programs: zenity, then
// kdialog, each started without a shell and waited for.
#include <cstdio>
#include <filesystem>

#include "common/cp932.h"
#include "platform/platform.h"

namespace kavro::platform {

namespace {

// Asks the user for text or a path by running helper programs and reducing their exit status to 1
// with a value, 0 for cancelled or not accepted, and -1 when no helper gave an answer. Both
// dialogs build one argument list per helper for RunHelpers and write the caller's string only
// when returning 1. Typed text is converted back to CP932, while a chosen path is passed on as
// printed, without its line ending.
std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs the first helper that exists: 1 with its output, 0 cancelled, -1 none ran.
int RunHelpers(const std::vector<std::vector<std::string>>& helpers, std::string* out) {
  for (const auto& argv : helpers) {
    std::string o;
    // Any status other than 0 or 1 moves on to the next helper, so kdialog is also tried when
    // zenity ran but failed.
    int status = RunProcess(argv, &o);
    if (status == 0) {
      *out = Chomp(o);
      return 1;
    }
    if (status == 1) return 0;  // the user cancelled
  }
  return -1;
}

}  // namespace

int ExternalTextDialog(const TextDialogRequest& request, std::string* text) {
  std::string caption = Cp932ToUtf8(request.caption), prompt = Cp932ToUtf8(request.prompt);
  std::string initial = Cp932ToUtf8(request.initial);
  std::string out;
  int rc;
  if (request.kind == TextDialogKind::kInput) {
    rc = RunHelpers({{"zenity", "--entry", "--title=" + caption, "--text=" + prompt, "--entry-text=" + initial},
                     {"kdialog", "--title", caption, "--inputbox", prompt, initial}},
                    &out);
  } else {
    // zenity takes the initial text from a file, kdialog as an argument. The file is closed before
    // the helper starts, so the text is fully written, and removed once the helpers are done.
    std::string tmp = CreateTempFile(SpecialFolder(Folder::kTemp), "kavro-edit-");
    if (!tmp.empty()) {
      if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        std::fwrite(initial.data(), 1, initial.size(), f);
        std::fclose(f);
      }
    }
    rc = RunHelpers({{"zenity", "--text-info", "--editable", "--title=" + caption, "--filename=" + tmp},
                     {"kdialog", "--title", caption, "--textinputbox", "", initial}},
                    &out);
    if (!tmp.empty()) std::remove(tmp.c_str());
  }
  if (rc != 1) return rc;
  bool exact = false;
  std::string cp = Utf8ToCp932(out, &exact);
  // The limit counts CP932 bytes, not characters: a limit of 10 holds five double-byte characters.
  size_t limit = request.max_length > 0 ? static_cast<size_t>(request.max_length) : 4095;
  // Unsuitable text is refused whole rather than cut, and the caller sees the same 0 as for a
  // cancel.
  if (!exact || cp.size() > limit) {
    std::fprintf(stderr, "kavro: the text typed cannot be taken (too long, or characters without a CP932 form)\n");
    return 0;
  }
  *text = cp;
  return 1;
}

int ExternalFileDialog(const FileDialogRequest& request, std::string* path) {
  std::string title = Cp932ToUtf8(request.title);
  std::string out;
  int rc;
  if (request.kind == FileDialogKind::kSave) {
    // The helpers want the filter in opposite orders: name then pattern for zenity, pattern then
    // name for kdialog.
    rc = RunHelpers({{"zenity", "--file-selection", "--save", "--confirm-overwrite", "--title=" + title,
                      "--filename=" + request.initial, "--file-filter=" + request.filter_name + " | " + request.filter_pattern},
                     {"kdialog", "--title", title, "--getsavefilename", request.initial,
                      request.filter_pattern + "|" + request.filter_name}},
                    &out);
  } else {
    std::string start = request.initial.empty() ? std::string() : request.initial;
    rc = RunHelpers({{"zenity", "--file-selection", "--directory", "--title=" + title, "--filename=" + start},
                     {"kdialog", "--title", title, "--getexistingdirectory", start.empty() ? "." : start}},
                    &out);
  }
  if (rc != 1) return rc;
  // Success without any output counts as a cancel, so a result of 1 comes with a non-empty path.
  if (out.empty()) return 0;
  *path = out;
  return 1;
}

}  // namespace kavro::platform
