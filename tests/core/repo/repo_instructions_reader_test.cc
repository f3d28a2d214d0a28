// The instruction file reader against real git repositories whose
// origin/HEAD names a commit: what counts as a root file, the links it
// follows and refuses, the size, file, import and set limits with their
// notes, and the two time limits on a manual clock with a git that hangs.

#include "core/repo/repo_instructions_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/git/git_runner.h"
#include "core/process/process_runner.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

std::string Imports(const std::vector<std::string>& paths) {
  std::string text = "Read these:\n";
  for (const std::string& path : paths) text += "@" + path + "\n";
  return text;
}

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".md");
  return names;
}

// Members are built in declaration order, so processes_ and clock_ have to stay above git_, whose
// initializer uses them.
class RepoInstructionsReaderTest : public ::testing::Test {
 protected:
  // A repository whose origin/HEAD names a commit holding `files` (links
  // given as "-> target", executables as "+x " followed by the text).
  fs::path Repository(const std::string& name, const Files& files) {
    const fs::path repo = sandbox_.InitRepo(name);
    for (const auto& [path, text] : files) {
      const fs::path at = repo / path;
      fs::create_directories(at.parent_path());
      // The link target is stored as given and need not exist, which lets a case commit a
      // dangling, absolute or escaping link.
      if (text.starts_with("-> ")) {
        fs::create_symlink(text.substr(3), at);
      } else if (text.starts_with("+x ")) {
        sandbox_.WriteFile(at, text.substr(3));
        fs::permissions(at, fs::perms::owner_all, fs::perm_options::add);
      } else {
        sandbox_.WriteFile(at, text);
      }
    }
    sandbox_.Git(repo, {"add", "-A"});
    // With --allow-empty an empty file list still gives a commit; without the flag git commit
    // fails when nothing is staged.
    sandbox_.Git(repo, {"commit", "-q", "--allow-empty", "-m", "instructions"});
    // The remote-tracking refs are written by hand, with no remote or fetch. origin/main is pinned
    // to the present commit, so later local commits leave it behind, and origin/HEAD becomes a
    // symbolic ref to it.
    sandbox_.Git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    sandbox_.Git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    return repo;
  }

  // Runs the coroutine on io_. An empty result means it did not finish: the expectation records
  // the failure, and a reason is returned in place of a set so that the caller can go on to its
  // own checks.
  RepoInstructionsRead Read(const fs::path& repo, GitRunner& git) {
    RepoInstructionsReader reader(git);
    std::optional<RepoInstructionsRead> read = testing_support::AwaitInTest(io_, reader.ReadAsync(repo.string(), {}));
    EXPECT_TRUE(read) << "the read did not finish";
    return read ? *read : RepoInstructionsRead::Not("did not finish");
  }
  RepoInstructionsRead Read(const fs::path& repo) { return Read(repo, git_); }

  testing_support::GitSandbox sandbox_;
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  ProcessRunner processes_;
  GitRunner git_{processes_, clock_};
};

std::vector<std::string> PathsOf(const RepoInstructionSet& set) {
  std::vector<std::string> paths;
  for (const RepoInstructionFile& file : set.files) paths.push_back(file.path);
  return paths;
}

