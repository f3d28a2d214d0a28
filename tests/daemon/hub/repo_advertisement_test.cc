// The repository advertisement: the bounded glob walk over real
// directories, the merge with repos.json, the staleness test, and the
// watcher sending a fresh list to the loopback server.

#include "daemon/hub/repo_advertisement.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "daemon/hub/repo_store_watcher.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing_support::kHubTestDeadline;

class RepoAdvertisementTest : public testing_support::ScratchDirTest {
 protected:
  std::string Repo(const std::string& relative, bool git_file = false) {
    const fs::path path = root_ / relative;
    fs::create_directories(path);
    if (git_file) {
      std::ofstream(path / ".git") << "gitdir: elsewhere\n";
    } else {
      fs::create_directories(path / ".git");
    }
    return path.string();
  }
  std::string Dir(const std::string& relative) {
    fs::create_directories(root_ / relative);
    return (root_ / relative).string();
  }
  std::string Glob(const std::string& relative) { return (root_ / relative).string() + "/*"; }
};

TEST_F(RepoAdvertisementTest, AGlobFindsRepositoriesUpToTwoLevelsDown) {
  const std::string one = Repo("src/one");
  const std::string two = Repo("src/group/two", /*git_file=*/true);
  Repo("src/a/b/three");  // three levels down
  Repo("src/.hidden");
  fs::create_directory_symlink(Repo("elsewhere/linked"), root_ / "src/link");
  std::ofstream(root_ / "src/notes.txt") << "x";
  const std::string stored = Repo("stored");
  const std::string gone = (root_ / "gone").string();

  const auto merged = AdvertisedRepoPaths::Merge(
      {stored, gone, ""}, {Glob("src"), stored, Glob("nowhere"), "relative/*", Dir("plain"), (root_ / "absent").string()});
  EXPECT_EQ(merged.paths, (std::vector<std::string>{stored, two, one, (root_ / "plain").string()}));
  // Globs never add to the missing list.
  EXPECT_EQ(merged.missing, (std::vector<std::string>{gone, (root_ / "absent").string()}));

  // A prefix that is a repository is the one result.
  const std::string itself = Repo("itself");
  Repo("itself/inner");
  EXPECT_EQ(AdvertisedRepoPaths::RepositoriesUnder(itself + "/"), std::vector<std::string>{itself});
}

