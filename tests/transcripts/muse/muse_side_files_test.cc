// Muse's side files in a scratch home: the hosted-session markers (names,
// bytes, permissions, reads and the sweep by age) and the model catalog
// merged from real catalog files.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/process/process_start_token.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "transcripts/muse/muse_hosted_session_marker.h"
#include "transcripts/muse/muse_model_catalog.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same UUID in two notations. The digits are the lower-case form used as the marker's file
// name, so the two constants have to change together.
constexpr char kMarkerSession[] = "9F8E7D6C-5B4A-4321-8FED-CBA987654321";
constexpr char kMarkerDigits[] = "9f8e7d6c5b4a43218fedcba987654321";

// The members not set here keep their defaults, which are written as null. The time has two
// decimals on purpose: .48 must come back as .48, with no zeros added.
MuseHostedSessionMarker SampleMarker(std::string session = kMarkerSession) {
  return MuseHostedSessionMarker{.session_id = std::move(session),
                                 .agent_id = "agent-1",
                                 .daemon_id = "d1",
                                 .daemon_epoch = "e1",
                                 .written_at = *json::DateTimeOffset::Parse("2025-03-07T09:15:02.48+00:00")};
}

// A file that cannot be opened gives an empty string, so a missing marker shows up as a text
// mismatch in the caller.
std::string ReadMarkerFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat so that a link reports its own mode, not its target's. The mask keeps the nine
// permission bits and drops the file type.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class MuseSideFilesTest : public testing_support::ScratchDirTest {
 protected:
  std::string Home() const { return (root_ / "home").string(); }
  // Spells the layout out by hand instead of asking PathFor, so that a change of folder in the
  // code under test is noticed.
  fs::path MarkerDir() const { return root_ / "home" / ".config" / "drav" / "muse-hosted"; }
  void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(MuseSideFilesTest, EveryNotationOfASessionIdNamesOneMarkerFile) {
  const std::string expected = (MarkerDir() / (std::string(kMarkerDigits) + ".json")).string();
  // Upper case, missing dashes, braces and outer spaces must all lead to one file; otherwise a
  // session written in one notation could not be found in another.
  for (const std::string_view id : {std::string_view(kMarkerSession), std::string_view(kMarkerDigits),
                                    std::string_view("{9f8e7d6c-5b4a-4321-8fed-cba987654321}"),
                                    std::string_view(" 9F8E7D6C5B4A43218FEDCBA987654321 ")}) {
    Result<std::string> path = MuseHostedSessionMarker::PathFor(Home(), id);
    ASSERT_TRUE(path) << id;
    EXPECT_EQ(*path, expected) << id;
  }
  // The last id holds the right digits behind "../" and must be refused, since the id becomes part
  // of a path. Delete returns nothing to check; the call shows that it copes with a bad id.
  for (const std::string& id :
       std::vector<std::string>{"", "session-1", "9f8e7d6c-5b4a-4321-8fed", "../9f8e7d6c5b4a43218fedcba987654321"}) {
    Result<std::string> path = MuseHostedSessionMarker::PathFor(Home(), id);
    ASSERT_FALSE(path) << id;
    EXPECT_EQ(path.error().message, "A Muse session id is a UUID.") << id;
    EXPECT_FALSE(MuseHostedSessionMarker::TryRead(Home(), id)) << id;
    MuseHostedSessionMarker::Delete(Home(), id);
    EXPECT_FALSE(MuseHostedSessionMarker::Write(Home(), SampleMarker(id))) << id;
  }
}