TEST_F(RepoInstructionsReaderTest, RootFilesLinksAndLimitsDecideWhatIsReadAndWhatIsNoted) {
  const std::string big(RepoInstructionsReader::kMaxFileBytes, 'a');
  struct Case {
    std::string name;
    Files files;
    std::vector<std::string> read;
    std::vector<std::string> skipped;
    bool over_limits = false;
  };
  // Expected paths list root files first, in byte order, then imports in the order they are named.
  // Upper case sorts before lower case, hence Gemini.MD before claude.md. In the link case
  // AGENTS.md is dropped because hop.md is itself a link, while docs/link.md needs one step and is
  // listed under its own path. In the fence case four backticks open the block, so three close
  // nothing and five do.
  std::vector<Case> cases{
      {"root names in any case, top level only",
       {{"claude.md", "lower"}, {"docs/CLAUDE.md", "nested"}, {"Gemini.MD", "+x executable"}, {"notes.md", "n"}},
       {"Gemini.MD", "claude.md"},
       {}},
      {"a second copy of a file is read once, without a note",
       {{"AGENTS.md", "same"}, {"CLAUDE.md", "same"}, {"GEMINI.md", "-> AGENTS.md"}},
       {"AGENTS.md"},
       {}},
      {"links stay inside the repository and are followed once",
       {{"CLAUDE.md", "-> ../outside.md"},
        {"GEMINI.md", "-> /etc/hostname"},
        {"AGENTS.md", "-> hop.md"},
        {"hop.md", "-> real.md"},
        {"real.md", "real"},
        {"top.md", "top"},
        {"claude.md", Imports({"docs/link.md", "docs/out.md", "docs/abs.md", "docs"})},
        {"docs/link.md", "-> ../top.md"},
        {"docs/abs.md", "-> /inner.md"},
        {"docs/inner.md", "an absolute target is not taken as one below the link"},
        {"docs/out.md", "-> ../../outside.md"}},
       {"claude.md", "docs/link.md"},
       {}},
      {"the largest file is read, one byte more is noted, a zero byte is not text",
       {{"AGENTS.md", big}, {"CLAUDE.md", big + "b"}, {"GEMINI.md", std::string("text\0more", 9)}},
       {"AGENTS.md"},
       {"CLAUDE.md: larger than 65536 bytes", "GEMINI.md: not text"}},
      {"escaping, absolute, home, drive and backslashed imports are never looked up",
       {{"CLAUDE.md", "@../secret.md @/etc/hostname @~/x.md @C:/x.md @a\\b.md @./ok.md mail@ok.md"},
        {"ok.md", "ok"},
        {"a\\b.md", "b"}},
       {"CLAUDE.md", "ok.md"},
       {}},
      {"imports in a fenced block are not followed until a long enough fence closes it",
       {{"CLAUDE.md", "````\n@in1.md\n```\n@in2.md\n`````  \r\n@after.md\n"},
        {"in1.md", "1"},
        {"in2.md", "2"},
        {"after.md", "3"}},
       {"CLAUDE.md", "after.md"},
       {}},
      {"missing imports are passed over without a note",
       {{"CLAUDE.md", Imports({"a.md", "gone1.md", "b.md", "gone2.md"})}, {"a.md", "a"}, {"b.md", "b"}},
       {"CLAUDE.md", "a.md", "b.md"},
       {}},
  };
  {
    // Three roots leave room for nine imports out of twenty.
    Case twelve{
        "at most twelve files", {{"AGENTS.md", "agents"}, {"GEMINI.md", "gemini"}}, {"AGENTS.md", "CLAUDE.md"}, {}};
    const std::vector<std::string> imports = Numbered("i", 20);
    twelve.files.emplace_back("CLAUDE.md", Imports(imports));
    twelve.read.push_back("GEMINI.md");
    // The texts have to differ, since files with equal content are read once and would leave room
    // for more. Imports 0 to 8 fill places four to twelve, and the other 20 - 9 = 11 make up the
    // note.
    for (int i = 0; i < 20; ++i) {
      twelve.files.emplace_back(imports[i], "import " + std::to_string(i));
      if (i < 9) twelve.read.push_back(imports[i]);
    }
    twelve.skipped = {"11 more import(s) left out to fit the upload limits"};
    cases.push_back(std::move(twelve));
  }
  {
    // The first 200 of 250 imports are considered and 250 - 200 = 50 are noted. The missing ones
    // among those 200 add nothing to the note, while x220.md exists but lies past the cut and is
    // not read.
    Case many{"imports beyond the first two hundred count as left out", {}, {"CLAUDE.md", "x0.md"}, {}};
    std::vector<std::string> imports = Numbered("x", 250);
    many.files = {{"CLAUDE.md", Imports(imports)}, {"x0.md", "zero"}, {"x220.md", "beyond"}};
    many.skipped = {"50 more import(s) left out to fit the upload limits"};
    cases.push_back(std::move(many));
  }
  {
    // 60000 * 3 fits 196608 beside a small root; a fourth does not.
    Case bytes{"imports are dropped from the end until the set fits",
               {{"CLAUDE.md", Imports({"a.md", "b.md", "c.md", "d.md"})},
                {"a.md", std::string(60000, 'a')},
                {"b.md", std::string(60000, 'b')},
                {"c.md", std::string(60000, 'c')},
                {"d.md", std::string(60000, 'd')}},
               {"CLAUDE.md", "a.md", "b.md", "c.md"},
               {"d.md: left out to fit the upload limits"}};
    // Three imports make 180000 bytes and four make 240000, so d.md, the last named, goes. A
    // single dropped import is noted by its path here, unlike the totals in the two cases above.
    cases.push_back(std::move(bytes));
  }
  {
    // Root names match in any letter case, so a tree may hold thirteen.
    Case thirteen{"thirteen root files are over the limits", {}, {}, {}, true};
    for (int variant = 0; variant < 13; ++variant) {
      std::string name = "claude.md";
      // The low four bits of the variant pick which of the first four letters are raised. Variant
      // 5 is binary 0101, which raises letters 0 and 2 and gives ClAude.md. The names need a file
      // system that tells letter case apart.
      for (int bit = 0; bit < 4; ++bit) {
        if (variant & (1 << bit)) name[bit] = static_cast<char>(name[bit] - 'a' + 'A');
      }
      thirteen.files.emplace_back(name, "variant " + std::to_string(variant));
      thirteen.read.push_back(name);
    }
    // Generation order is not result order: variant 0, claude.md, is pushed first but sorts last,
    // since lower case follows upper case in byte order.
    std::sort(thirteen.read.begin(), thirteen.read.end());
    cases.push_back(std::move(thirteen));
  }
  // Root files are kept even when they alone pass the limit: four of at least 60000 bytes make
  // 240000 or more against 196608. The set still comes back with over_limits raised, and the
  // import is what gets left out.
  cases.push_back({"root files alone over the limits",
                   {{"AGENTS.md", std::string(60000, 'a')},
                    {"CLAUDE.md", std::string(60000, 'c') + "\n@x.md\n"},
                    {"claude.md", std::string(60000, 'l')},
                    {"GEMINI.md", std::string(60000, 'g')},
                    {"x.md", "x"}},
                   {"AGENTS.md", "CLAUDE.md", "GEMINI.md", "claude.md"},
                   {"x.md: left out to fit the upload limits"},
                   true});

  sandbox_.WriteFile(sandbox_.root() / "outside.md", "outside");
  int n = 0;
  for (const Case& c : cases) {
    const RepoInstructionsRead read = Read(Repository("repo" + std::to_string(n++), c.files));
    ASSERT_TRUE(read.set) << c.name << ": " << read.unavailable;
    EXPECT_EQ(PathsOf(*read.set), c.read) << c.name;
    EXPECT_EQ(read.set->skipped, c.skipped) << c.name;
    EXPECT_EQ(read.set->over_limits, c.over_limits) << c.name;
    // The digest is worked out again from the returned files, so it has to describe what the
    // caller received; the skipped notes play no part in it.
    EXPECT_EQ(read.set->digest, RepoInstructionsDigest::Of(read.set->files)) << c.name;
    for (const RepoInstructionFile& file : read.set->files) {
      EXPECT_EQ(file.sha256, Sha256Hex(file.content)) << c.name << ": " << file.path;
    }
  }
}

