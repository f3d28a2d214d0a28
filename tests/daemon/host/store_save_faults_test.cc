// Every store the daemon builds over the atomic writer, with each file-system
// call of a save failed in turn: the file reads back as the old state or the
// new one, and a failed save is reported as failed.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/accounts/account_store.h"
#include "core/async/clock.h"
#include "core/fs/shared_read.h"
#include "core/logging/log.h"
#include "core/resume/resume_ledger_store.h"
#include "daemon/permissions/launch_consent_store.h"
#include "tests/support/captured_log.h"
#include "tests/support/store_save_faults.h"

namespace drav {
namespace {

using testing_support::RunSaveFaultLoop;
using testing_support::StoreSaveCase;

std::string Unreadable(const Error& error) { return "unreadable: " + error.message; }

// The consent store: the policy a fresh store puts in force, when the file
// is a document at all.
const LaunchConsentPolicy kOldPolicy{LaunchConsentDefault::kDeny, 30, {{.action = "allow", .vendor = "codex"}}};
const LaunchConsentPolicy kNewPolicy{
    LaunchConsentDefault::kAllow, 60, {{.action = "deny", .kind = "review"}, {.action = "allow", .repo = "/w/*"}}};

std::string ConsentState(const std::string& directory) {
  const std::string path = directory + "/" + LaunchConsentStore::kFileName;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return Unreadable(text.error());
  if (!LaunchConsentStore::Parse(*text)) return "unparseable: " + *text;
  const LaunchConsentPolicy policy = LaunchConsentStore(directory, Logger("test"), SystemAtomicWriteCalls()).Current();
  std::string state =
      std::to_string(static_cast<int>(policy.default_verdict)) + " " + std::to_string(policy.prompt_timeout_seconds);
  for (const LaunchConsentRule& rule : policy.rules) state += " " + rule.action;
  return state;
}

StoreSaveCase ConsentCase() {
  return {
      .name = "launch consent",
      .save_old =
          [](const std::string& directory) {
            ASSERT_TRUE(LaunchConsentStore(directory, Logger("test"), SystemAtomicWriteCalls()).TryReplace(kOldPolicy));
          },
      .save_new =
          [](const std::string& directory, AtomicWriteCalls& calls) {
            LaunchConsentStore store(directory, Logger("test"), calls);
            const bool saved = static_cast<bool>(store.TryReplace(kNewPolicy));
            // What is in force follows the file: a failed save keeps the old.
            EXPECT_EQ(store.Current(), saved ? kNewPolicy : kOldPolicy);
            return saved;
          },
      .read_back = ConsentState,
      .file_directory = [](const std::string& directory) { return directory; },
  };
}

// The resume ledger: one entry file, written new or changed under its lock.
ResumeLedgerEntry LedgerEntry(ResumeState state, int32_t attempts) {
  ResumeLedgerEntry entry;
  entry.schema_version = ResumeLedgerEntry::kSchemaVersion;
  entry.agent_id = "agent-1";
  entry.launch = ResumeLaunchDescriptor{};
  entry.launch->worktree_path = "/w/agent-1";
  entry.state = state;
  entry.attempts = attempts;
  return entry;
}

ResumeLedgerStore Ledger(const std::string& directory, AtomicWriteCalls& calls) {
  return ResumeLedgerStore(directory + "/resume", SystemClock(), calls);
}

std::string LedgerState(const std::string& directory) {
  const ResumeLedgerStore ledger = Ledger(directory, SystemAtomicWriteCalls());
  Result<std::optional<ResumeLedgerEntry>> entry =
      ResumeLedgerStore::ReadFile(ledger.EntryPath("agent-1"), UnreadableEntry::kLeave);
  if (!entry) return Unreadable(entry.error());
  if (!*entry) return "";
  Result<std::string> text = WriteResumeLedgerEntry(**entry);
  return text ? *text : Unreadable(text.error());
}

StoreSaveCase LedgerCase(std::string name, bool under_lock) {
  return {
      .name = std::move(name),
      .save_old =
          [](const std::string& directory) {
            ASSERT_TRUE(Ledger(directory, SystemAtomicWriteCalls()).Write(LedgerEntry(ResumeState::kRunning, 0)));
          },
      .save_new =
          [under_lock](const std::string& directory, AtomicWriteCalls& calls) {
            const ResumeLedgerStore ledger = Ledger(directory, calls);
            const ResumeLedgerEntry changed = LedgerEntry(ResumeState::kInterrupted, 3);
            if (!under_lock) return static_cast<bool>(ledger.Write(changed));
            Result<LockedUpdate> update = ledger.TryUpdateUnderLock(
                "agent-1", [&changed](const ResumeLedgerEntry&) { return std::optional<ResumeLedgerEntry>(changed); });
            return update && *update == LockedUpdate::kWritten;
          },
      .read_back = LedgerState,
      .file_directory = [](const std::string& directory) { return directory + "/resume"; },
  };
}

// The account registry and the host identity beside it.
AccountStore Accounts(const std::string& directory, AtomicWriteCalls& calls) {
  return AccountStore(directory + "/accounts", calls);
}

bool AddAccount(const AccountStore& store, const std::string& directory, const std::string& id) {
  return static_cast<bool>(store.Mutate([&](const AccountRegistry& loaded) {
    AccountRegistry next = loaded;
    next.accounts.push_back(VendorAccount{.id = id, .vendor = HarnessId::kCodex, .directory = directory + "/" + id});
    return std::optional<AccountRegistry>(next);
  }));
}

std::string RegistryState(const std::string& directory) {
  Result<AccountRegistry> registry = Accounts(directory, SystemAtomicWriteCalls()).Load();
  if (!registry) return Unreadable(registry.error());
  std::string state = "revision " + std::to_string(registry->revision);
  for (const VendorAccount& account : registry->accounts) state += " " + account.id;
  return state;
}

// The id is random: what matters is whether one is there, and whole.
std::string HostState(const std::string& directory) {
  const std::string path = directory + "/accounts/host.json";
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return text.error().system == std::errc::no_such_file_or_directory ? "" : Unreadable(text.error());
  Result<HostIdentity> identity = json::Read<HostIdentity>(*text);
  if (!identity || !identity->host_id || identity->host_id->size() != 32) return "unparseable: " + *text;
  return "a host id";
}

std::vector<StoreSaveCase> Cases() {
  return {
      ConsentCase(),
      LedgerCase("resume ledger, new entry", false),
      LedgerCase("resume ledger, change under the lock", true),
      {
          .name = "account registry",
          .save_old =
              [](const std::string& directory) {
                ASSERT_TRUE(AddAccount(Accounts(directory, SystemAtomicWriteCalls()), directory, "a"));
              },
          .save_new = [](const std::string& directory,
                         AtomicWriteCalls& calls) { return AddAccount(Accounts(directory, calls), directory, "b"); },
          .read_back = RegistryState,
          .file_directory = [](const std::string& directory) { return directory + "/accounts"; },
      },
      {
          .name = "host identity",
          .save_old = [](const std::string&) {},
          .save_new = [](const std::string& directory,
                         AtomicWriteCalls& calls) { return static_cast<bool>(Accounts(directory, calls).HostId()); },
          .read_back = HostState,
          .file_directory = [](const std::string& directory) { return directory + "/accounts"; },
      },
  };
}

TEST(StoreSaveFaultsTest, EveryFailedCallOfASaveLeavesTheOldStateOrTheNewAndIsReported) {
  // The stores' warnings about the failed writes are expected here.
  testing_support::CapturedLog log;
  for (const StoreSaveCase& store : Cases()) RunSaveFaultLoop(store);
}

}  // namespace
}  // namespace drav