TEST_F(MuseSideFilesTest, AMarkerIsOneCompactLineWithEveryMemberAndOnlyItsOwnerMayReadIt) {
  ASSERT_TRUE(MuseHostedSessionMarker::Write(Home(), SampleMarker()));
  const fs::path path = MarkerDir() / (std::string(kMarkerDigits) + ".json");
  // Compares the whole file, which fixes the member order, the explicit nulls and the absence of a
  // final newline.
  EXPECT_EQ(
      ReadMarkerFile(path),
      std::string(R"({"session_id":")") + kMarkerSession +
          R"(","agent_id":"agent-1","daemon_id":"d1","daemon_epoch":"e1","written_at":"2025-03-07T09:15:02.48+00:00",)"
          R"("config_dir":null,"server_url":null,"profile":null,"session_kind":null,"flow_role":null,)"
          R"("owner_token":null,"owner_pid":null})");
  EXPECT_EQ(ModeOf(MarkerDir()), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // Read with the bare digits although it was written with the dashed id. The session_id inside
  // keeps the spelling it was written with, so the two markers compare equal.
  EXPECT_EQ(MuseHostedSessionMarker::TryRead(Home(), kMarkerDigits), SampleMarker());

  // Has the same session id, so this write replaces the file checked above.
  MuseHostedSessionMarker owned = SampleMarker().WithOwner("linux:boot:42", 4242);
  owned.config_dir = "/srv/drav";
  owned.session_kind = "flow_participant";
  ASSERT_TRUE(MuseHostedSessionMarker::Write(Home(), owned));
  EXPECT_NE(ReadMarkerFile(path).find(R"("config_dir":"/srv/drav",)"), std::string::npos);
  EXPECT_TRUE(ReadMarkerFile(path).ends_with(R"("owner_token":"linux:boot:42","owner_pid":4242})"));
  EXPECT_EQ(MuseHostedSessionMarker::TryRead(Home(), kMarkerSession), owned);

  // A link planted at the marker's path is replaced; its target is untouched.
  fs::remove(path);
  WriteFile(root_ / "target.json", "kept");
  fs::create_symlink(root_ / "target.json", path);
  ASSERT_TRUE(MuseHostedSessionMarker::Write(Home(), SampleMarker()));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadMarkerFile(root_ / "target.json"), "kept");

  MuseHostedSessionMarker::Delete(Home(), kMarkerSession);
  EXPECT_FALSE(fs::exists(path));
  // The file is already gone, and deleting it again must be harmless.
  MuseHostedSessionMarker::Delete(Home(), kMarkerSession);
}

TEST_F(MuseSideFilesTest, ContentThatIsNoMarkerReadsAsNone) {
  const fs::path path = MarkerDir() / (std::string(kMarkerDigits) + ".json");
  // No file has been written yet, which reads the same as unusable content: no marker and no
  // error.
  EXPECT_FALSE(MuseHostedSessionMarker::TryRead(Home(), kMarkerSession));
  ASSERT_TRUE(MuseHostedSessionMarker::Write(Home(), SampleMarker().WithOwner("t", 7)));
  // The text ends with its closing brace, so each shorter prefix is incomplete JSON.
  const std::string whole = ReadMarkerFile(path);
  // Every cut of a written marker is no marker.
  for (size_t length = 0; length < whole.size(); ++length) {
    WriteFile(path, whole.substr(0, length));
    EXPECT_FALSE(MuseHostedSessionMarker::TryRead(Home(), kMarkerSession)) << whole.substr(0, length);
  }
  // Valid JSON that is no object, a pid of the wrong type, a trailing comma and a comment: each
  // makes the whole marker unreadable, not just the one member.
  for (const std::string& text : {std::string("null"), std::string(R"({"owner_pid":"7"})"),
                                  std::string(R"({"agent_id":"a",})"), std::string(R"({/*x*/"agent_id":"a"})")}) {
    WriteFile(path, text);
    EXPECT_FALSE(MuseHostedSessionMarker::TryRead(Home(), kMarkerSession)) << text;
  }
  // Unknown members are ignored, missing ones take their defaults.
  WriteFile(path, R"({"agent_id":"a","extra":[1],"Owner_Pid":"x"})");
  // Member names are case-sensitive: Owner_Pid is an unknown member, so its string value does no
  // harm and owner_pid stays unset.
  const std::optional<MuseHostedSessionMarker> sparse = MuseHostedSessionMarker::TryRead(Home(), kMarkerSession);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->agent_id, "a");
  EXPECT_EQ(sparse->written_at, json::DateTimeOffset{});
  EXPECT_FALSE(sparse->owner_pid);
}

