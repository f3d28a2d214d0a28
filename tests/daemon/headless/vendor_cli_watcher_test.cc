/*
 * Checks change detection for vendor programs and catalog files at two levels, on real files in a
 * scratch directory. The lower level looks a program up through a BinaryProbe and compares the
 * path, size and time found. The upper level builds a watcher over fake factories, a settable
 * advertisement and a recorder of re-probe requests, then alternates a change on disk with a
 * direct call of Tick(). No test waits for a timer or advances the manual clock. Steps within a
 * test build on each other, because the watcher compares each check with what it remembered from
 * earlier ones.
 */
#include "daemon/headless/vendor_cli_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/contracts/accounts_snapshot.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class StatCliBinaryTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::create_directories(root_ / "versions");
  }

  // A fake program at `relative` below the scratch root, last written at
  // `seconds` after the Unix epoch.
  fs::path Program(const std::string& relative, const std::string& script, time_t seconds) {
    // Written in place, so a second call for the same path replaces the content. The parent
    // directory must already exist: a failed open is not reported here, only by the time stamp
    // below.
    const fs::path path = root_ / relative;
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    // Stamped last, since writing the script sets the modification time to now. The temporary
    // stream is closed at the end of its own statement, so no late flush can move the time again.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // Searches the scratch bin directory alone, so a codex or claude installed on the host cannot be
  // found and change a result.
  BinaryProbe Probe() const { return BinaryProbe::Searching(bin_.string()); }

  fs::path bin_;
};

TEST_F(StatCliBinaryTest, FollowsLinksToTheInstalledProgram) {
  const std::string script = "#!/bin/sh\necho 1.0\n";
  const fs::path v1 = Program("versions/codex-1.0", script, 1'700'000'000);
  // A relative link to a relative link, as package managers lay them out.
  fs::create_symlink("../versions/codex-1.0", bin_ / "codex-current");
  // A relative target is resolved from the folder holding the link, not the working directory:
  // codex leads to codex-current, then to ../versions/codex-1.0, which is the file v1.
  fs::create_symlink("codex-current", bin_ / "codex");

  const std::optional<CliBinaryStat> stat = VendorCliWatcher::StatCliBinary(Probe(), "codex");
  ASSERT_TRUE(stat.has_value());
  // The size is 19 bytes: 10 for the first line and 9 for the second, newlines included. The time
  // counts 100-nanosecond units from the start of year 1: the first addend is the Unix epoch on
  // that scale, and the second is 1,700,000,000 seconds times 10,000,000.
  EXPECT_EQ(*stat, (CliBinaryStat{v1.string(), static_cast<int64_t>(script.size()),
                                  621'355'968'000'000'000 + 17'000'000'000'000'000}));

  // Re-pointing the link at another version is seen in the resolved path
  // even when size and time agree.
  const fs::path v2 = Program("versions/codex-2.0", script, 1'700'000'000);
  // Only the middle link is replaced; bin/codex itself stays as it was. The whole chain must
  // therefore be followed to notice the new version.
  fs::remove(bin_ / "codex-current");
  fs::create_symlink(v2, bin_ / "codex-current");
  const std::optional<CliBinaryStat> relinked = VendorCliWatcher::StatCliBinary(Probe(), "codex");
  ASSERT_TRUE(relinked.has_value());
  EXPECT_EQ(relinked->resolved_path, v2.string());
  EXPECT_NE(*relinked, *stat);
}

TEST_F(StatCliBinaryTest, ProgramWithoutLinkIsItsOwnPath) {
  const fs::path path = Program("bin/pi", "#!/bin/sh\n", 1'600'000'000);
  const std::optional<CliBinaryStat> stat = VendorCliWatcher::StatCliBinary(Probe(), "pi");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->resolved_path, path.string());
  // Nine characters and a newline.
  EXPECT_EQ(stat->size, 10);
}

TEST_F(StatCliBinaryTest, MissingOrUnusableProgramHasNoStat) {
  EXPECT_EQ(VendorCliWatcher::StatCliBinary(Probe(), "claude"), std::nullopt);
  // Not executable: the search passes it over.
  std::ofstream(bin_ / "kiro-cli") << "#!/bin/sh\n";
  EXPECT_EQ(VendorCliWatcher::StatCliBinary(Probe(), "kiro-cli"), std::nullopt);
  // A link that leads nowhere.
  fs::create_symlink(root_ / "versions/gone", bin_ / "gemini");
  EXPECT_EQ(VendorCliWatcher::StatCliBinary(Probe(), "gemini"), std::nullopt);
  // An empty name finds nothing rather than the search directory itself. The pi factory of the
  // watcher tests has such an empty program name.
  EXPECT_EQ(VendorCliWatcher::StatCliBinary(Probe(), ""), std::nullopt);
}


// A vendor whose program name and catalog files the test sets; a Codex
// account's catalog is its directory's models cache.
class WatchedFactory final : public IHostedAgentRuntimeFactory {
 public:
  WatchedFactory(std::string vendor, std::string program, std::vector<std::string> catalog_paths)
      : vendor_(std::move(vendor)), program_(std::move(program)), catalog_paths_(std::move(catalog_paths)) {}

  std::string Vendor() const override { return vendor_; }
  bool IsAvailable() const override { return true; }
  std::string CliPath() const override { return program_; }
  bool SupportsUnattended() const override { return true; }
  bool SupportsRestartResume() const override { return false; }
  // Starting a runtime is no part of watching, so this returns an error instead of a runtime.
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext&, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "not startable");
  }
  std::vector<std::string> CatalogFingerprintPaths() const override { return catalog_paths_; }
  // Ignores the paths given to the constructor: an account directory /x/work yields
  // /x/work/models_cache.json, whether or not that file exists.
  std::vector<std::string> CatalogFingerprintPathsFor(const std::string& account_directory) const override {
    return {account_directory + "/models_cache.json"};
  }

 private:
  std::string vendor_;
  std::string program_;
  std::vector<std::string> catalog_paths_;
};

