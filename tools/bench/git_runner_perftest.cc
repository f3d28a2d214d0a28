// What the git runner costs against its floors, in one run:
//  - RunGitCaptureResult of `git rev-parse HEAD` against ProcessRunner
//    running the same argument vector (goal: at most 10 % more);
//  - HashBlobSha256Async over a 64 MiB blob against
//    `git cat-file blob <id> | sha256sum` (goal: at least 80 % of its
//    throughput).

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "core/fs/no_follow_tree.h"
#include "core/git/git_runner.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/null_parts.h"
#include "daemon/worktrees/worktree_manager.h"
#include "tools/process_scratch.h"

namespace drav {
namespace {

// Size of big.bin in bytes, 64 * 1048576 = 67108864. The fixture writes this much, the hash call
// is given it, and both throughput benchmarks report it per iteration, so their rates compare
// directly.
constexpr int64_t kBlobBytes = int64_t{64} << 20;

// Setup helper that runs git in the directory and returns its stdout. A run that yields no result
// or a nonzero exit aborts the process, so nothing is measured on a half-built repo.
std::string Run(const std::string& directory, std::vector<std::string> args) {
  RunOptions options;
  options.working_directory = directory;
  options.max_captured_bytes = 1 << 20;
  ProcessRunner runner;
  ProcessRunResult result = runner.Run("git", std::move(args), SystemClock(), options);
  if (!result || result->exit_code != 0) std::abort();
  std::string out = result->stdout_text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Fixture {
  std::string repo;
  std::string blob;
  Fixture() {
    repo = std::string(tools::ScratchDirectory()) + "/repo";
    std::filesystem::create_directories(repo);
    Run(repo, {"init", "-q"});
    {
      // The inner block closes and flushes the stream before git reads the file.
      std::ofstream out(repo + "/big.bin", std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (int64_t i = 0; i < kBlobBytes / static_cast<int64_t>(chunk.size()); ++i) {
        // Every 97th byte is rewritten per chunk and the rest stay zero. At k = 97, chunk 0 stores
        // 97 and chunk 1 stores the low byte of 31 + 97 = 128, so the 64 chunks all differ.
        for (size_t k = 0; k < chunk.size(); k += 97) chunk[k] = static_cast<char>(i * 31 + k);
        out << chunk;
      }
    }
    // With -w the object is stored as well as hashed, so the id can be read back.
    blob = Run(repo, {"hash-object", "-w", "big.bin"});
    Run(repo, {"add", "big.bin"});
    // Identity comes from the command line, so the commit needs no user configuration. The commit
    // gives rev-parse a HEAD to resolve.
    Run(repo, {"-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "one"});
  }
  ~Fixture() { (void)NoFollowTree::Delete(repo); }
};

// Built on first call, shared by the four benchmarks and deleted at normal exit; they only read
// from it.
Fixture& Repo() {
  static Fixture fixture;
  return fixture;
}

void BM_ProcessRunnerRevParse(benchmark::State& state) {
  ProcessRunner runner;
  RunOptions options;
  options.working_directory = Repo().repo;
  options.timeout = std::chrono::seconds(60);
  for (auto _ : state) {
    // Keep these arguments equal to what GitRunner ends up passing, or the difference stops being
    // the runner's own cost.
    ProcessRunResult result =
        runner.Run("git", {"-c", "core.fsmonitor=false", "rev-parse", "HEAD"}, SystemClock(), options);
    if (!result || result->exit_code != 0) state.SkipWithError("git failed");
  }
}
// Wall time is used because the work happens in a child process, which this process's CPU time
// would miss.
BENCHMARK(BM_ProcessRunnerRevParse)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_GitRunnerRevParse(benchmark::State& state) {
  ProcessRunner runner;
  GitRunner git(runner, SystemClock());
  GitRunSpec spec;
  spec.directory = Repo().repo;
  for (auto _ : state) {
    // Three layers can fail: the completion, the git run inside it, and git's exit code.
    auto result = RunToCompletion("bench", git.RunGitCaptureResult(spec, {"rev-parse", "HEAD"}));
    if (!result || !*result || (*result)->exit_code != 0) state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_GitRunnerRevParse)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_CatFileThroughSha256sum(benchmark::State& state) {
  ProcessRunner runner;
  RunOptions options;
  options.working_directory = Repo().repo;
  const std::string command = "git cat-file blob " + Repo().blob + " | sha256sum";
  for (auto _ : state) {
    ProcessRunResult result = runner.Run("/bin/sh", {"-c", command}, SystemClock(), options);
    if (!result || result->exit_code != 0) state.SkipWithError("pipeline failed");
  }
  state.SetBytesProcessed(state.iterations() * kBlobBytes);
}
BENCHMARK(BM_CatFileThroughSha256sum)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_HashBlobSha256(benchmark::State& state) {
  ProcessRunner runner;
  GitRunner git(runner, SystemClock());
  DaemonConfig config;
  NoSnapshotBarrier barrier;
  WorktreeRepoList repos("/nonexistent", SystemClock(), Logger("bench"));
  // The objects passed in are declared first, so they are destroyed after the manager.
  WorktreeManager manager(config, Logger("bench"), barrier, git, repos);
  for (auto _ : state) {
    auto digest = RunToCompletion("bench", manager.review_contexts().HashBlobSha256Async(Repo().repo, Repo().blob, kBlobBytes, "big.bin", {}));
    if (!digest || !*digest) state.SkipWithError("hash failed");
  }
  state.SetBytesProcessed(state.iterations() * kBlobBytes);
}
BENCHMARK(BM_HashBlobSha256)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
}  // namespace drav
