/*
 * Runs attachment downloads end to end, with a curl-backed HTTP client against a test server in
 * the same process, and checks what is left on disk. A test registers a canned response per id,
 * spawns the fetch coroutine on the fixture's io context and pumps that context until the result
 * arrives. The result carries either a batch or an error, with the failing id where one attachment
 * is to blame, and a failed fetch must add nothing to its root. The last test needs no server: it
 * covers the removal of store directories that have no live agent.
 */
#include "daemon/worktrees/attachments.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// A nameless attachment is stored under the first eight characters of its id, so kIdA gives
// attachment-01234567.
constexpr const char* kIdA = "0123456789abcdef0123456789abcdef";
constexpr const char* kIdB = "11111111111111111111111111111111";
constexpr const char* kIdC = "22222222222222222222222222222222";

using testing_support::ReadText;

class AttachmentsTest : public testing_support::ScratchDirTest {
 protected:
  // Serving an id again replaces its earlier response, which lets a table of cases reuse kIdB from
  // one fetch to the next.
  void Serve(std::string id, testing::TestResponse response) {
    std::lock_guard lock(mutex_);
    files_[std::move(id)] = std::move(response);
  }
  static testing::TestResponse Named(std::string body, const std::string& name) {
    testing::TestResponse response;
    response.body = std::move(body);
    response.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
    return response;
  }

  // Drives one fetch to its end on the calling thread, so a test can read the result as a plain
  // value. The completion handler writes to the local done by reference, which is why the loop
  // below runs until done is set.
  AttachmentFetch Fetch(const fs::path& root, AttachmentPlacement placement, std::vector<std::string> ids) {
    testing_support::FixedHttpClient http(http_);
    AttachmentFetcher fetcher(http, server_.Url(""), Logger("test"));
    std::optional<Result<AttachmentFetch>> done;
    boost::asio::co_spawn(io_, fetcher.FetchAsync(root.string(), placement, std::move(ids), {}),
                          [&](std::exception_ptr, Result<AttachmentFetch> value) { done = std::move(value); });
    // An io context that ran out of work stays stopped, and run_one would then return 0 at once;
    // restart makes the second and later fetches of a test possible.
    io_.restart();
    // Zero from run_one means that no work is left, so the loop also ends when the handler can no
    // longer run.
    while (!done && io_.run_one() > 0) {
    }
    EXPECT_TRUE(done && done->has_value());
    // A failed or absent result turns into a value without a batch, so callers can test batch and
    // error without unwrapping anything first.
    return done && done->has_value() ? **done : AttachmentFetch{.error = "no answer"};
  }

  // Hidden names are listed too, so a leftover staging directory shows up. The iterator throws
  // when the directory is missing; an empty set therefore also shows that the directory exists.
  std::set<std::string> Entries(const fs::path& directory) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
  }

  // Guards files_ and requested_, which the server's handler uses as well. The server is declared
  // after all three, so its destruction comes first, while the state its handler reaches through
  // this is still there.
  std::mutex mutex_;
  std::map<std::string, testing::TestResponse> files_;
  std::vector<std::string> requested_;
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    requested_.push_back(request.target);
    const std::string prefix = "/api/attachments/";
    const auto found = files_.find(request.target.substr(prefix.size()));
    // An id that was not registered is answered with 404; the failure test relies on this by not
    // serving kIdC.
    if (!request.target.starts_with(prefix) || found == files_.end()) return testing::TestResponse{.status = 404};
    return found->second;
  }};
  // Must be declared before http_, whose transport is constructed with it; it is then also
  // destroyed after http_.
  boost::asio::io_context io_;
  HttpClient http_{"test", std::make_shared<CurlTransport>(io_, TransportOptions{})};
};

