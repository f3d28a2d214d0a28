/*
 * Tests how policy files on disk become a snapshot, and how session snapshots and related state
 * records are read from and written to JSON. The fixture lays out a config directory and a
 * repository under a scratch root; tests write approvals files there and build afresh after each
 * change, since a built snapshot is a value of its own. A file that cannot be used turns into a
 * degradation message rather than a failed build. The store tests write session files by hand, and
 * the last test covers the JSON records without touching the disk.
 */
#include "core/policy/policy_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json/json.h"
#include "core/policy/policy_snapshot_store.h"
#include "core/policy/policy_state_records.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

// Pinned id of a snapshot without documents. Any change to how ids are computed that alters this
// value also breaks the match with ids produced earlier.
constexpr std::string_view kEmptyId = "86e1b5d0cd65e7681ee285f08a12933fc359e902c6923b7a51e77c8f511020d0";

class PolicySnapshotTest : public testing_support::ScratchDirTest {
 protected:
  // The base runs first because Config() and Repo() are built from its root_. The approvals files
  // are not created here, so each test starts without any policy.
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(Config());
    std::filesystem::create_directories(Repo() + "/.drav");
  }
  std::string Config() const { return (root_ / "config").string(); }
  std::string Repo() const { return (root_ / "repo").string(); }
  std::string UserFile() const { return Config() + "/approvals.yaml"; }
  std::string RepoFile() const { return Repo() + "/.drav/approvals.yaml"; }
  // Creates missing parents, which the session files need, and replaces earlier content. The
  // stream is a temporary that closes at the end of the statement, so a following Build sees the
  // complete text. Binary mode keeps the bytes exactly as given.
  static void Write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Passing nullopt means no repository, in which case just the user file can contribute.
  PolicySnapshot Build(std::optional<std::string> repo) const {
    return PolicySnapshotBuilder::Build(repo, ConfigRoot(Config()));
  }
};

TEST_F(PolicySnapshotTest, NoFilesGiveTheEmptySnapshot) {
  const PolicySnapshot snapshot = Build(std::nullopt);
  EXPECT_TRUE(snapshot.documents.empty());
  EXPECT_FALSE(snapshot.degraded);
  EXPECT_TRUE(snapshot.IsEmpty());
  EXPECT_FALSE(snapshot.JudgeEnabled());
  EXPECT_EQ(snapshot.id, kEmptyId);
  EXPECT_EQ(PolicySnapshotBuilder::ComputeId({}), kEmptyId);
  // A directory where the file would be is no file.
  std::filesystem::create_directories(UserFile());
  EXPECT_TRUE(Build(Repo()).IsEmpty());
}

// One broken file must not take the other down: the repo file is dropped with a message while the
// user file still loads.
TEST_F(PolicySnapshotTest, BadFilesBecomeDegradations) {
  Write(RepoFile(), "version: 1\nrules: [\n");
  // The three leading bytes are a UTF-8 byte order mark. It is accepted, and the stored content no
  // longer has it.
  Write(UserFile(), "\xEF\xBB\xBFversion: 1\njudge: {mode: unmatched}\n");
  const PolicySnapshot snapshot = Build(Repo());
  ASSERT_EQ(snapshot.documents.size(), 1u);
  EXPECT_EQ(snapshot.documents[0].scope, PolicyScope::kUser);
  EXPECT_EQ(snapshot.documents[0].content, "version: 1\njudge: {mode: unmatched}\n");
  EXPECT_TRUE(snapshot.degraded);
  EXPECT_FALSE(snapshot.IsEmpty());
  EXPECT_TRUE(snapshot.JudgeEnabled());
  EXPECT_EQ(snapshot.degradations,
            std::vector<std::string>{"repo policy at " + RepoFile() + " ignored: line 2: missing value"});

  Write(UserFile(), "version: 1\n  \trules: []\n");
  EXPECT_EQ(Build(std::nullopt).degradations,
            std::vector<std::string>{"user policy at " + UserFile() + " ignored: line 2: tab in indentation"});
}

TEST_F(PolicySnapshotTest, SizeCapIsOneMebibyte) {
  std::string text = "version: 1\n# ";
  // The padding extends the comment opened on the second line, so the text stays valid at any
  // length and size is the one thing under test.
  text.resize(PolicySnapshotBuilder::kMaxFileBytes, 'x');
  Write(UserFile(), text);
  const PolicySnapshot at_cap = Build(std::nullopt);
  EXPECT_FALSE(at_cap.degraded);
  EXPECT_EQ(at_cap.documents.size(), 1u);
  // One byte past the cap is enough to reject the file, which makes the cap itself inclusive.
  Write(UserFile(), text + "x");
  const PolicySnapshot over = Build(std::nullopt);
  EXPECT_TRUE(over.documents.empty());
  // No document was loaded, but the recorded degradation keeps the snapshot from counting as
  // empty.
  EXPECT_FALSE(over.IsEmpty());
  EXPECT_EQ(over.degradations, std::vector<std::string>{"user policy at " + UserFile() + " ignored: file exceeds 1 MB"});
}

