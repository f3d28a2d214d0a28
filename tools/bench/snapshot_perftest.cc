// What an independent snapshot of a reviewer's checkout costs against
// reading the same files once, on one generated tree (20,000 files,
// 200 MB, committed, with a quarter of them changed and some untracked):
//  - BuildIndependentSnapshotAsync (clone, copy of the working files, the
//    manifest read before and after, verification and the review context)
//    against one `find … -exec sha256sum {} +` pass over the source (goal:
//    at most 6.5 times as long: git's part alone, `bundle create` of HEAD
//    and the clone from it, took 3.5 times the pass on a tree like this one,
//    and the snapshot also reads every file three times, before, after and
//    from the copy, and writes the copy);
//  - a launch attachment of 10 MB downloaded from the loopback test server
//    through AttachmentFetcher (staged, capped, renamed into its batch)
//    against `curl -o` of the same body (goal: at least 80 % of its
//    throughput);
//  - a workspace snapshot (WorkspaceSnapshotter::TakeAsync) of a repository
//    with 1,000 modified files of 16 KiB against `git status --porcelain=v1
//    -z --untracked-files=all` and one `sha256sum` over the same files, run
//    as children in the same run (goal: at most 1.3 times as long).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/spawn.h"
#include "core/fs/no_follow_tree.h"
#include "core/git/git_runner.h"
#include "core/http/curl_transport.h"
#include "core/process/process_runner.h"
#include "core/workspace/workspace_snapshotter.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/null_parts.h"
#include "daemon/worktrees/attachments.h"
#include "daemon/worktrees/worktree_manager.h"
#include "tests/support/recorder_doubles.h"
#include "tools/bench/peer_ratio.h"
#include "tools/process_scratch.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

constexpr int kFiles = 20000;
constexpr int kDirectories = 200;
constexpr int64_t kTreeBytes = int64_t{200} * 1000 * 1000;

void Run(const std::string& directory, const std::string& program, std::vector<std::string> args) {
  RunOptions options;
  options.working_directory = directory;
  options.max_captured_bytes = 1 << 20;
  options.timeout = std::chrono::minutes(10);
  ProcessRunner runner;
  ProcessRunResult result = runner.Run(program, std::move(args), SystemClock(), options);
  if (!result || result->exit_code != 0) std::abort();
}

