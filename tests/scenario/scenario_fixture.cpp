/*
 * Drives the built programs as child processes and turns what they leave on disk into values a
 * test can compare. A compile writes the sources and numbers their variables from the text; a run
 * parses the dump, which knows variables by number alone; the lookups join the two. The name table
 * is shared state that each compile replaces, so results are read by name against the latest
 * compiled sources, and an older run still reads correctly only if its names fall in the same
 * order.
 */
#include "scenario_fixture.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace kavro::scenario {

std::string Bin(const char* name) { return std::string(KAVRO_BINARY_DIR) + "/bin/" + name; }

// The folder counts as ours only when create_directory reports that it made it. A name already
// taken gives false and the loop tries another, which matters because rand is unseeded here and
// two test processes can draw the same names.
TempFolder::TempFolder() {
  static int serial = 0;
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path p = base / ("kavro-scenario-" + std::to_string(std::rand()) + "-" + std::to_string(++serial));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A missing file reads as an empty string, so callers that must tell the two apart check for
// existence first.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  // The platform's runner keeps only standard output; a shell in between
  // sends both streams to files of their own.
  TempFolder streams;
  std::string out_file = streams.Path() + "out", err_file = streams.Path() + "err";
  // The word "sh" fills $0, so the two files become $1 and $2 and, after the shift, "$@" is
  // exactly argv with spaces and quotes intact. exec replaces the shell, so the status that comes
  // back is the program's own.
  std::vector<std::string> args{"/bin/sh", "-c", "o=$1; e=$2; shift 2; exec \"$@\" >\"$o\" 2>\"$e\"", "sh",
                                out_file, err_file};
  args.insert(args.end(), argv.begin(), argv.end());
  int status = platform::RunProcess(args);
  if (out) *out = ReadText(out_file);
  if (err) *err = ReadText(err_file);
  return status;
}

namespace {

// A small reader for the dump's JSON subset.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  void Blank() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Consumes the character only on a match; a failed try skips blanks at most, so the caller can
  // go on to test for another one.
  bool Take(char c) {
    Blank();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    Blank();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned v = static_cast<unsigned>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          if (v >= 0x80) return false;  // the dump escapes control characters only
          *out += static_cast<char>(v);
          break;
        }
        default: *out += e;
      }
    }
    return false;
  }
  // Gathers a run of characters without checking its form and keeps the spelling, so tests compare
  // the printed text: "3" does not equal "3.0".
  bool Number(std::string* out) {
    Blank();
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                s_[pos_] == '+' || s_[pos_] == '.'))
      ++pos_;
    *out = s_.substr(start, pos_ - start);
    return !out->empty();
  }
  bool AtEnd() {
    Blank();
    return pos_ >= s_.size();
  }

 private:
  // A reference, not a copy: the line must outlive the reader.
  const std::string& s_;
  size_t pos_ = 0;
};

bool ParseLine(const std::string& line, int* n, DumpedVariable* v) {
  JsonReader r(line);
  std::string key, num;
  if (!r.Take('{')) return false;
  bool first = true;
  // Trying the closing brace first lets an empty object through, and the flag asks for a comma
  // before every later pair. The array loop below works the same way; in "[1,]" the comma is
  // taken, then no number is found and the line is refused.
  while (!r.Take('}')) {
    if (!first && !r.Take(',')) return false;
    first = false;
    if (!r.String(&key) || !r.Take(':')) return false;
    if (key == "n" || key == "type") {
      if (!r.Number(&num)) return false;
      (key == "n" ? *n : v->type) = std::stoi(num);
    } else if (key == "dims" || key == "values") {
      if (!r.Take('[')) return false;
      bool first_item = true;
      while (!r.Take(']')) {
        if (!first_item && !r.Take(',')) return false;
        first_item = false;
        std::string item;
        // The opening quote decides between text and number for each item, keeping is_text in step
        // with values.
        bool text = r.Peek('"');
        if (text ? !r.String(&item) : !r.Number(&item)) return false;
        if (key == "dims") {
          v->dims.push_back(std::stoll(item));
        } else {
          v->values.push_back(item);
          v->is_text.push_back(text);
        }
      }
    } else {
      return false;
    }
  }
  return r.AtEnd();
}

std::string Trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a);
}

// Bytes from 0x80 up count, so a UTF-8 name is taken whole.
bool IsNameChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

}  // namespace