TEST_F(MuseSideFilesTest, TheSweepDeletesMarkersOlderThanTheAgeUnlessTheirOwnerStillRuns) {
  // Content that is no marker is aged by its file's modification time, which
  // each file is given against the clock.
  const testing_support::ManualClock clock(std::chrono::sys_days(
      std::chrono::year_month_day(std::chrono::year(2026), std::chrono::June, std::chrono::day(1))));
  const auto now = clock.UtcNow();
  // Sets the modification time relative to the manual clock, not the machine's. The conversion is
  // needed because file times use a clock of their own.
  auto age_file = [&](const fs::path& path, std::chrono::hours age) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(now - age));
  };
  // A negative age gives a time in the future, as in the c-future row.
  auto marker_written = [&](std::chrono::hours ago) {
    MuseHostedSessionMarker marker = SampleMarker();
    marker.written_at = json::DateTimeOffset::FromSystemTime(now - ago);
    return *json::Write(marker);
  };
  // The test process stands in for a live owner: its pid and start token both match a running
  // process.
  const std::string running_token = ProcessStartToken::ForPid(::getpid()).value();
  MuseHostedSessionMarker owned = SampleMarker().WithOwner(running_token, ::getpid());
  owned.written_at = json::DateTimeOffset::FromSystemTime(now - 30h);
  // Same live pid but a different start token, as when the system hands a dead owner's pid to
  // another process. The pid alone must not keep the marker.
  MuseHostedSessionMarker reused = SampleMarker().WithOwner("linux:another-boot:1", ::getpid());
  reused.written_at = owned.written_at;
  struct Case {
    std::string name;
    std::string text;
    std::chrono::hours file_age;
    bool kept;
  };
  // The limit is 24 hours. Where a marker can be read, its written_at decides: a-23h stays
  // although its file is 48 hours old, and b-25h goes although its file is new. d-no-stamp reads
  // with the default time, which is far in the past, so it goes too. The invalid, null and empty
  // files are judged by file age. l-other.txt is old but has another extension.
  const std::vector<Case> cases = {
      {"a-23h.json", marker_written(23h), 48h, true},
      {"b-25h.json", marker_written(25h), 0h, false},
      {"c-future.json", marker_written(-2h), 48h, true},
      {"d-no-stamp.json", R"({"agent_id":"a"})", 0h, false},
      {"e-invalid-old.json", "{not json", 25h, false},
      {"f-invalid-new.json", "{not json", 23h, true},
      {"g-null-old.json", "null", 25h, false},
      {"h-null-new.json", "null", 0h, true},
      {"i-empty-old.json", "", 25h, false},
      {"j-owned.json", *json::Write(owned), 30h, true},
      {"k-pid-reused.json", *json::Write(reused), 30h, false},
      {"l-other.txt", "null", 48h, true},
  };
  for (const Case& c : cases) {
    WriteFile(MarkerDir() / c.name, c.text);
    // Has to follow the write, which sets the modification time to the present.
    age_file(MarkerDir() / c.name, c.file_age);
  }
  // Markers are looked for at the top level only.
  WriteFile(MarkerDir() / "nested" / "m-old.json", "null");
  age_file(MarkerDir() / "nested" / "m-old.json", 48h);
  // A folder whose name ends like a marker's must survive the sweep as well.
  fs::create_directories(MarkerDir() / "n-dir.json");

  MuseHostedSessionMarker::Sweep(Home(), clock, 24h);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(MarkerDir() / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(MarkerDir() / "nested" / "m-old.json"));
  EXPECT_TRUE(fs::exists(MarkerDir() / "n-dir.json"));

  fs::remove_all(MarkerDir());
  MuseHostedSessionMarker::Sweep(Home(), clock, 24h);
  // Sweeping a missing folder must neither fail nor create it.
  EXPECT_FALSE(fs::exists(MarkerDir()));
}

class MuseModelCatalogTest : public testing_support::ScratchDirTest {
 protected:
  // `rows` is pasted between the brackets as it stands, which lets a test pass malformed rows or a
  // stray comma. `head` replaces the format members that decide whether the catalog is accepted.
  void WriteCatalog(const std::string& name, const std::string& rows,
                    const std::string& head = R"("schema_version":2,"provider_id":"meta")") {
    fs::create_directories(root_ / "model-catalog");
    std::ofstream(root_ / "model-catalog" / name) << "{" << head << R"(,"rows":[)" << rows << "]}";
  }
  // Joins value and label so that one comparison covers both and the order. No catalog and an
  // empty one look alike here, so tests that expect nothing call Read themselves.
  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (const VendorModelOption& option :
         MuseModelCatalog::Read((root_ / "model-catalog").string()).value_or(std::vector<VendorModelOption>{})) {
      ids.push_back(option.value + "=" + option.label);
    }
    return ids;
  }
};

// `more` follows a complete member and has to begin with a comma.
std::string CatalogRow(const std::string& id, const std::string& more = "") {
  return R"({"model_id":")" + id + R"(","visibility":"visible")" + more + "}";
}

