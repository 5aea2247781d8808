// Engine tables: start-up order and errors, names from the command
// definitions, label lookup.
#include <filesystem>

#include "common/bytes.h"
#include "common/engine_state.h"
#include "common/hash.h"
#include "files/game_files.h"
#include "vm/engine_tables.h"
#include "vm/executor.h"
#include "vm_fixture.h"

namespace kavro::test {
namespace {

// Nothing follows PROBE_END, so a test may run one frame of this script but not a second, which
// would run past the last command.
ScriptBuilder Main() {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kProbeEnd);
  return s;
}

class TablesTest : public VmTest {};

TEST_F(TablesTest, NamesKindsAndListsComeFromTheFiles) {
  game.AddScript(Main(), "start.txt");
  game.AddScript(Main(), "second.txt");
  // Unlike the positions 0 and 1, so the check below shows that the number comes from the list
  // file.
  game.entry_numbers = {11, 22};
  game.kept_number = 4321;
  ASSERT_EQ(Start(), 0) << ErrorList();
  EXPECT_STREQ(vm::CommandName(kGoto), "GOTO");
  EXPECT_STREQ(vm::ParamName(kTask, 34), "label");
  EXPECT_EQ(vm::ParamKindOf(kTask, 34), vm::kKindString);
  // An unknown parameter or command gives an empty text and not null, so callers can put the
  // result into a message without a test.
  EXPECT_STREQ(vm::ParamName(kTask, 200), "");
  EXPECT_STREQ(vm::CommandName(500), "");
  EXPECT_EQ(vm::ScriptCount(), 2);
  EXPECT_STREQ(vm::ScriptName(1), "second.txt");
  EXPECT_EQ(vm::ScriptEntryNumber(1), 22);
  EXPECT_EQ(vm::TotalsKeptNumber(), 4321);
  EXPECT_STREQ(vm::CLibErrorText(36), "clib error 36");
  EXPECT_EQ(vm::KeyTableEntry(200), 200);
  // SYSTEM sits at SYSTEM_START of script 0.
  Frames(1);
  EXPECT_EQ(ProbeTasks(), std::vector<std::string>{"SYSTEM"});
}

// The setup function gets the builder and the game folder after all files were written, so that it
// can delete or replace a single one. An empty argument text matches any report.
struct StartCase {
  const char* what;
  void (*setup)(GameBuilder&, const std::filesystem::path&);
  int32_t error;          // expected report (0: none required)
  const char* argument;   // expected text fragment
};

const StartCase kStartCases[] = {
    {"command definitions missing",
     [](GameBuilder&, const std::filesystem::path& d) { std::filesystem::remove(d / "kvbin/kvc.kbn"); },
     vm::kErrEngineFileMissing, "kvbin\\kvc.kbn"},
    {"label table missing",
     [](GameBuilder&, const std::filesystem::path& d) { std::filesystem::remove(d / "kvbin/kvl.kbn"); },
     vm::kErrEngineFileMissing, "kvbin\\kvl.kbn"},
    {"totals of version 554",
     [](GameBuilder& g, const std::filesystem::path& d) {
       // Only the totals file is written again, so all others still fit together and the version
       // is the one thing wrong.
       g.totals_version = 554;
       WriteFileBytes(d / "kvbin/kvt.kbn", g.Kvt());
     },
     vm::kErrTotalsVersion, ""},
    {"script list entry numbered S",
     [](GameBuilder& g, const std::filesystem::path& d) {
       Bytes list = g.KvtList();
       // Offset 12 holds the number of the first entry. Numbers count from 0, so with one script
       // only 0 is allowed.
       WriteLE32(list.data() + 12, 1);  // the only entry claims number 1 of 1
       WriteFileBytes(d / "kvbin/kvt_list.kbn", list);
     },
     vm::kErrScriptNumberOutside, ""},
    {"command definitions cut short",
     [](GameBuilder& g, const std::filesystem::path& d) {
       Bytes kvc = g.Kvc();
       // The file exists but ends too early, which must be reported as a read error and not as a
       // missing file.
       kvc.resize(kvc.size() - 300);
       WriteFileBytes(d / "kvbin/kvc.kbn", kvc);
     },
     vm::kErrEngineFileRead, "kvbin\\kvc.kbn"},
    {"no SYSTEM_START label",
     [](GameBuilder& g, const std::filesystem::path& d) {
       g.labels.clear();
       // The table stays valid and holds one label, so loading it succeeds and only the search for
       // SYSTEM_START fails.
       g.AddLabel({"elsewhere", 0, 0, 0, 0});
       WriteFileBytes(d / "kvbin/kvl.kbn", g.Kvl());
     },
     vm::kErrLabelNotFound, "SYSTEM_START"},
};

TEST_F(TablesTest, StartUpFailuresAreReportedAndEndStartUp) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.what);
    errors.clear();
    vm::ShutdownScriptVm();
    // A fresh builder and a full write undo what the previous case changed or deleted.
    game = GameBuilder{};
    game.AddScript(Main());
    game.WriteTo(dir);
    // Runs between writing the files and starting file access, so start-up sees only the damaged
    // state.
    c.setup(game, dir);
    files::StartGameFiles(dir.string());
    EXPECT_NE(vm::StartScriptVm(0), 0);
    const Reported* r = FindError(c.error);
    ASSERT_NE(r, nullptr) << ErrorList();
    EXPECT_NE(r->text.find(c.argument), std::string::npos) << r->text;
    // Each failure may leave a stop request, which must not carry over into the next case.
    StopRequested.store(0);
  }
}