TEST_F(RepoAdvertisementTest, TheWalkStopsAtItsRepositoryAndEntryBounds) {
  for (size_t i = 0; i <= AdvertisedRepoPaths::kMaxRepositories; ++i) Repo(fmt::format("many/r{:04}", i));
  const auto found = AdvertisedRepoPaths::RepositoriesUnder((root_ / "many").string());
  ASSERT_EQ(found.size(), AdvertisedRepoPaths::kMaxRepositories);
  EXPECT_EQ(found.back(), (root_ / "many/r0499").string());

  // "a" holds plain files; "b", listed after it, holds a repository.
  const std::string files = Dir("wide/a");
  const std::string behind = Repo("wide/b/r");
  auto add_files = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const int fd = ::open(fmt::format("{}/f{}", files, i).c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  add_files(0, 19000);
  EXPECT_EQ(AdvertisedRepoPaths::RepositoriesUnder((root_ / "wide").string()), std::vector<std::string>{behind});
  // Past the budget, the directory that crossed it and every one after it
  // give nothing.
  add_files(19000, 20000);
  EXPECT_TRUE(AdvertisedRepoPaths::RepositoriesUnder((root_ / "wide").string()).empty());
}

TEST_F(RepoAdvertisementTest, AnAdvertisementGoesStaleWhenWhatItNamedChanges) {
  const std::string kept = Repo("kept");
  const std::string later = (root_ / "later").string();
  const RepoStoreFingerprint print{"abc"};
  const RepoAdvertisement sent{.store = print, .paths = {kept}, .missing = {later}};
  EXPECT_TRUE(sent.IsCurrent(print));
  EXPECT_FALSE(sent.IsCurrent(RepoStoreFingerprint{"abd"}));
  EXPECT_FALSE(sent.IsCurrent(std::nullopt));
  EXPECT_TRUE(RepoAdvertisement{}.IsCurrent(std::nullopt));
  // A new repository under a glob is not a change by itself.
  Repo("kept-sibling");
  EXPECT_TRUE(sent.IsCurrent(print));
  Dir("later");
  EXPECT_FALSE(sent.IsCurrent(print));
  fs::remove_all(later);
  fs::remove_all(kept);
  EXPECT_FALSE(sent.IsCurrent(print));
}

class RepoStoreWatcherTest : public testing_support::HubConnectionTest {
 protected:
  void SetUp() override {
    HubConnectionTest::SetUp();
    char pattern[] = "/tmp/drav-repos-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    HubConnectionTest::TearDown();
    fs::remove_all(root_);
  }
  fs::path root_;
};

// The registration carries repos.json's repositories; a deleted one is
// noticed by the next tick and the server gets the new list; while
// disconnected the watcher does nothing.
TEST_F(RepoStoreWatcherTest, ADeletedRepositoryIsSentAgain) {
  fs::create_directories(root_ / "config");
  fs::create_directories(root_ / "work/app/.git");
  fs::create_directories(root_ / "work/lib/.git");
  config_.paths.config_root = ConfigRoot((root_ / "config").string());
  const RepoPathStore store(*config_.paths.config_root, SystemClock(), Logger("drav.Repo.RepoPathStore"));
  ASSERT_TRUE(store.Add((root_ / "work/app").string()));
  ASSERT_TRUE(store.Add((root_ / "work/lib").string()));
  Connect();
  auto repo_updates = [](const test_server::ServerRecords& r) {
    return test_server::CountMessages(r, signalr::MessageType::kInvocation, "DaemonUpdateRepoPaths");
  };
  const auto records = server_.Records();
  const auto connect = std::find_if(records.messages.begin(), records.messages.end(), [](const auto& m) {
    return m.message.target == "DaemonConnect";
  });
  ASSERT_NE(connect, records.messages.end());
  const boost::json::value registered = boost::json::parse(connect->message.arguments.at(0));
  EXPECT_EQ(registered.at("repo_paths").as_array().size(), 2u);

  RepoStoreWatcher watcher(connection_, manual_clock_);
  loop_.Run([&]() -> asio::awaitable<void> { co_await watcher.TickAsync(); });
  EXPECT_EQ(repo_updates(server_.Records()), 0u);  // nothing changed

  fs::remove_all(root_ / "work/lib");
  loop_.Run([&]() -> asio::awaitable<void> { co_await watcher.TickAsync(); });
  ASSERT_TRUE(server_.WaitFor([&](const test_server::ServerRecords& r) { return repo_updates(r) == 1; },
                              kHubTestDeadline));
  EXPECT_TRUE(log_.Contains("repos.json or a repository it names changed on disk"));
  for (const auto& m : server_.Records().messages) {
    if (m.message.target == "DaemonUpdateRepoPaths") {
      EXPECT_EQ(boost::json::parse(m.message.arguments.at(0)),
                boost::json::parse(fmt::format(R"(["{}"])", (root_ / "work/app").string())));
    }
  }
  loop_.Run([&]() -> asio::awaitable<void> { co_await watcher.TickAsync(); });
  EXPECT_EQ(repo_updates(server_.Records()), 1u);  // the sent list is current again

  loop_.Run([&]() -> asio::awaitable<void> { co_await connection_->DisposeAsync(); });
  fs::remove_all(root_ / "work/app");
  loop_.Run([&]() -> asio::awaitable<void> { co_await watcher.TickAsync(); });
  EXPECT_EQ(repo_updates(server_.Records()), 1u);
}

}  // namespace
}  // namespace drav