TEST_F(MuseModelCatalogTest, TheVisibleRowsOfKnownCatalogsAreMergedInDisplayOrder) {
  // The catalog folder does not exist yet: Files gives an empty list, and Read gives no value
  // instead of an empty list.
  EXPECT_TRUE(MuseModelCatalog::Files((root_ / "model-catalog").string()).empty());
  EXPECT_EQ(MuseModelCatalog::Read((root_ / "model-catalog").string()), std::nullopt);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, rows
    std::vector<std::string> ids;
  };
  // In the last row 3000000000 is above the 32-bit limit of 2147483647 and 1.0 is not written as
  // an integer, so both rows count as having no order and follow m1, sorted by id: big, frac. The
  // bare string, the empty id and the row without visibility are dropped, and their neighbours
  // stay. In the first-file row b.json is written first but a.json wins, so file name order
  // decides.
  const std::vector<Case> cases = {
      {"display orders 2, none and 1",
       {{"a.json", CatalogRow("m2", R"(,"display_order":2)") + "," + CatalogRow("mx") + "," +
                       CatalogRow("m1", R"(,"display_order":1)")}},
       {"m1=m1", "m2=m2", "mx=mx"}},
      {"equal orders: newest release first, undated last, then id",
       {{"a.json", CatalogRow("jan", R"(,"display_order":1,"release_date":"2025-01-10")") + "," +
                       CatalogRow("none-b", R"(,"display_order":1)") + "," +
                       CatalogRow("none-a", R"(,"display_order":1)") + "," +
                       CatalogRow("mar", R"(,"display_order":1,"release_date":"2025-03-02")")}},
       {"mar=mar", "jan=jan", "none-a=none-a", "none-b=none-b"}},
      {"the first file of an id wins",
       {{"b.json", CatalogRow("m1", R"(,"display_label":"B")")},
        {"a.json", CatalogRow("m1", R"(,"display_label":"A")")}},
       {"m1=A"}},
      {"a hidden row shadows nothing",
       {{"a.json", R"({"model_id":"m1","visibility":"hidden","display_label":"A"})"},
        {"b.json", CatalogRow("m1", R"(,"display_label":"B")")}},
       {"m1=B"}},
      {"labels: empty gives the id, blank is kept",
       {{"a.json", CatalogRow("m1", R"(,"display_label":"","display_order":1)") + "," +
                       CatalogRow("m2", R"(,"display_label":" ","display_order":2)")}},
       {"m1=m1", "m2= "}},
      {"an order out of range counts as none; malformed rows are skipped",
       {{"a.json", CatalogRow("big", R"(,"display_order":3000000000)") + R"(,"m0",{"model_id":""},{"model_id":"v"},)" +
                       CatalogRow("m1", R"(,"display_order":5)") + "," +
                       CatalogRow("frac", R"(,"display_order":1.0)")}},
       {"m1=m1", "big=big", "frac=frac"}},
  };
  for (const Case& c : cases) {
    // Without this a b.json from an earlier row would be merged into the next one.
    fs::remove_all(root_ / "model-catalog");
    for (const auto& [name, rows] : c.files) WriteCatalog(name, rows);
    EXPECT_EQ(Ids(), c.ids) << c.name;
  }
}

TEST_F(MuseModelCatalogTest, CatalogsOfAnotherFormatOrNotStrictJsonGiveNothing) {
  // The version has to be the integer 2, so 1, 2.0 and "2" are refused; the provider has to be
  // present and match in case.
  for (const std::string& head : std::vector<std::string>{
           R"("schema_version":1,"provider_id":"meta")", R"("schema_version":2.0,"provider_id":"meta")",
           R"("schema_version":"2","provider_id":"meta")", R"("schema_version":2,"provider_id":"Meta")",
           R"("schema_version":2)"}) {
    fs::remove_all(root_ / "model-catalog");
    WriteCatalog("a.json", CatalogRow("m1"), head);
    EXPECT_EQ(MuseModelCatalog::Read((root_ / "model-catalog").string()), std::nullopt) << head;
  }
  fs::remove_all(root_ / "model-catalog");
  // The comma after the last row makes the JSON invalid, and the good row before it is lost with
  // the file. The .txt file and the folder named c.json are not catalogs either, so nothing is
  // left to read.
  WriteCatalog("a.json", CatalogRow("m1") + ",");
  WriteCatalog("b.txt", CatalogRow("m2"));
  fs::create_directories(root_ / "model-catalog" / "c.json");
  EXPECT_EQ(MuseModelCatalog::Read((root_ / "model-catalog").string()), std::nullopt);
  // A leading UTF-8 byte order mark is accepted. The bad a.json next to it does not stop m3 from
  // being read.
  std::ofstream(root_ / "model-catalog" / "d.json")
      << "\xEF\xBB\xBF"
      << R"({"schema_version":2,"provider_id":"meta","rows":[)" << CatalogRow("m3") << "]}";
  EXPECT_EQ(MuseModelCatalog::Read((root_ / "model-catalog").string()), (std::vector<VendorModelOption>{{"m3", "m3"}}));
  // Files goes by name and kind, not content: a.json is listed although Read gets nothing from it,
  // while b.txt and the folder c.json are left out.
  EXPECT_EQ(MuseModelCatalog::Files((root_ / "model-catalog").string()),
            (std::vector<std::string>{(root_ / "model-catalog" / "a.json").string(),
                                      (root_ / "model-catalog" / "d.json").string()}));
}

}  // namespace
}  // namespace drav