// The fields are public so that a test can alter the advertisement between two checks. It offers
// no catalog baseline and no start-up program stats, so the state to compare with has to come from
// the watcher's own reading of the files.
class SetAdvertisement final : public IAdvertisedVendors {
 public:
  std::vector<std::string> SupportedVendors() const override { return supported; }
  std::vector<std::string> UnattendedVendors() const override { return unattended; }
  std::vector<std::string> CatalogVendors() const override { return {}; }
  std::optional<std::vector<CatalogPathStat>> CatalogBaseline(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::string> LateCatalogKeys() const override { return late; }
  std::map<std::string, std::optional<CliBinaryStat>> StartupProgramStats() const override { return {}; }

  std::vector<std::string> supported{"claude", "codex", "pi"};
  std::vector<std::string> unattended{"claude", "codex"};
  // Stays filled once a test sets it, which is how a repeated late answer is shown to be reported
  // only once.
  std::vector<std::string> late;
};

// Keeps the reasons in call order and probes nothing, so a request never alters the advertisement
// under test.
class RecordedReprobes final : public IAdvertisementReprobe {
 public:
  void Reprobe(std::string reason) override { reasons.push_back(std::move(reason)); }
  std::vector<std::string> reasons;
};

class VendorCliWatcherTest : public StatCliBinaryTest {
 protected:
  void SetUp() override {
    StatCliBinaryTest::SetUp();
    Program("bin/claude", "#!/bin/sh\n", 1'700'000'000);
    Program("bin/codex", "#!/bin/sh\n", 1'700'000'000);
    pi_catalog_ = (root_ / "pi" / "models.json").string();
    fs::create_directories(root_ / "pi");
    std::ofstream(pi_catalog_) << R"({"models":["a"]})";
    // Claude and codex have a program but no catalog files, while pi has a catalog file but an
    // empty program name. A reason naming pi can thus come only from its catalog or a late answer.
    factories_ = {std::make_shared<WatchedFactory>("claude", "claude", std::vector<std::string>{}),
                  std::make_shared<WatchedFactory>("codex", "codex", std::vector<std::string>{}),
                  std::make_shared<WatchedFactory>("pi", "", std::vector<std::string>{pi_catalog_})};
    probe_ = std::make_unique<BinaryProbe>(Probe());
    watcher_ = std::make_unique<VendorCliWatcher>(advertised_, factories_, *probe_, reprobes_, clock_,
                                                  Logger("drav.Test.VendorCliWatcher"));
    // Started after the programs and pi's catalog are written, so that their creation is not
    // itself taken for a change.
    watcher_->Start();
  }

  // Gives each id the directory root/id without creating it; an empty list makes a snapshot with
  // no accounts.
  static std::shared_ptr<const AccountsSnapshotDto> Accounts(const std::vector<std::string>& ids,
                                                             const fs::path& root) {
    auto snapshot = std::make_shared<AccountsSnapshotDto>();
    for (const std::string& id : ids) {
      AccountViewDto view;
      view.id = id;
      view.vendor = "codex";
      view.directory = (root / id).string();
      snapshot->accounts.push_back(view);
    }
    return snapshot;
  }

  // Members are destroyed in reverse order, so the watcher goes before the probe, factories,
  // clock, recorder and advertisement it was built with. Keep watcher_ declared below them.
  SetAdvertisement advertised_;
  RecordedReprobes reprobes_;
  testing_support::ManualClock clock_;
  RuntimeFactoryList factories_;
  std::unique_ptr<BinaryProbe> probe_;
  std::unique_ptr<VendorCliWatcher> watcher_;
  std::string pi_catalog_;
};

// Each change is reported once, in watch-set order before the one suffix,
// and the next check is quiet; a program that disappears is no change, its
// return is one.
TEST_F(VendorCliWatcherTest, ChangedProgramsAndCatalogsAreReportedOnceInKeyOrder) {
  constexpr std::string_view kSuffix = " CLI binary or catalog files changed on disk";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> reason;
  };
  // The order matters. Codex first grows from 10 to 17 bytes at an unchanged time, then changes in
  // time alone. Claude's last seen state must outlive its removal: coming back with time
  // 1,700,000,100 matches it and is quiet, while 1,700,000,200 does not.
  const Step steps[] = {
      {"nothing changed", [] {}, std::nullopt},
      {"codex replaced by another size", [&] { Program("bin/codex", "#!/bin/sh\necho 2\n", 1'700'000'000); },
       "codex" + std::string(kSuffix)},
      {"the next check", [] {}, std::nullopt},
      {"claude and codex both touched",
       [&] {
         Program("bin/claude", "#!/bin/sh\n", 1'700'000'100);
         Program("bin/codex", "#!/bin/sh\necho 2\n", 1'700'000'100);
       },
       "claude, codex" + std::string(kSuffix)},
      {"claude removed", [&] { fs::remove(bin_ / "claude"); }, std::nullopt},
      {"claude back as it was", [&] { Program("bin/claude", "#!/bin/sh\n", 1'700'000'100); }, std::nullopt},
      {"claude back as another", [&] { Program("bin/claude", "#!/bin/sh\n", 1'700'000'200); },
       "claude" + std::string(kSuffix)},
      {"pi's catalog file rewritten", [&] { std::ofstream(pi_catalog_) << R"({"models":["a","b"]})"; },
       "pi" + std::string(kSuffix)},
      {"pi answered late with a codex change",
       [&] {
         advertised_.late = {"pi"};
         Program("bin/codex", "#!/bin/sh\necho 3\n", 1'700'000'300);
       },
       "codex" + std::string(kSuffix) + "; the pi model catalog probe answered after startup"},
      {"the same late answer again", [] {}, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(watcher_->Tick(), step.reason);
  }
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    if (step.reason) expected.push_back(*step.reason);
  }
  // Each reason Tick() returned must also have reached the recorder, and the quiet steps must have
  // added nothing: five reasons from ten steps.
  EXPECT_EQ(reprobes_.reasons, expected);
}

// A new Codex account asks for a re-probe at once, and its catalog file is
// watched from the next check on; the same accounts again ask nothing.
TEST_F(VendorCliWatcherTest, ANewCodexAccountReprobesAtOnceAndItsCatalogIsWatched) {
  watcher_->OnAccountsChanged(Accounts({"work"}, root_));
  EXPECT_EQ(reprobes_.reasons, std::vector<std::string>{"accounts changed"});
  watcher_->OnAccountsChanged(Accounts({"work"}, root_));
  EXPECT_EQ(reprobes_.reasons.size(), 1u);
  // The account's directory does not exist yet, so the missing cache file becomes the known state.
  // Creating the file below then counts as a change.
  EXPECT_EQ(watcher_->Tick(), std::nullopt);
  fs::create_directories(root_ / "work");
  std::ofstream(root_ / "work" / "models_cache.json") << R"({"models":[]})";
  EXPECT_EQ(watcher_->Tick(), "codex account work CLI binary or catalog files changed on disk");
  EXPECT_EQ(watcher_->Tick(), std::nullopt);
  // The account's removal is a change of accounts too.
  watcher_->OnAccountsChanged(Accounts({}, root_));
  // The previous entry was the catalog reason from the check above, so finding this one last
  // proves that a new request was made.
  EXPECT_EQ(reprobes_.reasons.back(), "accounts changed");
}

// A check that finds the search directories and a program's file as they
// were does not look the program up again; each change below that a new
// lookup would see is still reported: a program put earlier on the search
// path, the link it leads through moved to another version of the same size
// and time, the earlier one taken away, and another search path. Between
// checks the directories are dated back, as on a host where nothing was
// installed lately.
TEST_F(VendorCliWatcherTest, ProgramsFoundElsewhereOrRelinkedAreNoticedWithoutASearchEachCheck) {
  constexpr std::string_view kChanged = " CLI binary or catalog files changed on disk";
  const fs::path early = root_ / "early";
  const fs::path other = root_ / "other";
  fs::create_directories(early);
  fs::create_directories(other);
  const std::string script = "#!/bin/sh\necho 2\n";
  Program("versions/claude-2", script, 1'700'000'500);
  Program("versions/claude-3", script, 1'700'000'500);
  Program("other/codex", script, 1'700'000'600);
  fs::create_symlink("claude-2", root_ / "versions/current");
  // Shared with the probe, so the later Store() changes where the running watcher searches without
  // building a new one.
  const auto search = std::make_shared<SearchPath>(early.string() + ":" + bin_.string());
  BinaryProbe probe = SearchPath::Probe(search);
  VendorCliWatcher watcher(advertised_, factories_, probe, reprobes_, clock_, Logger("drav.Test.VendorCliWatcher"));
  const auto date_back = [&] {
    const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    // Includes versions, which is not on the search path but holds the link that claude is later
    // found through.
    for (const fs::path& directory : {early, other, bin_, root_ / "versions"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, directory.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  };
  date_back();
  watcher.Start();

  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> reason;
  };
  // Claude is found through early/claude, then versions/current, then claude-2. Moving current to
  // claude-3 touches neither search directory, and size and time stay equal, so only the resolved
  // path tells. With early/claude gone, bin/claude is found again. The last change swaps early for
  // other, which holds only a codex, so claude is not named.
  const Step steps[] = {
      {"nothing changed", [] {}, std::nullopt},
      {"nothing changed again", [] {}, std::nullopt},
      {"claude put earlier on the search path",
       [&] { fs::create_symlink(root_ / "versions/current", early / "claude"); }, "claude" + std::string(kChanged)},
      {"the next check", [] {}, std::nullopt},
      {"the link moved to another version alike",
       [&] {
         fs::remove(root_ / "versions/current");
         fs::create_symlink("claude-3", root_ / "versions/current");
       },
       "claude" + std::string(kChanged)},
      {"the earlier one taken away", [&] { fs::remove(early / "claude"); }, "claude" + std::string(kChanged)},
      {"another search path", [&] { search->Store(other.string() + ":" + bin_.string()); },
       "codex" + std::string(kChanged)},
      {"quiet again", [] {}, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(watcher.Tick(), step.reason);
    // Must follow the check: dating back before it would wipe the fresh directory time that the
    // change had just left.
    date_back();
  }
}

}  // namespace
}  // namespace drav