TEST_F(AttachmentsTest, ABatchLandsWholeWithItsNamesKeptApartAndIgnoredByGit) {
  Serve(kIdA, Named("first", "report.txt"));
  Serve(kIdB, Named("second", "report.txt"));
  Serve(kIdC, Named("third", "report.txt"));
  const fs::path root = root_ / "checkout" / ".attached";
  // All three attachments ask for the same name; the order of the ids decides which keeps it
  // unchanged and which get a number.
  const AttachmentFetch fetched = Fetch(root, AttachmentPlacement::kWorktree, {kIdA, kIdB, kIdC});
  ASSERT_TRUE(fetched.batch) << fetched.error.value_or("");
  const AttachmentBatch& batch = *fetched.batch;
  EXPECT_TRUE(batch.Committed());
  const std::string batch_id = fs::path(batch.FinalDirectory()).filename().string();
  EXPECT_EQ(batch_id.size(), 32u);
  // Worktree paths are relative to the directory that holds the root, so they begin with .attached
  // and not with the checkout's path. Numbering starts at 2 for the second file of a name.
  EXPECT_EQ(batch.Paths(), (std::vector<std::string>{".attached/" + batch_id + "/report.txt",
                                                      ".attached/" + batch_id + "/report-2.txt",
                                                      ".attached/" + batch_id + "/report-3.txt"}));
  EXPECT_EQ(ReadText(root / batch_id / "report-2.txt"), "second");
  EXPECT_EQ(ReadText(root / ".gitignore"), "*\n");
  // The match is exact, so no staging directory may remain beside the committed batch.
  EXPECT_EQ(Entries(root), (std::set<std::string>{".gitignore", batch_id}));

  // An existing .gitignore is left as it is; a daemon-store batch has
  // absolute paths and no .gitignore.
  std::ofstream(root / ".gitignore", std::ios::trunc) << "mine\n";
  ASSERT_TRUE(Fetch(root, AttachmentPlacement::kWorktree, {kIdA}).batch);
  EXPECT_EQ(ReadText(root / ".gitignore"), "mine\n");
  const fs::path store = root_ / "store";
  const AttachmentFetch stored = Fetch(store, AttachmentPlacement::kDaemonStore, {kIdA});
  ASSERT_TRUE(stored.batch);
  EXPECT_EQ(stored.batch->Paths(), std::vector<std::string>{stored.batch->FinalDirectory() + "/report.txt"});
  EXPECT_FALSE(fs::exists(store / ".gitignore"));
}

