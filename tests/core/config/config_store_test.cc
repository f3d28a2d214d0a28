#include "core/config/config_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/config_file_lock.h"
#include "tests/core/config/config_test_dir.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class ConfigStoreTest : public testing_support::ConfigTestDir {
 protected:
  std::pair<ProfileConfig, ProfileConfigLoad> Load() {
    return AppConfig::TryLoadProfileConfig(ConfigRoot(dir_), [this](std::string_view line) {
      warnings_.emplace_back(line);
    });
  }
  std::string ConfigPath() const { return dir_ + "/config.json"; }

  std::vector<std::string> warnings_;
};

TEST_F(ConfigStoreTest, MissingFileIsFreshAndSilent) {
  auto [config, load] = Load();
  EXPECT_EQ(load, ProfileConfigLoad::kMissing);
  EXPECT_EQ(config, ProfileConfig::Fresh());
  EXPECT_TRUE(warnings_.empty());
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(ConfigStoreTest, UnreadableTextsGiveFreshDocumentAndWarning) {
  struct Case {
    std::string text;
    std::string warning_prefix;
  };
  const Case cases[] = {
      {"", "Warning: unreadable config at "},
      {"[]", "Warning: unreadable config at "},
      {"null", "Warning: unreadable config at "},
      {"{\"version\": 3,}", "Warning: unreadable config at "},
      {R"({"version": "3"})", "Warning: invalid config at "},
  };
  for (const Case& c : cases) {
    warnings_.clear();
    Write("config.json", c.text);
    auto [config, load] = Load();
    EXPECT_EQ(load, ProfileConfigLoad::kUnreadable) << c.text;
    EXPECT_EQ(config, ProfileConfig::Fresh());
    ASSERT_EQ(warnings_.size(), 1u) << c.text;
    EXPECT_EQ(warnings_[0].rfind(c.warning_prefix + ConfigPath(), 0), 0u) << warnings_[0];
    EXPECT_EQ(ReadFile(ConfigPath()), c.text);  // never overwritten
  }
}

// A FIFO (or a link to a device) as config.json once hung the start, or
// filled memory: it is unreadable at once, and never replaced.
TEST_F(ConfigStoreTest, AFifoOrDeviceIsUnreadableAndKept) {
  ASSERT_EQ(::mkfifo(ConfigPath().c_str(), 0600), 0);
  auto [config, load] = Load();
  EXPECT_EQ(load, ProfileConfigLoad::kUnreadable);
  EXPECT_EQ(config, ProfileConfig::Fresh());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "Warning: could not read config at " + ConfigPath() + ": '" + ConfigPath() +
                              "' is not a regular file.");
  EXPECT_FALSE(ConfigMutator::Mutate(ConfigRoot(dir_), [](ProfileConfig c) { return c; }));
  struct stat st {};
  ASSERT_EQ(::lstat(ConfigPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  fs::remove(ConfigPath());
  fs::create_symlink("/dev/zero", ConfigPath());
  warnings_.clear();
  EXPECT_EQ(Load().second, ProfileConfigLoad::kUnreadable);
  EXPECT_EQ(warnings_.size(), 1u);
}

// Every prefix of a good file (a write cut short) loads as the whole file, as
// unreadable with a warning and the file kept, or as a document that parses:
// never a crash, never a half-read profile.
TEST_F(ConfigStoreTest, EveryTruncationLoadsCleanlyAndKeepsTheFile) {
  const std::string whole =
      R"({"version": 3, "active_profile": "a", "profiles": {"a": {"daemon": {"max_agents": 5}}}})";
  for (size_t length = 0; length <= whole.size(); ++length) {
    const std::string prefix = whole.substr(0, length);
    Write("config.json", prefix);
    warnings_.clear();
    auto [config, load] = Load();
    if (length == whole.size()) {
      ASSERT_EQ(load, ProfileConfigLoad::kOk) << prefix;
      ASSERT_NE(config.profiles.Find("a"), nullptr);
      continue;
    }
    EXPECT_TRUE(load == ProfileConfigLoad::kUnreadable || load == ProfileConfigLoad::kMissing) << prefix;
    if (load == ProfileConfigLoad::kUnreadable) {
      EXPECT_FALSE(warnings_.empty()) << prefix;
      EXPECT_EQ(ReadFile(ConfigPath()), prefix);
    }
  }
}

TEST_F(ConfigStoreTest, CurrentLayoutIsDefaultedAndNormalised) {
  Write("config.json", R"({"version": 2, "active_profile": "  ",
    "profiles": {
      "a": {"daemon": {"max_agents": 5}, "default_visibility": "PUBLIC"},
      "b": {"daemon": {"max_agents": 4}, "default_visibility": " public", "update_check": false},
      "c": {"default_visibility": "team", "remotes": null},
      "d": null
    },
    "profile_bindings": {"/x": "", "/y": "b"},
    "cwd_remap": [null, {"from": "/a"}]})");
  auto [config, load] = Load();
  ASSERT_EQ(load, ProfileConfigLoad::kOk) << (warnings_.empty() ? "" : warnings_[0]);
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(config.version, 3);
  EXPECT_EQ(config.active_profile, "default");
  const Profile& a = *config.profiles.Find("a");
  EXPECT_EQ(a.daemon->max_agents, std::nullopt);
  EXPECT_EQ(a.default_visibility, "public");
  EXPECT_TRUE(a.update_check);
  const Profile& b = *config.profiles.Find("b");
  EXPECT_EQ(b.daemon->max_agents, 4);
  EXPECT_EQ(b.default_visibility, "org_public");
  EXPECT_FALSE(b.update_check);
  EXPECT_EQ(config.profiles.Find("c")->default_visibility, "org_public");
  EXPECT_EQ(*config.profiles.Find("d"), Profile());
  EXPECT_EQ(config.profile_bindings, (json::Map<std::string>{{"/y", "b"}}));
  EXPECT_EQ(config.cwd_remap, (std::vector<CwdRemap>{{"", ""}, {"/a", ""}}));
  // A version 2 file is defaulted in memory only.
  EXPECT_NE(ReadFile(ConfigPath()).find("\"version\": 2"), std::string::npos);
}

TEST_F(ConfigStoreTest, VersionWithoutProfilesHasNoProfiles) {
  Write("config.json", R"({"version": 3})");
  auto [config, load] = Load();
  EXPECT_EQ(load, ProfileConfigLoad::kOk);
  EXPECT_TRUE(config.profiles.empty());
}

// A hand-edited document of the current layout without "version" was once
// taken for a legacy one and rewritten, losing its profiles.
TEST_F(ConfigStoreTest, ProfilesOrActiveProfileWithoutVersionReadAsTheCurrentLayout) {
  const std::string texts[] = {
      R"({"active_profile": "work", "profiles": {"work": {"server_url": "https://w.example"}}})",
      R"({"profiles": {"work": {"server_url": "https://w.example"}}, "server_url": "https://old.example"})",
      R"({"active_profile": "work"})",
  };
  for (const std::string& text : texts) {
    Write("config.json", text);
    auto [config, load] = Load();
    ASSERT_EQ(load, ProfileConfigLoad::kOk) << text;
    EXPECT_EQ(config.version, 3);
    if (text.find("profiles") != std::string::npos) {
      ASSERT_TRUE(config.profiles.Find("work")) << text;
      EXPECT_EQ(config.profiles.Find("work")->server_url, "https://w.example");
      EXPECT_EQ(config.profiles.Find("default"), nullptr);
    }
    EXPECT_EQ(ReadFile(ConfigPath()), text);  // never rewritten
    EXPECT_FALSE(fs::exists(ConfigPath() + ".v1.bak"));
  }
}

TEST_F(ConfigStoreTest, LegacyDocumentIsMigratedOnceAndRewritten) {
  Write("config.json", R"({"server_url": "https://s.example", "daemon": {"max_agents": 5}, "update_check": false})");
  auto [config, load] = Load();
  ASSERT_EQ(load, ProfileConfigLoad::kOk);
  // The notice is shown once per process; an earlier test (or repetition)
  // in this process may already have shown it.
  for (const std::string& line : warnings_) EXPECT_EQ(line, AppConfig::kMigrationNotice);
  EXPECT_LE(warnings_.size(), 1u);
  EXPECT_EQ(config.version, 3);
  EXPECT_EQ(config.active_profile, "default");
  const Profile& profile = *config.profiles.Find("default");
  EXPECT_EQ(profile.server_url, "https://s.example");
  EXPECT_EQ(profile.daemon->max_agents, std::nullopt);
  EXPECT_FALSE(profile.update_check);

  const std::string rewritten = ReadFile(ConfigPath());
  EXPECT_EQ(rewritten, WriteProfileConfig(config));
  // The original is kept beside it, owner-only.
  const std::string backup = ConfigPath() + ".v1.bak";
  EXPECT_EQ(ReadFile(backup),
            R"({"server_url": "https://s.example", "daemon": {"max_agents": 5}, "update_check": false})");
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second legacy file in the same process is converted without a notice.
  Write("config.json", R"({"server_url": "https://t.example"})");
  warnings_.clear();
  Load();
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ConfigStoreTest, MutateCreatesDirectoryAndPublishes) {
  const ConfigRoot root(dir_ + "/nested/root");
  auto published = ConfigMutator::Mutate(root, [](ProfileConfig config) {
    config.profiles.Find("default")->server_url = "https://s";
    return config;
  });
  ASSERT_TRUE(published) << published.error().message;
  const std::string text = ReadFile(dir_ + "/nested/root/config.json");
  EXPECT_EQ(text, WriteProfileConfig(*published));
  auto [readable, loaded] = ConfigMutator::TryLoadPure(dir_ + "/nested/root/config.json");
  EXPECT_TRUE(readable);
  EXPECT_EQ(loaded.profiles.Find("default")->server_url, "https://s");
  for (const auto& entry : fs::directory_iterator(dir_ + "/nested/root")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

TEST_F(ConfigStoreTest, MutateNeverReplacesAnUnreadableDocument) {
  const std::string broken = "{\"version\": 3, \"profiles\": {\"work\": {\"server_url\": 7}}}";
  Write("config.json", broken);
  int calls = 0;
  auto result = ConfigMutator::Mutate(ConfigRoot(dir_), [&calls](ProfileConfig config) {
    ++calls;
    return config;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorReason::kInvalid);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ReadFile(ConfigPath()), broken);
}

TEST_F(ConfigStoreTest, TryLoadPureReportsBlockedPaths) {
  Write("file", "x");
  auto [blocked_readable, blocked] = ConfigMutator::TryLoadPure(dir_ + "/file/config.json");
  EXPECT_FALSE(blocked_readable);
  EXPECT_EQ(blocked, ProfileConfig::Fresh());
  EXPECT_TRUE(ConfigMutator::TryLoadPure(dir_ + "/missing/config.json").first);
  EXPECT_FALSE(ConfigMutator::Mutate(ConfigRoot(dir_ + "/file"), [](ProfileConfig c) { return c; }));
}

TEST_F(ConfigStoreTest, MutateTimesOutWhileAnotherProcessHoldsTheLock) {
  const ConfigRoot root(dir_);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lease = root.AcquireLock("config.json");
    (void)!::write(ready[1], lease ? "y" : "n", 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    _exit(0);
  }
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  // Shorter than the mutator's 10 s: take the lock's own timeout path directly.
  auto timed_out = root.AcquireLock("config.json", std::chrono::milliseconds(20));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "Timed out waiting for another drav update of " + ConfigPath() + ".");
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  auto after = ConfigMutator::Mutate(root, [](ProfileConfig c) { return c; });
  EXPECT_TRUE(after);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace drav