// Files of varied bytes (so that git cannot share them), 10 kB on average.
void WriteFile(const std::string& path, int64_t size, int seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  uint64_t state = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(seed + 1);
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>('a' + state % 26);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Tree {
  std::string source;
  std::string snapshots;
  Tree() {
    source = std::string(tools::ScratchDirectory()) + "/source";
    snapshots = std::string(tools::ScratchDirectory()) + "/snapshots";
    std::filesystem::create_directories(snapshots);
    for (int d = 0; d < kDirectories; ++d) std::filesystem::create_directories(source + "/d" + std::to_string(d));
    const int64_t size = kTreeBytes / kFiles;
    const auto path_of = [&](int i) {
      return source + "/d" + std::to_string(i % kDirectories) + "/f" + std::to_string(i) + ".txt";
    };
    // The last 500 stay untracked.
    for (int i = 0; i < kFiles - 500; ++i) WriteFile(path_of(i), size, i);
    Run(source, "git", {"init", "-q", "-b", "main"});
    Run(source, "git", {"add", "-A"});
    // Packed as a checkout in use is, and before the runs: a commit's own
    // `gc --auto` would repack in the background through the first ones.
    Run(source, "git",
        {"-c", "gc.auto=0", "-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "tree"});
    Run(source, "git", {"repack", "-a", "-d", "-q"});
    for (int i = 0; i < kFiles; i += 4) WriteFile(path_of(i), size, i + kFiles);
    for (int i = kFiles - 500; i < kFiles; ++i) WriteFile(path_of(i), size, i);
    // The tree's dirty pages written back before either side is timed.
    Run(source, "sync", {});
  }
  ~Tree() { (void)NoFollowTree::Delete(std::string(tools::ScratchDirectory())); }
};

Tree& Source() {
  static Tree tree;
  return tree;
}

void BM_FindSha256sum(benchmark::State& state) {
  const std::string source = Source().source;
  for (auto _ : state) {
    Run(source, "/bin/sh", {"-c", "find . -path ./.git -prune -o -type f -exec sha256sum {} + > /dev/null"});
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}
BENCHMARK(BM_FindSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BuildIndependentSnapshot(benchmark::State& state) {
  const Tree& tree = Source();
  ProcessRunner runner;
  GitRunner git(runner, SystemClock());
  DaemonConfig config;
  NoSnapshotBarrier barrier;
  WorktreeRepoList repos(tree.snapshots, SystemClock(), Logger("bench"));
  WorktreeManager manager(config, Logger("bench"), barrier, git, repos);
  int round = 0;
  for (auto _ : state) {
    const std::string destination = tree.snapshots + "/snapshot-" + std::to_string(round);
    const std::string contexts = tree.snapshots + "/contexts-" + std::to_string(round++);
    auto built = RunToCompletion(
        "bench", manager.BuildIndependentSnapshotAsync(tree.source, destination, "", {}, contexts, {}));
    if (!built || !*built || !**built) state.SkipWithError("the snapshot failed");
    state.PauseTiming();
    (void)NoFollowTree::Delete(destination);
    (void)NoFollowTree::Delete(contexts);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}
BENCHMARK(BM_BuildIndependentSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr int kWorkspaceFiles = 1000;
constexpr int64_t kWorkspaceFileBytes = 16 * 1024;

// A committed repository whose 1,000 files are all modified.
struct Workspace {
  std::string repo;
  Workspace() {
    repo = std::string(tools::ScratchDirectory()) + "/workspace";
    std::filesystem::create_directories(repo + "/src");
    for (int i = 0; i < kWorkspaceFiles; ++i) WriteFile(PathOf(i), kWorkspaceFileBytes, i);
    Run(repo, "git", {"init", "-q", "-b", "main"});
    Run(repo, "git", {"add", "-A"});
    Run(repo, "git",
        {"-c", "gc.auto=0", "-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "tree"});
    for (int i = 0; i < kWorkspaceFiles; ++i) WriteFile(PathOf(i), kWorkspaceFileBytes, i + kWorkspaceFiles);
    Run(repo, "sync", {});
  }
  std::string PathOf(int i) const { return repo + "/src/f" + std::to_string(i) + ".txt"; }
};

Workspace& Changed() {
  static Workspace workspace;
  return workspace;
}

const bench::PeerRatio kWorkspaceRatio("workspace snapshot", "git status + sha256sum");

void BM_GitStatusAndSha256sum(benchmark::State& state) {
  const std::string repo = Changed().repo;
  bench::LoopTimer timer(state, "git status + sha256sum");
  for (auto _ : state) {
    Run(repo, "git", {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    Run(repo, "/bin/sh", {"-c", "sha256sum src/* > /dev/null"});
  }
}
BENCHMARK(BM_GitStatusAndSha256sum)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_WorkspaceSnapshot(benchmark::State& state) {
  const std::string repo = Changed().repo;
  ProcessRunner runner;
  GitRunner git(runner, SystemClock());
  WorkspaceGit workspace_git(git);
  WorkspaceSnapshotter snapshotter(workspace_git);
  // The once-per-process proof of the git runner, outside the loop.
  (void)RunToCompletion("bench", snapshotter.TakeAsync(repo, std::chrono::seconds(30)));
  bench::LoopTimer timer(state, "workspace snapshot");
  for (auto _ : state) {
    std::optional<std::optional<WorkspaceSnapshot>> taken =
        RunToCompletion("bench", snapshotter.TakeAsync(repo, std::chrono::seconds(30)));
    if (!taken || !*taken || (*taken)->entries->size() != kWorkspaceFiles || (*taken)->truncated) {
      state.SkipWithError("the snapshot failed");
      break;
    }
  }
}
BENCHMARK(BM_WorkspaceSnapshot)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

constexpr const char* kAttachmentId = "0123456789abcdef0123456789abcdef";

// The test server with one attachment of exactly the cap.
struct Attachment {
  test_server::TestHubServer server;
  std::string downloads;
  Attachment() {
    if (!server.Start()) std::abort();
    server.attachments().Put(kAttachmentId, {.content = std::string(AttachmentFetcher::kSizeCap, 'a'),
                                             .disposition = "attachment; filename=\"report.bin\""});
    downloads = std::string(tools::ScratchDirectory()) + "/downloads";
    std::filesystem::create_directories(downloads);
  }
};

Attachment& Served() {
  static Attachment attachment;
  return attachment;
}

void BM_CurlDownload(benchmark::State& state) {
  Attachment& served = Served();
  const std::string url = served.server.base_url() + "/api/attachments/" + kAttachmentId;
  const std::string file = served.downloads + "/curl.bin";
  for (auto _ : state) Run(served.downloads, "curl", {"-sf", "-o", file, url});
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(AttachmentFetcher::kSizeCap));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_AttachmentFetcher(benchmark::State& state) {
  Attachment& served = Served();
  boost::asio::io_context io;
  HttpClient http("bench", std::make_shared<CurlTransport>(io, TransportOptions{}));
  testing_support::FixedHttpClient client(http);
  AttachmentFetcher fetcher(client, served.server.base_url(), Logger("bench"));
  const std::string root = served.downloads + "/fetched";
  std::filesystem::create_directories(root);
  for (auto _ : state) {
    std::optional<Result<AttachmentFetch>> done;
    boost::asio::co_spawn(io, fetcher.FetchAsync(root, AttachmentPlacement::kWorktree, {kAttachmentId}, {}),
                          [&](std::exception_ptr, Result<AttachmentFetch> value) { done = std::move(value); });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (!done || !done->has_value() || !(*done)->batch) {
      state.SkipWithError("the download failed");
      break;
    }
    state.PauseTiming();
    done.reset();  // an uncommitted batch removes its files
    (void)NoFollowTree::Delete(root);
    std::filesystem::create_directories(root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(AttachmentFetcher::kSizeCap));
}
BENCHMARK(BM_AttachmentFetcher)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
}  // namespace drav