// A label table written by hand: records with forged hashes and bucket starts.
Bytes LabelTable(const std::vector<std::pair<std::string, uint32_t>>& records, uint32_t bucket_value) {
  // Layout: 8 bytes left at zero, the record count at offset 8, 256 bucket starts, then the
  // records. All buckets get the same start, so a test controls where each search begins.
  Bytes b(8, 0);
  AppendLE32(b, static_cast<uint32_t>(records.size()));
  for (int i = 0; i < 256; ++i) AppendLE32(b, bucket_value);
  int cmd = 0;
  for (auto& [name, hash] : records) {
    // The length is a single byte, so a name can have at most 255 bytes.
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    AppendLE32(b, hash);
    // Commands count up from 10, which makes each record recognisable: record 1 has command 11.
    AppendLE32(b, static_cast<uint32_t>(10 + cmd++));
    AppendLE16(b, 0);
    b.push_back(0);
    b.push_back(0);
  }
  return b;
}

TEST_F(TablesTest, FindLabelHashesThenComparesNames) {
  const uint32_t hy = MurmurHash2("yes", 3, 0);
  // Record 0 carries the hash of "yes" but another name: only the name
  // comparison tells them apart.
  Bytes t = LabelTable({{"yeS", hy}, {"yes", hy}, {"Start", MurmurHash2("Start", 5, 0)}}, 0);
  // With every bucket start at 0, each search runs from the first record, so it has to get past
  // "yeS" to reach "yes".
  ASSERT_EQ(vm::LoadLabelTableImage(t.data(), t.size()), 0);
  EXPECT_EQ(vm::FindLabel("yes", 3), 1);
  EXPECT_EQ(vm::Label(1)->command, 11);
  EXPECT_EQ(vm::FindLabel("Start", 5), 2);
  EXPECT_EQ(vm::FindLabel("start", 5), -1) << "letter case matters";
  EXPECT_EQ(vm::FindLabel("nothing", 7), -1);
  // Bucket starts at N or beyond: not found without comparing (bucket 0 is always 0).
  Bytes far = LabelTable({{"yes", hy}}, 5);
  ASSERT_EQ(vm::LoadLabelTableImage(far.data(), far.size()), 0);
  // The top byte of the hash selects the bucket. Were it 0, the name would be found in spite of
  // the stored start 5, so the check applies to other buckets only.
  if ((hy >> 24) != 0) {
    EXPECT_EQ(vm::FindLabel("yes", 3), -1);
  }
  // Bucket 0 starts at 0 whatever the file says: a name whose hash has top
  // byte 0 is found even though every stored bucket start points past it.
  std::string zero;
  // Tries n0, n1, n2 and so on until a hash has top byte 0, which about one name in 256 does.
  for (int i = 0; zero.empty(); ++i) {
    std::string n = "n" + std::to_string(i);
    if ((MurmurHash2(n.data(), n.size(), 0) >> 24) == 0) zero = n;
  }
  // The stored start 7 lies beyond the two records, so record 0 can be found only if the loader
  // ignores the value for bucket 0.
  Bytes z = LabelTable({{zero, MurmurHash2(zero.data(), zero.size(), 0)}, {"yes", hy}}, 7);
  ASSERT_EQ(vm::LoadLabelTableImage(z.data(), z.size()), 0);
  EXPECT_EQ(vm::FindLabel(zero.c_str(), zero.size()), 0) << zero;
}

TEST_F(TablesTest, DamagedLabelAndListFilesAreRefused) {
  Bytes t = LabelTable({{"abc", 1}}, 0);
  // Cuts into the tail of the only record, after its name, hash and command.
  t.resize(t.size() - 2);
  EXPECT_NE(vm::LoadLabelTableImage(t.data(), t.size()), 0);
  Bytes huge = LabelTable({}, 0);
  // Offset 8 is the record count. It now claims 2147483647 records while the file ends after the
  // bucket table.
  WriteLE32(huge.data() + 8, 0x7FFFFFFF);
  EXPECT_NE(vm::LoadLabelTableImage(huge.data(), huge.size()), 0);
  GameBuilder g;
  g.AddScript(Main(), "a_rather_long_name.txt");
  Bytes list = g.KvtList();
  // The name length follows the entry number. The real name has 22 bytes, so 1000 reaches past the
  // end of the file.
  WriteLE32(list.data() + 16, 1000);  // name length beyond the file
  EXPECT_NE(vm::LoadScriptListImage(list.data(), list.size()), 0);
  EXPECT_TRUE(HasError(vm::kErrEngineFileRead)) << ErrorList();
}

}  // namespace
}  // namespace kavro::test
