// What the daemon's periodic watches cost on an idle host, each beside plain
// fstatat calls of the same files in the same run:
// - the accounts publisher's poll over 20 Codex accounts, each with its
//   reading file and its two wired files (the user hooks file and
//   config.toml): 61 files. It must load nothing: "rebuilds" counts the
//   snapshots built inside the timed loop;
// - the vendor CLI watcher's check over 12 programs and 24 catalog files. It
//   must read no file whose stat is unchanged: "reprobes" counts the
//   re-probes it asked for inside the timed loop.

#include <fcntl.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/account_store.h"
#include "core/async/spawn.h"
#include "core/harness/codex/codex_paths.h"
#include "daemon/accounts/accounts_publisher.h"
#include "daemon/headless/vendor_cli_watcher.h"
#include "tests/support/account_refresh_requests_double.h"
#include "tests/support/manual_clock.h"
#include "tools/bench/peer_ratio.h"
#include "tools/process_scratch.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// The file count follows from this: one registry file plus three files per account, 1 + 20 * 3 =
// 61.
constexpr int kPolledAccounts = 20;
// Both strings come back as LoopTimer names further down, here in BM_IdleAccountsPoll and
// BM_PlainFstatatOfThePolledFiles. Rename a timer and its ratio together.
const bench::PeerRatio kAccountsPollRatio("idle accounts poll", "plain fstatat");
const bench::PeerRatio kVendorWatchRatio("idle vendor CLI check", "plain fstatat of the watched files");
// Twelve programs with two catalogs each make the 36 paths that both vendor benchmarks report as
// "files".
constexpr int kWatchedPrograms = 12;

// Completes without suspending, so a publish in the bench waits on no server.
class QuietAccountsLink final : public IAccountsServerLink {
 public:
  boost::asio::awaitable<void> AccountsChangedAsync(AccountsSnapshotDto) override { co_return; }
};

// A home with the registry, the readings and the wired files; the paths a
// poll looks at, in the order it looks.
struct PolledHome {
  // Lays the files out on disk and records their paths. Both account benchmarks build their own
  // home, so neither depends on the other having run.
  PolledHome()
      : root(fs::path(tools::ScratchDirectory()) / "accounts-poll"),
        store((root / "accounts").string(), SystemAtomicWriteCalls()) {
    // The library may call a benchmark function several times, and both account benchmarks use
    // this directory. The mutation below appends to whatever registry it loads, so leftovers would
    // bring the same 20 accounts in a second time.
    fs::remove_all(root);
    fs::create_directories(root);
    (void)store.Mutate([&](const AccountRegistry& loaded) {
      AccountRegistry next = loaded;
      for (int i = 0; i < kPolledAccounts; ++i) {
        const std::string id = "acct" + std::to_string(i);
        next.accounts.push_back(
            VendorAccount{.id = id, .vendor = HarnessId::kCodex, .directory = (root / id).string(), .label = id});
      }
      return std::optional<AccountRegistry>(next);
    });
    paths.push_back(store.RegistryPath());
    for (int i = 0; i < kPolledAccounts; ++i) {
      const std::string id = "acct" + std::to_string(i);
      (void)store.Readings().WriteFile(id, ReadingFile::Empty(0));
      // Spelled out by hand, so it has to follow the file name that WriteFile gives a reading: the
      // account id plus ".json".
      paths.push_back(store.Readings().Directory() + "/" + id + ".json");
      const CodexPaths codex = CodexPaths::OfAccount(root.string(), (root / id).string());
      for (const std::string& wired : {codex.UserHooksJson(), codex.ConfigToml()}) {
        // An ofstream creates no directories and fails silently, which would leave the plain
        // fstatat loop timing failed lookups.
        fs::create_directories(fs::path(wired).parent_path());
        // The temporary stream closes at the end of the statement, so the content is on file
        // before anything looks at its stat.
        std::ofstream(wired) << "{}\n";
        paths.push_back(wired);
      }
    }
  }

  // Must stay declared before the store, whose initializer reads it.
  fs::path root;
  AccountStore store;
  std::vector<std::string> paths;
};