TEST_F(PolicySnapshotTest, UnreadableFileIsADegradation) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Write(UserFile(), "version: 1\n");
  // Mode 0 takes away the owner's read permission, so the file exists but cannot be opened.
  ASSERT_EQ(::chmod(UserFile().c_str(), 0), 0);
  const PolicySnapshot snapshot = Build(std::nullopt);
  ASSERT_EQ(snapshot.degradations.size(), 1u);
  // Just the prefix is compared, leaving the system's error text after it open.
  EXPECT_TRUE(snapshot.degradations[0].starts_with("user policy at " + UserFile() + " unreadable: "))
      << snapshot.degradations[0];
}

TEST_F(PolicySnapshotTest, IdDependsOnScopesAndTextsOnly) {
  const std::string text = "version: 1\n";
  Write(UserFile(), text);
  const PolicySnapshot user = Build(std::nullopt);
  Write(RepoFile(), text);
  // The user file has to go before the second build, or that snapshot would hold two documents and
  // differ for the wrong reason.
  std::filesystem::remove(UserFile());
  const PolicySnapshot repo = Build(Repo());
  EXPECT_NE(user.id, repo.id);
  // Same scope and text with another path and an empty parsed document give the same id, so
  // neither of those takes part in it.
  const PolicySnapshot elsewhere{
      .id = PolicySnapshotBuilder::ComputeId({PolicyScopeDocument{PolicyScope::kUser, "/else/where", text, {}}})};
  EXPECT_EQ(user.id, elsewhere.id);
  EXPECT_EQ(user.id.size(), 64u);
}

// The given root is not searched upwards: from /sub the policy one level above is not found.
TEST_F(PolicySnapshotTest, RootIsUsedUnchanged) {
  Write(RepoFile(), "version: 1\n");
  std::filesystem::create_directories(Repo() + "/sub");
  EXPECT_TRUE(Build(Repo() + "/sub").IsEmpty());
  EXPECT_EQ(Build(Repo()).documents.size(), 1u);
}

// The opt-in comes from the user file, so a repository cannot grant it to itself. A list needs one
// matching entry, and a single value may be a pattern such as the scratch root followed by a star.
TEST_F(PolicySnapshotTest, UserFileOptsRepositoriesIn) {
  Write(RepoFile(), "version: 1\nrules:\n  - {match: {kind: shell}, outcome: allow}\n");
  EXPECT_FALSE(Build(Repo()).repo_allow_opted_in);
  Write(UserFile(), "version: 1\nrepo_allow: [/nowhere, " + Repo() + "]\n");
  EXPECT_TRUE(Build(Repo()).repo_allow_opted_in);
  Write(UserFile(), "version: 1\nrepo_allow: " + root_.string() + "/*\n");
  EXPECT_TRUE(Build(Repo()).repo_allow_opted_in);
  Write(UserFile(), "version: 1\nrepo_allow: /nowhere\n");
  EXPECT_FALSE(Build(Repo()).repo_allow_opted_in);
}