TEST_F(RepoInstructionsReaderTest, OnlyTheCommitOfOriginHeadIsRead) {
  const fs::path repo = Repository("repo", {{"CLAUDE.md", "committed\n"}, {"docs/style.md", "style"}});
  sandbox_.WriteFile(repo / "CLAUDE.md", "edited\n@docs/style.md\n");
  sandbox_.WriteFile(repo / "AGENTS.md", "never committed");
  // The -a flag stages tracked files alone, so this commits the edit to CLAUDE.md and leaves
  // AGENTS.md untracked. HEAD moves on while origin/main stays at the first commit.
  sandbox_.Git(repo, {"commit", "-q", "-am", "local only"});

  const RepoInstructionsRead read = Read(repo);
  ASSERT_TRUE(read.set) << read.unavailable;
  ASSERT_EQ(read.set->files.size(), 1u);
  EXPECT_EQ(read.set->files[0], (RepoInstructionFile{"CLAUDE.md", Sha256Hex("committed\n"), "committed\n"}));

  const fs::path bare = sandbox_.InitRepo("no-origin");
  sandbox_.WriteFile(bare / "CLAUDE.md", "here");
  sandbox_.Git(bare, {"add", "CLAUDE.md"});
  sandbox_.Git(bare, {"commit", "-q", "-m", "c"});
  EXPECT_EQ(Read(bare).unavailable, "origin/HEAD is not set");
  // The symbolic ref now exists but its target does not, which is reported apart from a ref that
  // was never set. A directory that does not exist gives the same answer as an unset ref.
  sandbox_.Git(bare, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/gone"});
  EXPECT_EQ(Read(bare).unavailable, "origin/HEAD could not be resolved");
  EXPECT_EQ(Read(sandbox_.root() / "missing").unavailable, "origin/HEAD is not set");
}

// A git that answers everything but `show`, which hangs: the command's own
// limit ends it and names what could not be read; the read's limit ends the
// whole read.
TEST_F(RepoInstructionsReaderTest, AHangingGitIsEndedByTheCommandLimitOrTheReadLimit) {
  const fs::path repo = Repository("repo", {{"CLAUDE.md", "text"}});
  const std::string commit = sandbox_.Git(repo, {"rev-parse", "HEAD"});
  const fs::path fake = sandbox_.root() / "hanging-git";
  const fs::path hung = sandbox_.root() / "hung";
  // The script creates the marker file before it sleeps, so the marker proves that show was
  // reached. With exec the sleep takes over the shell's process, so ending that process ends the
  // sleep itself; other commands go on to the real git.
  sandbox_.WriteFile(fake, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = show ] && { : > '" + hung.string() +
                               "'; exec sleep 600; }; done\nexec git \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  GitRunner hanging(processes_, clock_, fake.string());

  struct Case {
    std::chrono::seconds advance;
    std::string unavailable;
  };
  const std::vector<Case> cases{
      {RepoInstructionsReader::kCommandLimit,
       "git could not read " + std::string(TrimAscii(commit)) + ":CLAUDE.md"},
      {RepoInstructionsReader::kReadLimit, "reading them took longer than 15 seconds"},
  };
  for (const Case& c : cases) {
    // Once `show` hangs, both limits are armed: the read's and the command's.
    fs::remove(hung);
    bool armed = false;
    // Read blocks this thread, so the clock is moved from another. Time must not move before both
    // waits are registered: a limit set after the step would count from the new time and not run
    // out.
    std::thread mover([&] {
      armed = testing_support::WaitUntil([&] { return fs::exists(hung) && clock_.WaiterCount() >= 2; });
      if (armed) clock_.Advance(c.advance);
    });
    const RepoInstructionsRead read = Read(repo, hanging);
    // The other thread writes armed, so it may be read once that thread has been joined.
    mover.join();
    EXPECT_TRUE(armed) << "show never hung with both limits armed: " << fs::exists(hung) << " "
                       << clock_.WaiterCount();
    EXPECT_FALSE(read.set);
    EXPECT_EQ(read.unavailable, c.unavailable);
  }
}

TEST(RepoInstructionImportsTest, PathsAreNormalizedInsideTheRoot) {
  // Normalizing works on the text alone. For docs/./a/../../b.md the dot is dropped, the first ..
  // removes a, the second removes docs, and b.md remains. In docs/../../secret.md the second ..
  // has nothing left to remove, so there is no result.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"docs/style.md", "docs/style.md"},
      {"./docs//style.md/", "docs/style.md"},
      {"docs/../style.md", "style.md"},
      {"docs/./a/../../b.md", "b.md"},
      {"../secret.md", std::nullopt},
      {"docs/../../secret.md", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"~/notes.md", std::nullopt},
      {"C:/x.md", std::nullopt},
      {"a\\b.md", std::nullopt},
      {"", std::nullopt},
      {"./.", std::nullopt},
  };
  for (const auto& [path, normalized] : cases) EXPECT_EQ(RepoInstructionImports::Normalize(path), normalized) << path;
}

TEST(RepoInstructionImportsTest, ImportsAreWhiteSpaceSeparatedAtSignsOutsideFences) {
  struct Case {
    std::string content;
    std::vector<std::string> imports;
  };
  // An at sign counts at the start of a word, and the word is taken whole, so the comma stays in
  // "c.md,". Repeats are dropped after normalizing: @./a.md adds nothing to a.md. In the tilde
  // case the backticks are the wrong character, ~~~ is too short and ~~~~~ x has text after it, so
  // the block lasts until the bare ~~~~.
  const std::vector<Case> cases{
      {"@a.md and @b.md\n\t@c.md, mail@d.md", {"a.md", "b.md", "c.md,"}},
      {"@a.md\n@./a.md\n@b.md\r\n", {"a.md", "b.md"}},
      {"```\n@fenced.md\n```\n@open.md", {"open.md"}},
      {"~~~~\n@a.md\n```\n~~~\n@b.md\n~~~~~ x\n@c.md\n~~~~\n@d.md", {"d.md"}},
      {"    ```\n@indented.md", {"indented.md"}},
      {"   ```js\n@a.md\n   ```\n@b.md", {"b.md"}},
      {"@", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(RepoInstructionImports::Of(c.content), c.imports) << c.content;
  using Fence = RepoInstructionImports::Fence;
  // The third value is the length of the run, which a closing fence has to reach. Two marks, or
  // four leading spaces, give the empty Fence.
  EXPECT_EQ(RepoInstructionImports::FenceMarker("   ~~~~ x"), (Fence{true, '~', 4}));
  EXPECT_EQ(RepoInstructionImports::FenceMarker("``"), Fence{});
  EXPECT_EQ(RepoInstructionImports::FenceMarker("    ```"), Fence{});
}

TEST(RepoInstructionsDigestTest, TheDigestIgnoresOrderAndCoversPathsAndContents) {
  const RepoInstructionFile a{"a.md", Sha256Hex("a"), "a"};
  const RepoInstructionFile b{"b.md", Sha256Hex("b"), "b"};
  EXPECT_EQ(RepoInstructionsDigest::Of({a, b}), RepoInstructionsDigest::Of({b, a}));
  // Per file the hashed text is path, zero byte, content hash, newline. The zero byte is added as
  // a one-character string because a literal "\0" would be taken as empty text.
  EXPECT_EQ(RepoInstructionsDigest::Of({a, b}),
            Sha256Hex("a.md" + std::string(1, '\0') + a.sha256 + "\nb.md" + std::string(1, '\0') + b.sha256 + "\n"));
  const RepoInstructionFile renamed{"c.md", a.sha256, "a"};
  EXPECT_NE(RepoInstructionsDigest::Of({a}), RepoInstructionsDigest::Of({renamed}));
  EXPECT_EQ(RepoInstructionsDigest::Of({}), Sha256Hex(""));
}

TEST(RepoInstructionsTreeTest, ListingRecordsNeedATabAndFourFields) {
  using Entry = RepoInstructionsReader::TreeEntry;
  std::string listing;
  // Of these five records the fourth has three fields before its tab and the fifth has no tab, so
  // both are passed over.
  for (const char* record : {"100644 blob 1111 12\tCLAUDE.md", "120000 blob 2222      -\tlink with space.md",
                             "040000 tree 3333 -\tdocs", "100644 blob 4444\tshort", "no tab at all"}) {
    listing += record;
    listing += '\0';
  }
  // The last record has no closing zero byte and must still be parsed, which makes four entries
  // out of six records.
  listing += "100755 blob 5555 7\ttail";
  const std::vector<Entry> entries = RepoInstructionsReader::ParseTree(listing);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (Entry{"100644", "blob", "1111", 12, "CLAUDE.md"}));
  // A dash for the size becomes -1, the run of padding spaces counts as one separator, and the
  // path after the tab keeps its spaces.
  EXPECT_EQ(entries[1], (Entry{"120000", "blob", "2222", -1, "link with space.md"}));
  EXPECT_TRUE(entries[1].IsSymlink());
  EXPECT_FALSE(entries[2].IsFile());
  EXPECT_TRUE(entries[3].IsFile());
  EXPECT_EQ(entries[3].path, "tail");
}

}  // namespace
}  // namespace drav