// Drives the publisher's coroutine by hand on one thread: advance the manual clock by a period,
// then pump the io_context until the coroutine waits on the clock again. One iteration is
// therefore one poll, with no real waiting in the figure.
void BM_IdleAccountsPoll(benchmark::State& state) {
  PolledHome home;
  boost::asio::io_context io;
  testing_support::ManualClock clock;
  QuietAccountsLink link;
  testing_support::RecordingRefreshRequests refreshes;
  testing_support::RecordingAccountsChanged announced;
  DaemonStatusNotifier notifier;
  AccountsPublisher publisher(io.get_executor(),
                              AccountsPublisher::Options{.store = home.store, .home = home.root.string()},
                              MakeShared<PublishedAccountsSnapshot>(), link, refreshes, announced, notifier, clock,
                              LoggerFactory::Instance().CreateLogger("drav.Bench"));
  CancelSource stop;
  // The publisher and the token are passed as parameters, not captured. Parameters are kept in the
  // coroutine frame, while captures would live in the lambda temporary, which is gone after this
  // statement.
  Spawn(io.get_executor(), "accounts poll bench",
        [](AccountsPublisher& p, CancelToken token) -> boost::asio::awaitable<void> { co_await p.RunAsync(token); }(
                                                        publisher, stop.Token()));
  // Until it waits for its next poll.
  const auto run_poll = [&] {
    // Goes round again while handlers ran or while the clock has no waiter. It would spin for good
    // if the publisher stopped waiting on the clock.
    do {
      // An io_context that ran out of work stays stopped, and poll() would then return 0 without
      // running anything.
      io.restart();
    } while (io.poll() > 0 || clock.WaiterCount() == 0);
  };
  run_poll();
  // The poll after a change publishes once more; from then on it settles.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(AccountsPublisher::kPollPeriod);
    run_poll();
  }
  // The reference point stays fixed through the loop, so zero rebuilds means that this same
  // snapshot was current after every timed poll.
  const auto settled = publisher.Current();
  int64_t rebuilds = 0;
  {
    // The inner block ends the timer's life with the loop, before the counters are set and the
    // coroutine is cancelled.
    bench::LoopTimer timer(state, "idle accounts poll");
    for (auto _ : state) {
      clock.Advance(AccountsPublisher::kPollPeriod);
      run_poll();
      if (publisher.Current() != settled) ++rebuilds;
      benchmark::DoNotOptimize(announced.announced.size());
    }
  }
  state.counters["rebuilds"] = static_cast<double>(rebuilds);
  state.counters["files"] = static_cast<double>(home.paths.size());
  stop.Cancel();
  // One second is an upper bound: run_for returns sooner once the context has no work left.
  io.run_for(std::chrono::seconds(1));
}
BENCHMARK(BM_IdleAccountsPoll)->Unit(benchmark::kMicrosecond);

void BM_PlainFstatatOfThePolledFiles(benchmark::State& state) {
  PolledHome home;
  bench::LoopTimer timer(state, "plain fstatat");
  for (auto _ : state) {
    for (const std::string& path : home.paths) {
      struct stat st;
      // The return value is only kept from being optimized away, not checked, so a missing path
      // would go unnoticed here. Flag 0 follows symbolic links.
      benchmark::DoNotOptimize(::fstatat(AT_FDCWD, path.c_str(), &st, 0));
    }
  }
  state.counters["files"] = static_cast<double>(home.paths.size());
}
BENCHMARK(BM_PlainFstatatOfThePolledFiles)->Unit(benchmark::kMicrosecond);

// A vendor with a program on the bench's PATH and two catalog files.
class BenchVendorFactory final : public IHostedAgentRuntimeFactory {
 public:
  BenchVendorFactory(std::string vendor, std::vector<std::string> catalog_paths)
      : vendor_(std::move(vendor)), catalog_paths_(std::move(catalog_paths)) {}
  std::string Vendor() const override { return vendor_; }
  bool IsAvailable() const override { return true; }
  // A bare name, not a path. The program lies at bin/<vendor> under the scratch root, the
  // directory that BinaryProbe is told to search.
  std::string CliPath() const override { return vendor_; }
  bool SupportsUnattended() const override { return true; }
  bool SupportsRestartResume() const override { return false; }
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext&, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "not startable");
  }
  std::vector<std::string> CatalogFingerprintPaths() const override { return catalog_paths_; }

 private:
  std::string vendor_;
  std::vector<std::string> catalog_paths_;
};