TEST_F(AttachmentsTest, NamesComeFromTheHeaderAndNeverLeaveTheBatch) {
  struct Case {
    std::optional<std::string> disposition;
    std::string id;
    std::optional<std::string> stored;  // none: refused
  };
  // A path is cut to its last component, so ../../passwd becomes passwd, while .. and a blank name
  // leave nothing usable and are refused. A missing header differs from a bad one: it falls back
  // to a name made from the id. Percent sequences are judged after decoding: %C2%85 in UTF-8 and
  // %85 in iso-8859-1 both yield U+0085, a control character outside ASCII, whereas %C3%A9 yields
  // an ordinary letter and is kept.
  const std::vector<Case> cases = {
      {"attachment; filename=\"../../passwd\"", kIdB, "passwd"},
      {std::nullopt, kIdA, "attachment-01234567"},
      {"attachment; filename=\"..\"", kIdB, std::nullopt},
      {"attachment; filename=\"   \"", kIdB, std::nullopt},
      {"attachment; filename=\"README\"", kIdB, "README"},
      // A control character, whether sent as it is or decoded, is refused.
      {"attachment; filename=\"a\tb.txt\"", kIdB, std::nullopt},
      {"attachment; filename*=UTF-8''a%00b.txt", kIdB, std::nullopt},
      {"attachment; filename*=UTF-8''a%09b.txt", kIdB, std::nullopt},
      {"attachment; filename*=UTF-8''a%1B%5B2Jb.txt", kIdB, std::nullopt},
      {"attachment; filename*=UTF-8''a%0Ab.txt", kIdB, std::nullopt},
      {"attachment; filename*=UTF-8''a%C2%85b.txt", kIdB, std::nullopt},
      {"attachment; filename*=UTF-8''a%7Fb.txt", kIdB, std::nullopt},
      {"attachment; filename*=iso-8859-1''a%85b.txt", kIdB, std::nullopt},
      {"attachment; filename*=UTF-8''caf%C3%A9.txt", kIdB, "caf\u00e9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition.value_or("(none)"));
    testing::TestResponse response;
    response.body = "x";
    if (c.disposition) response.headers = {{"Content-Disposition", *c.disposition}};
    Serve(c.id, response);
    // c refers to the element inside the vector, so the pointer difference is its index. Each case
    // gets a root of its own, names-0, names-1 and so on, and cannot see another's files.
    const fs::path root = root_ / ("names-" + std::to_string(&c - cases.data()));
    const AttachmentFetch fetched = Fetch(root, AttachmentPlacement::kDaemonStore, {c.id});
    if (!c.stored) {
      EXPECT_FALSE(fetched.batch);
      EXPECT_EQ(fetched.failed_id, c.id);
      EXPECT_EQ(fetched.error, "attachment has no usable file name");
      // The root itself was created, but neither a batch nor a staging directory stays in it.
      EXPECT_TRUE(Entries(root).empty());
      continue;
    }
    ASSERT_TRUE(fetched.batch) << fetched.error.value_or("");
    EXPECT_EQ(Entries(fetched.batch->FinalDirectory()), std::set<std::string>{*c.stored});
  }
  // The directory does not exist yet, so the name is free and comes back unchanged.
  EXPECT_EQ(AttachmentFetcher::UniquePath((root_ / "u").string(), ".env"), (root_ / "u" / ".env").string());
  fs::create_directories(root_ / "u");
  std::ofstream(root_ / "u" / ".env") << "x";
  std::ofstream(root_ / "u" / "README") << "x";
  // The number goes before the extension. The whole of .env counts as extension, which leaves an
  // empty stem and gives -2.env; README has no extension, so the number goes at its end.
  EXPECT_EQ(AttachmentFetcher::UniquePath((root_ / "u").string(), ".env"), (root_ / "u" / "-2.env").string());
  EXPECT_EQ(AttachmentFetcher::UniquePath((root_ / "u").string(), "README"), (root_ / "u" / "README-2").string());
}

// Two agents sharing a checkout fetch into one root at once: the second
// waits for the first instead of sweeping its staging directory away.
TEST_F(AttachmentsTest, FetchesIntoOneRootTakeTurnsAndOtherRootsDoNot) {
  testing::TestResponse slow = Named("slow", "slow.txt");
  // The delay keeps the first fetch busy long enough for the others to overtake it if nothing
  // makes them wait.
  slow.delay = std::chrono::milliseconds(1500);
  Serve(kIdA, slow);
  Serve(kIdB, Named("quick", "quick.txt"));
  const fs::path shared = root_ / "checkout" / ".attached";
  const fs::path other = root_ / "other" / ".attached";
  testing_support::FixedHttpClient http(http_);
  AttachmentFetcher fetcher(http, server_.Url(""), Logger("test"));
  // Sized up front so that a handler can store its result by slot, whatever the order of
  // completion.
  std::vector<std::optional<Result<AttachmentFetch>>> done(3);
  std::vector<int> order;
  // slot is captured by value because the parameter is gone once start returns, before the handler
  // runs. The vectors are captured by reference and live until the end of the test.
  const auto start = [&](const fs::path& root, const char* id, int slot) {
    boost::asio::co_spawn(io_, fetcher.FetchAsync(root.string(), AttachmentPlacement::kWorktree, {id}, {}),
                          [&, slot](std::exception_ptr, Result<AttachmentFetch> value) {
                            done[slot] = std::move(value);
                            order.push_back(slot);
                          });
  };
  // Spawned first, so slot 0 gets its turn at the shared root before slot 1 asks for it.
  start(shared, kIdA, 0);
  // The same root spelled another way is the same root.
  start(root_ / "checkout" / "." / ".attached", kIdB, 1);
  start(other, kIdB, 2);
  io_.restart();
  // One context runs the three coroutines on this thread, so their handlers can share the vectors
  // without a lock.
  while (order.size() < 3 && io_.run_one() > 0) {
  }
  ASSERT_EQ(order.size(), 3u);
  // The other root did not wait for the slow download; the shared one did.
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
  for (size_t slot = 0; slot < done.size(); ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(done[slot] && done[slot]->has_value());
    const AttachmentFetch& fetched = **done[slot];
    ASSERT_TRUE(fetched.batch) << fetched.error.value_or("");
    EXPECT_TRUE(fetched.batch->Committed());
  }
  EXPECT_EQ(ReadText(fs::path((*done[0])->batch->FinalDirectory()) / "slow.txt"), "slow");
  EXPECT_EQ(ReadText(fs::path((*done[1])->batch->FinalDirectory()) / "quick.txt"), "quick");
  // Both batches must still be there: a fetch that swept the root while the other was staging
  // would have lost one.
  std::set<std::string> expected = {".gitignore", fs::path((*done[0])->batch->FinalDirectory()).filename().string(),
                                    fs::path((*done[1])->batch->FinalDirectory()).filename().string()};
  EXPECT_EQ(Entries(shared), expected);
}

TEST_F(AttachmentsTest, TheSizeCapHoldsWhetherTheLengthIsAnnouncedOrNot) {
  // With chunked encoding no length is announced, so the excess shows only while the body is being
  // read. Both ways must give the same limit and the same error.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    // The limit is inclusive: a body of exactly kSizeCap bytes is accepted, and one byte more is
    // refused.
    testing::TestResponse exact = Named(std::string(AttachmentFetcher::kSizeCap, 'a'), "exact.bin");
    exact.chunked = chunked;
    testing::TestResponse over = Named(std::string(AttachmentFetcher::kSizeCap + 1, 'b'), "over.bin");
    over.chunked = chunked;
    Serve(kIdA, exact);
    Serve(kIdB, over);
    const fs::path root = root_ / (chunked ? "chunked" : "announced");
    const AttachmentFetch accepted = Fetch(root, AttachmentPlacement::kDaemonStore, {kIdA});
    ASSERT_TRUE(accepted.batch) << accepted.error.value_or("");
    EXPECT_EQ(fs::file_size(accepted.batch->FinalDirectory() + "/exact.bin"), AttachmentFetcher::kSizeCap);
    // The refused one takes the whole batch with it, the file fetched before
    // it included.
    const AttachmentFetch refused = Fetch(root, AttachmentPlacement::kDaemonStore, {kIdA, kIdB});
    EXPECT_FALSE(refused.batch);
    EXPECT_EQ(refused.failed_id, kIdB);
    EXPECT_EQ(refused.error, "over the 10 MB cap");
    // The batch accepted earlier in this root survives; a refusal discards the files of its own
    // fetch.
    EXPECT_EQ(Entries(root), std::set<std::string>{fs::path(accepted.batch->FinalDirectory()).filename().string()});
  }
}

