/*
 * Tests the code that marks a worktree as trusted in a Codex `config.toml`, and the readers of the
 * default model and the model migrations. Updates run on files in a scratch directory and are
 * checked both byte by byte and by parsing the file again. The rule behind most cases is that an
 * update sets its own entry, or fails and leaves the text as it was, and that repeating it writes
 * nothing. Updates also take a lock kept in a separate directory; one test lets it time out on a
 * manual clock, another has two child processes compete for it in real time.
 */
#include "core/harness/codex/codex_config_toml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/config_file_lock.h"
#include "core/fs/path_text.h"
#include "tests/support/child_run.h"
#include "tests/support/manual_clock.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {

// Stands outside the unnamed namespace because googletest finds it by argument-dependent lookup in
// the namespace of CodexConfigOutcome.
void PrintTo(const CodexConfigOutcome& outcome, std::ostream* out) {
  *out << static_cast<int>(outcome.update) << (outcome.error ? " " + outcome.error->message : "");
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These variables carry the paths from the parent test to its child processes. The first also
// tells the child test that it is running as a child.
constexpr char kChildConfigVariable[] = "DRAV_TEST_CODEX_CONFIG";
constexpr char kChildWorktreeVariable[] = "DRAV_TEST_CODEX_WORKTREE";
constexpr char kChildLocksVariable[] = "DRAV_TEST_CODEX_LOCKS";
// Enough updates per child for the two to overlap, few enough that neither
// waits out the lock on a loaded machine.
constexpr int kChildRounds = 8;

// Fails the write at one named point.
class FailingAt final : public FaultPoints {
 public:
  explicit FailingAt(std::string point) : point_(std::move(point)) {}
  // Notes the name before comparing it, then succeeds for points other than the chosen one, so the
  // write runs normally up to there. The set is mutable because this method is const.
  Result<void> Hit(std::string_view name) const override {
    reached_.insert(std::string(name));
    if (name == point_) return Error::Make(ErrorReason::kIo, "injected failure at " + point_);
    return {};
  }
  mutable std::set<std::string> reached_;

 private:
  std::string point_;
};

using testing_support::ReadText;

// Creates missing parents and writes in binary mode, so later comparisons see exactly these bytes.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Uses `lstat`, so a link would report its own mode and not its target's. The mask drops the file
// type: 0100600 becomes 0600.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The trust level of `key` in the file, read back through the parser.
std::optional<std::string> TrustLevelOf(const fs::path& config, const std::string& key) {
  // A file that does not parse, a `projects` that is no table and a missing entry or level all
  // give nullopt, which then fails the caller's comparison.
  Result<TomlValue> root = TomlConfigFile::Read(config.string());
  if (!root) return std::nullopt;
  const TomlValue& projects = root->as_table().at("projects");
  if (!projects.is_table() || !projects.as_table().contains(key)) return std::nullopt;
  const TomlValue& entry = projects.as_table().at(key);
  if (!entry.is_table() || !entry.as_table().contains("trust_level")) return std::nullopt;
  return entry.as_table().at("trust_level").as_string().str;
}

// Collects files whose name contains `.tmp-`, the mark of a write's temporary; an empty list means
// that the update tidied up after itself.
std::vector<std::string> Leftovers(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

class CodexConfigTomlTest : public testing_support::ScratchDirTest {
 protected:
  // The base class must run first, as the paths are built on `root_`. The Codex home is left
  // uncreated, so that a test can watch it being made or put a link in its place.
  void SetUp() override {
    ScratchDirTest::SetUp();
    home_ = root_ / "home" / ".codex";
    config_ = home_ / "config.toml";
    worktree_ = root_ / "wt" / "one";
    fs::create_directories(worktree_);
  }

  // Uses the same lock directory and clock as Trust, but with failures injected.
  CodexConfigToml Editor(const FaultPoints& faults) const {
    return CodexConfigToml((root_ / "locks").string(), clock_, faults);
  }
  // Builds a new editor for each call, so what one update knows of an earlier one must come from
  // the disk.
  CodexConfigOutcome Trust(const fs::path& worktree) const {
    return CodexConfigToml((root_ / "locks").string(), clock_).TrustWorktree(worktree.string(), config_.string());
  }

  fs::path home_;
  fs::path config_;
  fs::path worktree_;
  // Time stands still unless a test advances it, so a wait for the lock ends when the test
  // decides.
  testing_support::ManualClock clock_;
};

TEST_F(CodexConfigTomlTest, TrustCreatesTheFileOnceAndLeavesItAloneAfter) {
  EXPECT_EQ(Trust(worktree_), (CodexConfigOutcome{CodexConfigUpdate::kUpdated, std::nullopt}));
  EXPECT_EQ(TrustLevelOf(config_, worktree_.string()), "trusted");
  // A file and a home created by the update are open to their owner alone. A file that was already
  // there keeps its mode, as later tests check.
  EXPECT_EQ(ModeOf(config_), 0600u);
  EXPECT_EQ(ModeOf(home_), 0700u);
  EXPECT_TRUE(Leftovers(home_).empty());

  // Set the time back, so that a rewrite would show.
  const auto past = fs::last_write_time(config_) - 1h;
  fs::last_write_time(config_, past);
  const std::string before = ReadText(config_);
  EXPECT_EQ(Trust(worktree_).update, CodexConfigUpdate::kUnchanged);
  // Equal text alone would not tell an untouched file from one rewritten with the same bytes.
  EXPECT_EQ(fs::last_write_time(config_), past);
  EXPECT_EQ(ReadText(config_), before);

  // Another spelling of the same directory is the same project.
  EXPECT_EQ(Trust(root_ / "wt" / "other" / ".." / "one" / ".").update, CodexConfigUpdate::kUnchanged);
}

TEST_F(CodexConfigTomlTest, RelativeWorktreeIsStoredUnderItsAbsolutePath) {
  const fs::path previous = fs::current_path();
  // The current directory belongs to the whole process, so it is put back before any check. `x`
  // does not exist: `./x/../one` has to be resolved as text, giving `wt/one`.
  fs::current_path(root_ / "wt");
  const CodexConfigOutcome outcome = Trust("./x/../one");
  fs::current_path(previous);
  EXPECT_EQ(outcome.update, CodexConfigUpdate::kUpdated);
  EXPECT_EQ(TrustLevelOf(config_, worktree_.string()), "trusted");
}

// What the person had, and what must still be there after the trust.
TEST_F(CodexConfigTomlTest, TrustKeepsThePersonsSettings) {
  const std::string key = worktree_.string();
  struct Case {
    std::string name;
    std::string before;
    std::vector<std::string> kept;  // texts that must survive, in this order
  };
  // `Trusted` with a capital does not count as trusted and is replaced. A `projects` that is a
  // string gives way to the table, and an empty file is a valid start.
  const std::vector<Case> cases = {
      {"untrusted entry replaced", "[projects.\"" + key + "\"]\ntrust_level = \"untrusted\"\n", {}},
      {"other trust spelling replaced", "[projects.\"" + key + "\"]\ntrust_level = \"Trusted\"\n", {}},
      {"projects as a string", "model = \"o3\"\nprojects = \"nonsense\"\n", {"model = \"o3\""}},
      {"comments, order and other tables",
       "# my codex settings\nmodel = \"gpt-5\" # the default\napproval_policy = \"never\"\n\n"
       "[projects.\"/home/me/code\"]\ntrust_level = \"trusted\"\n\n[mcp_servers.docs]\ncommand = \"docs-server\"\n",
       // An end-of-line comment stays at the end of its line.
       {"# my codex settings", "model = \"gpt-5\" # the default", "approval_policy", "/home/me/code",
        "[mcp_servers.docs]", "docs-server"}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(config_, c.before);
    // The mode of a newly written file depends on the umask, so it is read here and not assumed.
    const mode_t mode = ModeOf(config_);
    EXPECT_EQ(Trust(worktree_).update, CodexConfigUpdate::kUpdated);
    const std::string after = ReadText(config_);
    EXPECT_EQ(TrustLevelOf(config_, key), "trusted") << after;
    size_t position = 0;
    for (const std::string& text : c.kept) {
      // Each search begins where the last text was found, which checks the order as well as the
      // presence. After a miss the position stays, so the remaining texts are still looked for.
      const size_t found = after.find(text, position);
      EXPECT_NE(found, std::string::npos) << text << " in\n" << after;
      if (found != std::string::npos) position = found;
    }
    // The person's file keeps its mode.
    EXPECT_EQ(ModeOf(config_), mode);
  }
}

// The trust is written into the person's text: the bytes after are the bytes
// before with only the trust entry set, whatever the file's style.
TEST_F(CodexConfigTomlTest, TrustEditsOnlyItsOwnEntryInThePersonsText) {
  const std::string key = worktree_.string();
  const std::string header = "[projects.\"" + key + "\"]";
  // Full of spellings that parsing and printing again could change: wide spacing, double blank
  // lines, a hex number with an underscore, an exponent. The multi-line string holds the very
  // header and key being looked for, which must be taken as text and not as the project's entry.
  const std::string styled =
      "# my codex settings\n"
      "model = \"gpt-5\"   # the default, keep it\n"
      "approval_policy = \"never\"\n"
      "\n"
      "\n"
      "sandbox_workspace_write = { network_access = true, writable_roots = [\"/tmp\", \"/var/tmp\"] }\n"
      "flags = [1, 2, 3]\n"
      "max_bytes = 0xFF_FF # hex, as I like it\n"
      "ratio = 1e3\n"
      "notes = \"\"\"\n" + header + "\ntrust_level = \"untrusted\"\n\"\"\"\n"
      "\n"
      "[mcp_servers.docs]\n"
      "command = \"docs-server\"  # stays here\n";
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // A missing entry goes to the end after a blank line, and a missing final newline is added
  // first. An existing value is exchanged in place, so `'untrusted'  # mine` becomes `"trusted"  #
  // mine` with its spacing kept. A table without the key gets it right below the header. A string
  // `projects` loses its line. In the last case `"[projects]"` inside an array is a value and must
  // not pass for a header.
  const std::vector<Case> cases = {
      {"a styled file without the project", styled, styled + "\n" + header + "\ntrust_level = \"trusted\"\n"},
      {"no final newline", "model = \"o3\"", "model = \"o3\"\n\n" + header + "\ntrust_level = \"trusted\"\n"},
      {"the entry's value replaced where it stands",
       "a = 1\n" + header + "\n  trust_level   =  'untrusted'  # mine\nother = 0x10\n\n[z]\n",
       "a = 1\n" + header + "\n  trust_level   =  \"trusted\"  # mine\nother = 0x10\n\n[z]\n"},
      {"the key added under its table's header", header + " # my project\nother = [ 1,2 ]\n[z]\n",
       header + " # my project\ntrust_level = \"trusted\"\nother = [ 1,2 ]\n[z]\n"},
      {"a dotted entry at the top", "projects.\"" + key + "\".trust_level = \"no\" # x\n[z]\n",
       "projects.\"" + key + "\".trust_level = \"trusted\" # x\n[z]\n"},
      {"a string where the table goes", "model = \"o3\"\nprojects = \"nonsense\"\n# end\n",
       "model = \"o3\"\n# end\n\n" + header + "\ntrust_level = \"trusted\"\n"},
      {"an array of tables spans lines", "[[hooks]]\ncmd = [\n  \"[projects]\",\n]\n",
       "[[hooks]]\ncmd = [\n  \"[projects]\",\n]\n\n" + header + "\ntrust_level = \"trusted\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(config_, c.before);
    // Sets 0644 outright so that the check below does not depend on the umask; the update must not
    // narrow it to the 0600 of a new file.
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    EXPECT_EQ(Trust(worktree_), (CodexConfigOutcome{CodexConfigUpdate::kUpdated, std::nullopt}));
    EXPECT_EQ(ReadText(config_), c.after);
    EXPECT_EQ(ModeOf(config_), 0644u);
    // The second run must recognise the entry the first one wrote, in whichever form it stands.
    EXPECT_EQ(Trust(worktree_).update, CodexConfigUpdate::kUnchanged);
  }
}

// A projects table the text cannot take the entry into without a rewrite is
// left as the person wrote it, and the failure says why.
TEST_F(CodexConfigTomlTest, ATableOnlyARewriteCouldChangeIsLeftAlone) {
  // In the first case `projects` itself is an inline table, in the second the project's entry is
  // one. Neither can take the new value as a plain edit of the text.
  const std::string cases[] = {
      "projects = { \"/elsewhere\" = { trust_level = \"trusted\" } }\n",
      "[projects]\n\"" + worktree_.string() + "\" = { trust_level = \"untrusted\" }\n",
  };
  for (const std::string& before : cases) {
    SCOPED_TRACE(before);
    WriteText(config_, before);
    const CodexConfigOutcome outcome = Trust(worktree_);
    EXPECT_EQ(outcome.update, CodexConfigUpdate::kFailed);
    ASSERT_TRUE(outcome.error);
    // The code marks the content as the cause, as for broken TOML, and not a failed write.
    EXPECT_EQ(outcome.error->code, ErrorReason::kInvalid);
    EXPECT_NE(outcome.error->message.find("was left as it is"), std::string::npos) << outcome.error->message;
    EXPECT_EQ(ReadText(config_), before);
  }
}

TEST_F(CodexConfigTomlTest, LinksOnThePathAreRefusedAndTheTargetIsKept) {
  const fs::path elsewhere = root_ / "elsewhere";
  const std::string original = "model = \"mine\"\n";
  struct Case {
    std::string name;
    std::function<fs::path()> arrange;  // the link the refusal names
  };
  // The lambdas are called later, in the loop, once the remains of the case before are gone. Each
  // returns the path that the error message must name.
  const std::vector<Case> cases = {
      {"config.toml is a link",
       [&] {
         WriteText(elsewhere / "config.toml", original);
         fs::create_directories(home_);
         fs::create_symlink(elsewhere / "config.toml", config_);
         return config_;
       }},
      {"the Codex home is a link",
       [&] {
         WriteText(elsewhere / "config.toml", original);
         fs::create_directories(home_.parent_path());
         fs::create_directory_symlink(elsewhere, home_);
         return home_;
       }},
      {"an ancestor is a link",
       [&] {
         // The link replaces `home`, so the path below it goes on to `.codex/config.toml` inside
         // the target; hence the extra directory here and the other file name in the last check.
         WriteText(elsewhere / ".codex" / "config.toml", original);
         fs::create_directory_symlink(elsewhere, root_ / "home");
         return root_ / "home";
       }},
      {"the ownership file beside it is a link",
       [&] {
         // Here `config.toml` is a plain file; the link beside it is enough for a refusal.
         WriteText(config_, original);
         WriteText(elsewhere / "config.toml", original);
         fs::create_symlink(elsewhere / "config.toml", home_ / "mcp-ownership-v1.json");
         return home_ / "mcp-ownership-v1.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left. `remove_all` removes a link without following it, so the
    // target needs its own call.
    fs::remove_all(root_ / "home");
    fs::remove_all(elsewhere);
    const fs::path link = c.arrange();
    const CodexConfigOutcome outcome = Trust(worktree_);
    EXPECT_EQ(outcome.update, CodexConfigUpdate::kFailed);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message, "Refusing to update symlinked Codex configuration target: " + link.string());
    // Reads the target directly, not through the link, to show that nothing was written across it.
    EXPECT_EQ(ReadText(elsewhere / (c.name == "an ancestor is a link" ? ".codex/config.toml" : "config.toml")),
              original);
  }
}

TEST_F(CodexConfigTomlTest, InvalidTomlFailsTheUpdateAndReadsAsNothing) {
  // The table header is never closed, which spoils the whole file: even the sound `model` line
  // above it is not reported. The readers give no error, just nullopt and an empty map, while the
  // update fails with kInvalid.
  const std::string broken = "model = \"gpt-5\"\n[notice.model_migrations\n";
  WriteText(config_, broken);
  const CodexConfigOutcome outcome = Trust(worktree_);
  EXPECT_EQ(outcome.update, CodexConfigUpdate::kFailed);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, ErrorReason::kInvalid);
  EXPECT_EQ(ReadText(config_), broken);
  EXPECT_EQ(CodexConfigToml::ReadTopLevelModel(config_.string()), std::nullopt);
  EXPECT_TRUE(CodexConfigToml::ReadModelMigrations(config_.string()).empty());
}

TEST_F(CodexConfigTomlTest, ReadsTheDefaultModelAndTheMigrations) {
  struct Case {
    std::string text;
    std::optional<std::string> model;
    std::map<std::string, std::string> migrations;
  };
  // The model is returned as written, spaces included, but a blank one, a number or one inside a
  // table counts as none. Migration keys differ by case, and entries whose value is no string or
  // is blank are left out. A `notice` or `model_migrations` of the wrong type gives an empty map.
  const std::vector<Case> cases = {
      {"model = \"  gpt-5 \"\n", "  gpt-5 ", {}},
      {"model = \"  \"\n", std::nullopt, {}},
      {"model = 5\n", std::nullopt, {}},
      {"[profile]\nmodel = \"nested\"\n", std::nullopt, {}},
      {"[notice.model_migrations]\n\"gpt-4\" = \"gpt-5\"\n\"GPT-4\" = \"gpt-5-codex\"\nold = 3\nblank = \" \"\n",
       std::nullopt,
       {{"gpt-4", "gpt-5"}, {"GPT-4", "gpt-5-codex"}}},
      {"notice = \"text\"\n", std::nullopt, {}},
      {"[notice]\nmodel_migrations = [\"a\"]\n", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(config_, c.text);
    EXPECT_EQ(CodexConfigToml::ReadTopLevelModel(config_.string()), c.model);
    EXPECT_EQ(CodexConfigToml::ReadModelMigrations(config_.string()), c.migrations);
  }
  // A missing file must read like one without these settings.
  fs::remove(config_);
  EXPECT_EQ(CodexConfigToml::ReadTopLevelModel(config_.string()), std::nullopt);
  EXPECT_TRUE(CodexConfigToml::ReadModelMigrations(config_.string()).empty());
}

// Every prefix of a real-looking file: a value or nothing, never a crash.
TEST_F(CodexConfigTomlTest, EveryTruncationReadsCleanly) {
  // Holds comments, escaped quotes in a key, an array and an inline table, so that the cuts below
  // fall inside each of them.
  const std::string full =
      "# settings\nmodel = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\n\n[notice.model_migrations]\n"
      "\"gpt-4\" = \"gpt-5\"\n\n[projects.\"/home/me/a \\\"b\\\"\"]\ntrust_level = \"trusted\"\n\n"
      "[mcp_servers.docs]\ncommand = \"docs\"\nargs = [\"--port\", 1]\nenv = { KEY = \"v\" }\n";
  // The comma expression writes the file before its path is passed on. The check comes first
  // because the loop also accepts an empty answer: if the full text did not parse, the loop would
  // prove little.
  ASSERT_EQ(CodexConfigToml::ReadTopLevelModel((WriteText(config_, full), config_.string())), "gpt-5");
  // The bounds include both the empty file and the full text.
  for (size_t length = 0; length <= full.size(); ++length) {
    WriteText(config_, full.substr(0, length));
    const std::optional<std::string> model = CodexConfigToml::ReadTopLevelModel(config_.string());
    // `rfind` with position 0 tests the beginning alone. A cut inside the value, as in `model =
    // "gpt-`, leaves the string open, so no shortened name may come back.
    if (model) EXPECT_EQ(model->rfind("gpt-5", 0), 0u) << length;
    const auto migrations = CodexConfigToml::ReadModelMigrations(config_.string());
    EXPECT_LE(migrations.size(), 1u) << length;
  }
}

TEST_F(CodexConfigTomlTest, FailedRenameKeepsTheFileAndRemovesTheTemporary) {
  const std::string original = "model = \"mine\"\n";
  WriteText(config_, original);
  // The failure is placed at the rename onto the config file, the last moment at which the old
  // text is still in place.
  const FailingAt faults("rename:" + config_.string());
  const CodexConfigOutcome outcome = Editor(faults).TrustWorktree(worktree_.string(), config_.string());
  EXPECT_EQ(outcome.update, CodexConfigUpdate::kFailed);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message, "injected failure at rename:" + config_.string());
  EXPECT_EQ(ReadText(config_), original);
  EXPECT_TRUE(Leftovers(home_).empty());

  // A leftover of an interrupted run does not stand in the way.
  WriteText(home_ / ("config.toml.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef0123456789abcdef"), "x");
  // Trust runs without the injected failure, so the update that failed above now goes through.
  EXPECT_EQ(Trust(worktree_).update, CodexConfigUpdate::kUpdated);
  EXPECT_EQ(TrustLevelOf(config_, worktree_.string()), "trusted");
}

TEST_F(CodexConfigTomlTest, AnotherWriterHoldingTheLockTimesTheUpdateOut) {
  fs::create_directories(home_);
  // The lease stays alive until the end of the test, so the update below can never get the lock.
  Result<ConfigFileLock::Lease> held = ConfigFileLock::Acquire(config_.string(), (root_ / "locks").string(), 0ms);
  ASSERT_TRUE(held);
  // Needs its own thread, as the update blocks on the manual clock until this thread advances it.
  std::future<CodexConfigOutcome> update = std::async(std::launch::async, [&] { return Trust(worktree_); });
  // Once the update waits on the clock, it is known to have found the lock taken. Advancing before
  // that would prove nothing.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return clock_.WaiterCount() > 0; }));
  EXPECT_EQ(update.wait_for(0s), std::future_status::timeout);
  // The lock polls; each round lets one poll wake until the wait is used up.
  while (update.wait_for(0s) != std::future_status::ready) {
    // Each round moves the clock by the whole default wait, then lets the update either wait again
    // or finish before the next round.
    clock_.Advance(ConfigFileLock::kDefaultWait);
    testing_support::WaitUntil(
        [&] { return clock_.WaiterCount() > 0 || update.wait_for(0s) == std::future_status::ready; });
  }
  const CodexConfigOutcome outcome = update.get();
  EXPECT_EQ(outcome.update, CodexConfigUpdate::kFailed);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message, "Timed out waiting for another drav update of " + config_.string() + ".");
  // An update that never got the lock must not leave a new file behind.
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(CodexConfigTomlTest, ProcessesTrustingAtOnceKeepEveryEntry) {
  WriteText(config_, "model = \"gpt-5\"\n");
  // The path of the running test binary, read from Linux's `/proc`; the children run the same
  // binary with a filter for one test.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::future<testing_support::ChildResult>> children;
  std::vector<fs::path> worktrees;
  // These directories are never created: an entry is written for a path whether or not it exists.
  for (int i = 0; i < 2; ++i) worktrees.push_back(root_ / "wt" / ("w" + std::to_string(i)));
  for (const fs::path& worktree : worktrees) {
    testing_support::ChildOptions options;
    // Starts from the current environment and adds the three variables, so the child keeps the
    // rest of what the parent had.
    options.env = testing_support::CurrentEnvironment();
    (*options.env)[kChildConfigVariable] = config_.string();
    (*options.env)[kChildWorktreeVariable] = worktree.string();
    (*options.env)[kChildLocksVariable] = (root_ / "locks").string();
    // Captures copies because `options` ends with this round of the loop while the thread may
    // still be using it.
    children.push_back(std::async(std::launch::async, [self, options] {
      return testing_support::RunChild({self, "--gtest_filter=CodexConfigTomlChild.TrustsOneWorktree"}, options);
    }));
  }
  // Both children must have ended before the file is read. Their output is shown if one of them
  // fails.
  for (auto& child : children) {
    const testing_support::ChildResult result = child.get();
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  }
  for (const fs::path& worktree : worktrees) {
    EXPECT_EQ(TrustLevelOf(config_, worktree.string()), "trusted");
    // Each child writes 8 entries: the suffixes `-0` to `-6` and the plain path. An update that
    // overwrote the other child's work would show here as a missing entry among the 16.
    for (int round = 0; round < kChildRounds - 1; ++round) {
      EXPECT_EQ(TrustLevelOf(config_, worktree.string() + "-" + std::to_string(round)), "trusted");
    }
  }
  EXPECT_EQ(CodexConfigToml::ReadTopLevelModel(config_.string()), "gpt-5");
}

// The child of ProcessesTrustingAtOnceKeepEveryEntry: the test binary run
// again, with real time; it trusts several times so that the writers overlap.
TEST(CodexConfigTomlChild, TrustsOneWorktree) {
  const char* config = std::getenv(kChildConfigVariable);
  // In an ordinary run of the whole binary the variable is missing and the test is skipped. The
  // parent sets all three together, so the other two need no check.
  if (config == nullptr) GTEST_SKIP() << "runs only as a child of ProcessesTrustingAtOnceKeepEveryEntry";
  const std::string worktree = std::getenv(kChildWorktreeVariable);
  // Uses the real clock, since the two processes wait for each other's lock and nobody would
  // advance a manual one.
  const CodexConfigToml editor(std::getenv(kChildLocksVariable), SystemClock());
  for (int round = 0; round < kChildRounds; ++round) {
    const std::string key = worktree + "-" + std::to_string(round);
    // The last round, 7, takes the plain path and the earlier ones a suffixed key. No key occurs
    // twice, so each round must report kUpdated and never kUnchanged.
    const CodexConfigOutcome outcome = editor.TrustWorktree(round == kChildRounds - 1 ? worktree : key, config);
    ASSERT_EQ(outcome.update, CodexConfigUpdate::kUpdated) << (outcome.error ? outcome.error->message : "");
  }
}

}  // namespace
}  // namespace drav