class BenchAdvertisement final : public IAdvertisedVendors {
 public:
  std::vector<std::string> SupportedVendors() const override { return vendors; }
  std::vector<std::string> UnattendedVendors() const override { return vendors; }
  std::vector<std::string> CatalogVendors() const override { return {}; }
  // This and the empty answers below give the watcher no earlier stat to compare with.
  std::optional<std::vector<CatalogPathStat>> CatalogBaseline(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::string> LateCatalogKeys() const override { return {}; }
  std::map<std::string, std::optional<CliBinaryStat>> StartupProgramStats() const override { return {}; }
  // Filled by the benchmark before the watcher is built, one name per factory.
  std::vector<std::string> vendors;
};

class CountedReprobes final : public IAdvertisementReprobe {
 public:
  // Which vendor was asked for is dropped; the benchmark needs just the number.
  void Reprobe(std::string) override { ++count; }
  int64_t count = 0;
};

void BM_IdleVendorCliCheck(benchmark::State& state) {
  const fs::path root = fs::path(tools::ScratchDirectory()) / "vendor-watch";
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  BenchAdvertisement advertised;
  RuntimeFactoryList factories;
  std::vector<std::string> paths;
  for (int i = 0; i < kWatchedPrograms; ++i) {
    const std::string vendor = "vendor" + std::to_string(i);
    const fs::path program = root / "bin" / vendor;
    std::ofstream(program) << "#!/bin/sh\n";
    // A file made by ofstream has no execute bit, and a program search looks for executables.
    fs::permissions(program, fs::perms::owner_all);
    paths.push_back(program.string());
    std::vector<std::string> catalogs;
    for (const char* name : {"models.json", "config.json"}) {
      const fs::path catalog = root / vendor / name;
      fs::create_directories(catalog.parent_path());
      std::ofstream(catalog) << R"({"models":["a","b","c"]})";
      catalogs.push_back(catalog.string());
      paths.push_back(catalog.string());
    }
    advertised.vendors.push_back(vendor);
    factories.push_back(std::make_shared<BenchVendorFactory>(vendor, catalogs));
  }
  // As on an idle host, the programs were installed long ago: a directory
  // written within the last moments is searched again at every check.
  const struct timespec installed[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, (root / "bin").c_str(), installed, 0);
  // The directory's times were set after the last program was written, because adding an entry
  // renews its modification time. Create nothing in bin after that point.
  const BinaryProbe binaries = BinaryProbe::Searching((root / "bin").string());
  CountedReprobes reprobes;
  testing_support::ManualClock clock;
  VendorCliWatcher watcher(advertised, factories, binaries, reprobes, clock,
                           LoggerFactory::Instance().CreateLogger("drav.Bench"));
  watcher.Start();
  {
    bench::LoopTimer timer(state, "idle vendor CLI check");
    // Tick() is called directly and the manual clock is not advanced, so one iteration is one
    // check.
    for (auto _ : state) benchmark::DoNotOptimize(watcher.Tick());
  }
  state.counters["reprobes"] = static_cast<double>(reprobes.count);
  state.counters["files"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_IdleVendorCliCheck)->Unit(benchmark::kMicrosecond);

// Creates nothing: it rebuilds the path names that BM_IdleVendorCliCheck wrote and stats the files
// left there. It therefore has to run after that benchmark in the same process, which the
// registration order provides.
void BM_PlainFstatatOfTheWatchedFiles(benchmark::State& state) {
  const fs::path root = fs::path(tools::ScratchDirectory()) / "vendor-watch";
  std::vector<std::string> paths;
  for (int i = 0; i < kWatchedPrograms; ++i) {
    const std::string vendor = "vendor" + std::to_string(i);
    paths.push_back((root / "bin" / vendor).string());
    for (const char* name : {"models.json", "config.json"}) paths.push_back((root / vendor / name).string());
  }
  bench::LoopTimer timer(state, "plain fstatat of the watched files");
  for (auto _ : state) {
    for (const std::string& path : paths) {
      struct stat st;
      benchmark::DoNotOptimize(::fstatat(AT_FDCWD, path.c_str(), &st, 0));
    }
  }
  state.counters["files"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_PlainFstatatOfTheWatchedFiles)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace drav