TEST_F(AttachmentsTest, FailuresNameTheIdAndLeaveNothingBehind) {
  Serve(kIdA, Named("a", "a.txt"));
  // A status the server refuses with.
  const fs::path root = root_ / "failures";
  // kIdA is available and listed first, so the empty root below shows that one good attachment
  // does not save a batch.
  AttachmentFetch fetched = Fetch(root, AttachmentPlacement::kDaemonStore, {kIdA, kIdC});
  EXPECT_EQ(fetched.failed_id, kIdC);
  EXPECT_EQ(fetched.error, "server answered 404");
  EXPECT_TRUE(Entries(root).empty());

  // A staging directory a crash left is swept by the next fetch.
  fs::create_directories(root / ".pending-leftover" / "inner");
  ASSERT_TRUE(Fetch(root, AttachmentPlacement::kDaemonStore, {kIdA}).batch);
  EXPECT_FALSE(fs::exists(root / ".pending-leftover"));

  // A root that is a link is refused and nothing is written through it.
  const fs::path target = root_ / "elsewhere";
  fs::create_directories(target);
  fs::create_directory_symlink(target, root_ / "linked");
  fetched = Fetch(root_ / "linked", AttachmentPlacement::kWorktree, {kIdA});
  EXPECT_EQ(fetched.error, "attachment root is not a directory");
  // No attachment is to blame when the root itself is refused, so no id is reported.
  EXPECT_EQ(fetched.failed_id, std::nullopt);
  EXPECT_TRUE(Entries(target).empty());
}

TEST_F(AttachmentsTest, TheStoreSweepKeepsALiveAgentsBatchesOnly) {
  const std::string daemons = (root_ / "daemons").string();
  const fs::path live = AttachmentStore::DirectoryFor(daemons, "agent-live");
  const fs::path gone = AttachmentStore::DirectoryFor(daemons, "agent-gone");
  fs::create_directories(live / "batch");
  fs::create_directories(live / ".pending-x");
  fs::create_directories(gone / "batch");
  // The callback gets a directory's name and says whether its agent is alive. False removes the
  // whole directory; true keeps it but still clears staging leftovers, so .pending-x goes and
  // batch stays.
  AttachmentStore::SweepOrphans(
      daemons, [&](const std::string& stem) { return stem == live.filename().string(); }, Logger("test"));
  EXPECT_EQ(Entries(live), std::set<std::string>{"batch"});
  EXPECT_FALSE(fs::exists(gone));

  // A lease removes a failed launch's directory, unless kept.
  {
    // The lease acts when its scope ends, so it also removes a directory created after the lease
    // itself.
    AttachmentStoreLease lease(daemons, "agent-gone");
    fs::create_directories(gone / "batch");
  }
  EXPECT_FALSE(fs::exists(gone));
  {
    AttachmentStoreLease lease(daemons, "agent-gone");
    fs::create_directories(gone / "batch");
    // Keep cancels the removal that would otherwise follow at the closing brace.
    lease.Keep();
  }
  EXPECT_TRUE(fs::exists(gone / "batch"));
}

}  // namespace
}  // namespace drav
