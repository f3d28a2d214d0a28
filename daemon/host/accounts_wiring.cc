#include "daemon/host/accounts_wiring.h"

#include <array>

#include "core/harness/claude/claude_identity_probe.h"
#include "core/harness/codex/codex_account_probe.h"

namespace drav {

namespace {

namespace asio = boost::asio;

class HubAccountsLink final : public IAccountsServerLink {
 public:
  explicit HubAccountsLink(std::shared_ptr<ServerConnection> connection) : connection_(std::move(connection)) {}
  asio::awaitable<void> AccountsChangedAsync(AccountsSnapshotDto snapshot) override {
    co_await connection_->registration().AccountsChangedAsync(std::move(snapshot));
  }

 private:
  std::shared_ptr<ServerConnection> connection_;
};

// The account probes the daemon builds, one for each vendor that has one.
struct BuiltAccountProbes {
  const IAccountProbe* claude;
  const IAccountProbe* codex;
};

struct AccountProbeRow {
  HarnessId harness;
  const IAccountProbe* BuiltAccountProbes::*probe;
};

// One row a harness, in harness order. The registry takes an account of any
// vendor; one of a vendor without an account layout of its own has always
// been asked who is signed in through Claude Code's probe, and still is.
constexpr std::array<AccountProbeRow, kHarnessCount> kAccountProbeRows{{
    {HarnessId::kClaude, &BuiltAccountProbes::claude},
    {HarnessId::kCodex, &BuiltAccountProbes::codex},
    {HarnessId::kCursor, &BuiltAccountProbes::claude},
    {HarnessId::kCopilot, &BuiltAccountProbes::claude},
    {HarnessId::kGemini, &BuiltAccountProbes::claude},
    {HarnessId::kKiro, &BuiltAccountProbes::claude},
    {HarnessId::kPi, &BuiltAccountProbes::claude},
    {HarnessId::kOpenCode, &BuiltAccountProbes::claude},
    {HarnessId::kAntigravity, &BuiltAccountProbes::claude},
    {HarnessId::kMistralVibe, &BuiltAccountProbes::claude},
    {HarnessId::kGrok, &BuiltAccountProbes::claude},
    {HarnessId::kMuse, &BuiltAccountProbes::claude},
}};
static_assert(RowsInHarnessOrder(kAccountProbeRows, &AccountProbeRow::harness),
              "one account probe row a harness, in harness order");

class DaemonAccountProbes final : public IAccountProbes {
 public:
  // Each probe starts the vendor's configured program.
  DaemonAccountProbes(std::shared_ptr<const HarnessRegistry> harnesses, Shared<IProcessRunner> runner,
                      const HeadlessRunRoot& runs, const std::string& home, std::optional<std::string> own_cli,
                      const DaemonConfig& config)
      : harnesses_(std::move(harnesses)),
        runner_(std::move(runner)),
        codex_(*harnesses_, runs, home, std::move(own_cli), SystemClock(), IAccountProbe::kDefaultLimit,
               config.programs.codex_path),
        claude_(*runner_, *harnesses_, runs, home, SystemClock(), IAccountProbe::kDefaultLimit,
                config.programs.claude_path) {}

  const IAccountProbe& For(const VendorAccount& account) const override {
    return *(built_.*kAccountProbeRows.at(static_cast<size_t>(account.vendor)).probe);
  }

 private:
  std::shared_ptr<const HarnessRegistry> harnesses_;
  Shared<IProcessRunner> runner_;
  CodexAccountProbe codex_;
  ClaudeIdentityProbe claude_;
  const BuiltAccountProbes built_{.claude = &claude_, .codex = &codex_};
};

class AccountsPublisherService final : public BackgroundService {
 public:
  AccountsPublisherService(asio::any_io_executor executor, std::shared_ptr<AccountsPublisher> publisher)
      : BackgroundService(std::move(executor)), publisher_(std::move(publisher)) {}
  std::string_view Name() const override { return "AccountsPublisher"; }
  asio::awaitable<void> StopAsync() override {
    co_await BackgroundService::StopAsync();
    co_await publisher_->StopAsync();
  }

 protected:
  asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await publisher_->RunAsync(stopping); }

 private:
  std::shared_ptr<AccountsPublisher> publisher_;
};

class AccountReadingSinkService final : public BackgroundService {
 public:
  AccountReadingSinkService(asio::any_io_executor executor, std::shared_ptr<AccountReadingSink> sink)
      : BackgroundService(std::move(executor)), sink_(std::move(sink)) {}
  std::string_view Name() const override { return "AccountReadingSink"; }

 protected:
  asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await sink_->RunAsync(stopping); }

 private:
  std::shared_ptr<AccountReadingSink> sink_;
};

class AccountRefresherService final : public BackgroundService {
 public:
  AccountRefresherService(asio::any_io_executor executor, std::shared_ptr<AccountRefresher> refresher)
      : BackgroundService(std::move(executor)), refresher_(std::move(refresher)) {}
  std::string_view Name() const override { return "AccountRefresher"; }
  asio::awaitable<void> StopAsync() override {
    co_await BackgroundService::StopAsync();
    co_await refresher_->StopAsync();
  }

 protected:
  asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await refresher_->RunAsync(stopping); }

 private:
  std::shared_ptr<AccountRefresher> refresher_;
};

}  // namespace

AccountServices ComposeAccountServices(AccountServicesInputs inputs) {
  const std::string home = inputs.config.paths.home->path;
  Shared<IAccountsServerLink> server_link = MakeShared<HubAccountsLink>(inputs.connection);
  Shared<IAccountProbes> probes = MakeShared<DaemonAccountProbes>(inputs.harnesses, inputs.runner, inputs.headless_runs,
                                                                  home, inputs.own_cli, inputs.config);
  // Built first, so that the publisher can ask it for refreshes; started
  // after the publisher.
  auto refresher =
      std::make_shared<AccountRefresher>(inputs.executor, inputs.config.paths.accounts, *probes, SystemClock(),
                                         LoggerFactory::Instance().CreateLogger("drav.Accounts.AccountRefresher"));
  auto publisher = std::make_shared<AccountsPublisher>(
      inputs.executor,
      AccountsPublisher::Options{.store = inputs.config.paths.accounts,
                                 .defaults = inputs.config.paths.vendor_homes,
                                 .home = home,
                                 .send_interval = inputs.send_interval,
                                 .poll_period = inputs.poll_period},
      inputs.published, *server_link, *refresher, inputs.accounts_changed, *inputs.notifier, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Accounts.AccountsPublisher"));
  auto ipc = std::make_shared<AccountsIpc>(*publisher);
  // The services hold what the parts above reach.
  Shared<IHostedService> publisher_service = MakeShared<AccountsPublisherService>(inputs.executor, publisher);
  Shared<IHostedService> refresher_service = MakeShared<AccountRefresherService>(inputs.executor, refresher);
  Shared<IHostedService> reading_sink_service =
      MakeShared<AccountReadingSinkService>(inputs.executor, inputs.reading_sink);
  return AccountServices{.server_link = std::move(server_link),
                         .probes = std::move(probes),
                         .refresher = std::move(refresher),
                         .publisher = std::move(publisher),
                         .ipc = std::move(ipc),
                         .reading_sink = std::move(inputs.reading_sink),
                         .publisher_service = std::move(publisher_service),
                         .refresher_service = std::move(refresher_service),
                         .reading_sink_service = std::move(reading_sink_service)};
}

}  // namespace drav