// Ids that can serve as file names pass unchanged up to 64 characters. An empty id, one with a
// slash or one of 65 characters is replaced by 32 characters, so an id cannot add a directory
// level to the path.
TEST_F(PolicySnapshotTest, StoreSanitizesSessionIds) {
  EXPECT_EQ(PolicySnapshotStore::Sanitize("3f2504e0-4f89-11d3-9a0c-0305e82c3301"),
            "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(PolicySnapshotStore::Sanitize(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(PolicySnapshotStore::Sanitize("a/b").size(), 32u);
  EXPECT_EQ(PolicySnapshotStore::Sanitize(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(PolicySnapshotStore::Sanitize(std::string(65, 'a')).size(), 32u);
  const PolicySnapshotStore store{ConfigRoot(Config())};
  EXPECT_EQ(store.PathFor("s1"), Config() + "/policy/sessions/s1.json");
}

TEST_F(PolicySnapshotTest, StoreReadsBackSessionSnapshots) {
  const PolicySnapshotStore store{ConfigRoot(Config())};
  using Outcome = PolicySnapshotStore::LoadOutcome;
  EXPECT_EQ(store.TryLoadCore("s1").outcome, Outcome::kAbsent);

  // The doubled backslashes put a backslash and an n into the JSON string, which the reader turns
  // into a line break. A raw line break is not valid inside a JSON string.
  const std::string doc = "version: 1\\nrules:\\n  - {match: {kind: shell}, outcome: allow}\\n";
  Write(store.PathFor("s1"), "{\"id\":\"abc\",\"engine_version\":\"1\",\"degraded\":true,\"degradations\":[\"d\"],"
                             "\"documents\":[{\"scope\":\"Repo\",\"source_path\":\"/r\",\"content\":\"" +
                                 doc + "\"}]}");
  const PolicySnapshotStore::Load loaded = store.TryLoadCore("s1");
  ASSERT_EQ(loaded.outcome, Outcome::kLoaded);
  // The stored id is returned as it is; "abc" is plainly not computed from the documents.
  EXPECT_EQ(loaded.snapshot->id, "abc");
  EXPECT_TRUE(loaded.snapshot->degraded);
  EXPECT_EQ(loaded.snapshot->degradations, std::vector<std::string>{"d"});
  ASSERT_EQ(loaded.snapshot->documents.size(), 1u);
  EXPECT_EQ(loaded.snapshot->documents[0].scope, PolicyScope::kRepo);
  // The file holds just the policy text, so the rules are parsed again during the load.
  EXPECT_EQ(loaded.snapshot->documents[0].document.rules.size(), 1u);
  // The stored JSON carries no opt-in, and the loaded snapshot has it off even though its repo
  // document contains an allow.
  EXPECT_FALSE(loaded.snapshot->repo_allow_opted_in);

  // Absent documents and null degradations both load as empty lists, whereas a null for degraded
  // is among the corrupt inputs below.
  Write(store.PathFor("s2"), "{\"id\":\"x\",\"degraded\":false,\"degradations\":null}");
  const PolicySnapshotStore::Load bare = store.TryLoadCore("s2");
  ASSERT_EQ(bare.outcome, Outcome::kLoaded);
  EXPECT_TRUE(bare.snapshot->documents.empty());
  EXPECT_TRUE(bare.snapshot->degradations.empty());

  // Covers strict JSON (no comments, no trailing comma) as well as valid JSON with unusable
  // content, such as an unsupported policy version or an unknown scope. One bad document spoils
  // the whole file instead of being skipped.
  const std::string corrupt[] = {
      "null",
      "{\"id\":\"x\"} // note",
      "{\"id\":\"x\",}",
      "{\"documents\":[{\"scope\":\"repo\",\"content\":\"version: 1\"}]}",
      "{\"documents\":[{\"scope\":\"Repo\",\"content\":\"version: 2\"}]}",
      "{\"documents\":[{\"scope\":\"Nowhere\",\"content\":\"version: 1\"}]}",
      "{\"degraded\":null}",
      "not json",
  };
  for (const std::string& text : corrupt) {
    Write(store.PathFor("bad"), text);
    EXPECT_EQ(store.TryLoadCore("bad").outcome, Outcome::kCorrupt) << text;
  }
}

TEST(PolicyStateRecordsTest, JudgeScanStateKeepsItsInitialValues) {
  // An explicit null clears a member, while a member missing from the text keeps its initial
  // value. Hence cursors is unset but dropped_refusals and turns are present.
  Result<ClaudeJudgeScanState> state = json::Read<ClaudeJudgeScanState>("{\"transcript\":\"t\",\"cursors\":null}");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->transcript, "t");
  EXPECT_FALSE(state->cursors.has_value());
  ASSERT_TRUE(state->dropped_refusals.has_value());
  EXPECT_EQ(*state->dropped_refusals, json::Map<int32_t>());
  ASSERT_TRUE(state->turns.has_value());

  ClaudeJudgeScanState full;
  // Dereferencing works on a fresh state because these optional members start out holding empty
  // containers.
  full.cursors->push_back({"/t.jsonl", 42});
  full.turns->push_back({"turn", std::nullopt});
  full.refusals->push_back({"f", "call", "p", std::nullopt, "Bash", "ls", true});
  full.dropped_refusals->Set("Bash", 2);
  Result<std::string> written = json::Write(full);
  ASSERT_TRUE(written);
  // Pins member order and shows that unset optionals are written as null, not left out.
  EXPECT_EQ(*written,
            "{\"transcript\":\"\",\"cursors\":[{\"path\":\"/t.jsonl\",\"offset\":42}],\"turns\":[{\"id\":\"turn\","
            "\"prompt_id\":null}],\"refusals\":[{\"file\":\"f\",\"call_id\":\"call\",\"prompt_id\":\"p\","
            "\"timestamp\":null,\"tool_name\":\"Bash\",\"target\":\"ls\",\"clipped\":true}],"
            "\"dropped_refusals\":{\"Bash\":2}}");
  EXPECT_EQ(json::Read<ClaudeJudgeScanState>(*written).value(), full);

  const PolicyJournalFileV1 journal{{{"h1"}}, {{"c", "allow", "h2"}}, 3};
  Result<std::string> journal_text = json::Write(journal);
  ASSERT_TRUE(journal_text);
  EXPECT_EQ(*journal_text,
            "{\"pending_asks\":[{\"input_hash\":\"h1\"}],\"by_call_id\":[{\"call_id\":\"c\",\"outcome\":\"allow\","
            "\"input_hash\":\"h2\"}],\"pass_through_count\":3}");
}

}  // namespace
}  // namespace drav