bool ParseDump(const std::string& text, std::map<int, DumpedVariable>* out, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty()) continue;
    // Stays -1 if the line carries no "n", which refuses it below.
    int n = -1;
    DumpedVariable v;
    if (!ParseLine(line, &n, &v) || n < 0) {
      *error = "dump line " + std::to_string(line_no) + " unreadable: " + line;
      return false;
    }
    (*out)[n] = std::move(v);
  }
  return true;
}

// With score, ticks, who and speed declared in that order in main.kvs, they get 1000 to 1003, and
// sub/lib.kvs continues from 1004. Sorting a copy leaves the caller's order alone.
std::map<std::string, int> VariableNumbers(const Sources& sources) {
  Sources sorted = sources;
  std::sort(sorted.begin(), sorted.end());
  std::map<std::string, int> numbers;
  int next = 1000;
  for (const auto& [path, text] : sorted) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(Trimmed(line));
      std::string word;
      words >> word;
      if (word == "global" || word == "local") words >> word;
      if (word != "int" && word != "double" && word != "float" && word != "string") continue;
      std::string rest;
      std::getline(words, rest);
      rest = Trimmed(rest);
      // The name ends at the first other character, so "a[3]" and "a=3" both give "a".
      size_t end = 0;
      while (end < rest.size() && IsNameChar(static_cast<unsigned char>(rest[end]))) ++end;
      std::string name = rest.substr(0, end);
      if (!name.empty() && !numbers.count(name)) numbers[name] = next++;
    }
  }
  return numbers;
}

void ScenarioTest::SetUp() {
  for (const char* p : {"kavro", "kavroc", "kpf"})
    if (!fs::exists(Bin(p))) GTEST_SKIP() << Bin(p) << " is not built";
}

int ScenarioTest::Compile(const std::string& name, const Sources& sources, const std::string& config) {
  std::string src = dir_.Path() + name + "-src/";
  for (const auto& [path, text] : sources) WriteText(src + path, text);
  // A non-empty config becomes the whole of game.cfg; the default lines are then not written.
  WriteText(src + "game.cfg", config.empty() ? "title = " + name + "\nwidth = 320\nheight = 240\n" : config);
  numbers_ = VariableNumbers(sources);
  std::string out;
  return RunProgram({Bin("kavroc"), "-o", GameFolder(name), src}, &out, &compile_err_);
}

RunResult ScenarioTest::Run(const std::string& name, int frames, std::vector<std::string> options,
                            const std::vector<std::string>& after) {
  RunResult r;
  std::string dump = dir_.Path() + name + "-vars.jsonl";
  // Runs of one game share this path. Without the removal, a run that stops before dumping would
  // be judged by the previous run's values.
  fs::remove(dump);
  // The games come compiled: no compiler link for the loose kvbin folder.
  std::vector<std::string> argv{Bin("kavro"), "--headless", "--no-compile", "--frames", std::to_string(frames),
                                "--dump-variables", dump};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(GameFolder(name));
  argv.insert(argv.end(), after.begin(), after.end());
  r.status = RunProgram(argv, &r.out, &r.err);
  if (fs::exists(dump)) {
    std::string error;
    r.dumped = ParseDump(ReadText(dump), &r.vars, &error);
    EXPECT_TRUE(r.dumped) << error;
  }
  return r;
}

RunResult ScenarioTest::CompileAndRun(const std::string& name, const Sources& sources, int frames) {
  int status = Compile(name, sources);
  EXPECT_EQ(status, 0) << compile_err_;
  // A gtest ASSERT cannot be used in a function returning a value, hence the explicit return; its
  // empty result has status -1 and no dump.
  if (status != 0) return {};
  RunResult r = Run(name, frames);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.dumped) << "no variable dump";
  return r;
}

// Null when the name is not in the sources or its number is not in the dump. The pointer refers
// into r and lasts only as long as r does.
const DumpedVariable* ScenarioTest::Var(const RunResult& r, const std::string& name) const {
  auto n = numbers_.find(name);
  if (n == numbers_.end()) return nullptr;
  auto v = r.vars.find(n->second);
  return v == r.vars.end() ? nullptr : &v->second;
}

std::string ScenarioTest::Value(const RunResult& r, const std::string& name, size_t e) const {
  const DumpedVariable* v = Var(r, name);
  if (!v || e >= v->values.size()) return "<missing>";
  return v->values[e];
}

}  // namespace kavro::scenario
