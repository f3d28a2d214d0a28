// Every store, spool and marker the daemon builds over the atomic writer,
// with each file-system call of a save failed in turn: the file reads back
// as the old state or the new one, and a failed save is reported as failed.

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/accounts/account_store.h"
#include "core/async/clock.h"
#include "core/fs/shared_read.h"
#include "core/logging/log.h"
#include "core/recording/hook_spool.h"
#include "core/recording/recorder_claims.h"
#include "core/recording/session_end_record.h"
#include "core/recording/transcript_renumbering.h"
#include "core/recording/transcript_spool.h"
#include "core/resume/resume_ledger_store.h"
#include "core/workspace/workspace_spool.h"
#include "daemon/permissions/launch_consent_store.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/store_save_faults.h"

namespace drav {
namespace {

using testing_support::RunSaveFaultLoop;
using testing_support::StoreSaveCase;

// The prefix keeps a file that can't be read apart from the old and the new state, so that it
// can't pass for either.
std::string Unreadable(const Error& error) { return "unreadable: " + error.message; }

// The consent store: the policy a fresh store puts in force, when the file
// is a document at all.
const LaunchConsentPolicy kOldPolicy{LaunchConsentDefault::kDeny, 30, {{.action = "allow", .vendor = "codex"}}};
// Differs from the old policy in each part that ConsentState prints: the default verdict, the
// timeout (30 against 60) and the rule actions ("allow" against "deny allow").
const LaunchConsentPolicy kNewPolicy{
    LaunchConsentDefault::kAllow, 60, {{.action = "deny", .kind = "review"}, {.action = "allow", .repo = "/w/*"}}};

std::string ConsentState(const std::string& directory) {
  const std::string path = directory + "/" + LaunchConsentStore::kFileName;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return Unreadable(text.error());
  // The text is parsed on its own first, because Current() returns a policy in any case and would
  // hide a torn document.
  if (!LaunchConsentStore::Parse(*text)) return "unparseable: " + *text;
  const LaunchConsentPolicy policy = LaunchConsentStore(directory, Logger("test"), SystemAtomicWriteCalls()).Current();
  std::string state =
      std::to_string(static_cast<int>(policy.default_verdict)) + " " + std::to_string(policy.prompt_timeout_seconds);
  for (const LaunchConsentRule& rule : policy.rules) state += " " + rule.action;
  return state;
}

// The pattern the other cases follow: save_old prepares the directory through the system's own
// calls, save_new makes the save under test through the calls it is handed and returns whether the
// store reported success, and read_back opens the directory afresh and describes it as text.
// Passing the system calls to save_new by mistake would leave the save with nothing to fail.
StoreSaveCase ConsentCase() {
  return {
      .name = "launch consent",
      .save_old =
          [](const std::string& directory) {
            // ASSERT_TRUE returns from the enclosing function without a value, so it can stand in
            // save_old, which returns nothing, but not in save_new, which returns a bool.
            ASSERT_TRUE(LaunchConsentStore(directory, Logger("test"), SystemAtomicWriteCalls()).TryReplace(kOldPolicy));
          },
      .save_new =
          [](const std::string& directory, AtomicWriteCalls& calls) {
            // One store makes the save and is then asked for its policy, so the check below covers
            // the instance that saw the failure, while read_back opens a new one.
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
  // LedgerState and the locked update look up this same id; another one here would put the save in
  // a file that is not read back.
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
  // A read that succeeds without an entry is the empty state, which differs from a file that could
  // not be read.
  if (!*entry) return "";
  // Writing the entry back out turns the fields it serialises into one comparable string, so state
  // and attempts need no handling of their own.
  Result<std::string> text = WriteResumeLedgerEntry(**entry);
  return text ? *text : Unreadable(text.error());
}

// Both variants start from a running entry with 0 attempts and end with an interrupted one with 3.
// The flag picks the way there: a plain Write of the whole entry, or an update made through
// TryUpdateUnderLock.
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
            // The callback ignores the entry it is given and returns the prepared one, so both
            // variants write the same new content.
            Result<LockedUpdate> update = ledger.TryUpdateUnderLock(
                "agent-1", [&changed](const ResumeLedgerEntry&) { return std::optional<ResumeLedgerEntry>(changed); });
            // An update can return without an error and still not have written, so only kWritten
            // counts as a saved change.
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

// The account is added to a copy, which is handed back to Mutate to store; the loaded registry is
// const. Both saves use it, so with "a" stored first the second save turns the accounts from a
// into a and b.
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
  // The revision goes into the text together with the ids, so a registry whose accounts and
  // revision came from different saves would match neither state.
  std::string state = "revision " + std::to_string(registry->revision);
  for (const VendorAccount& account : registry->accounts) state += " " + account.id;
  return state;
}

// The id is random: what matters is whether one is there, and whole.
std::string HostState(const std::string& directory) {
  const std::string path = directory + "/accounts/host.json";
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  // No file is the expected old state here, since this case saves nothing beforehand; other read
  // errors stay visible.
  if (!text) return text.error().system == std::errc::no_such_file_or_directory ? "" : Unreadable(text.error());
  Result<HostIdentity> identity = json::Read<HostIdentity>(*text);
  // A host id counts as whole only at 32 characters; a missing, shorter or longer one is reported
  // with the file's text.
  if (!identity || !identity->host_id || identity->host_id->size() != 32) return "unparseable: " + *text;
  return "a host id";
}

// The host identity has an empty save_old because HostId() is itself the save: it creates the id
// where there is none, so the case has to start without one.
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

// The spools and their markers, at one fixed time so that a file's text
// says which save wrote it.
constexpr char kSpoolServer[] = "https://team.example";
const std::chrono::system_clock::time_point kSaveNow{std::chrono::seconds(1798617600)};

// The clock is a function-local static, so the reference stays valid for a spool that outlives the
// helper which built it.
const Clock& FixedClock() {
  static const testing_support::ManualClock clock{kSaveNow};
  return clock;
}

// A file's text; "" when there is none.
std::string FileState(const std::string& path) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  // Only a missing file gives the empty state. Other errors keep their message, or a failed read
  // would look like a save that never happened.
  if (!text) return text.error().system == std::errc::no_such_file_or_directory ? "" : Unreadable(text.error());
  return *text;
}

HookSpool Hooks(const std::string& directory, AtomicWriteCalls& calls) {
  return HookSpool(ConfigRoot(directory), FixedClock(), std::string(kSpoolServer), calls);
}

std::string HookPartition(const std::string& directory) {
  return Hooks(directory, SystemAtomicWriteCalls()).Partition().directory;
}

bool MarkEnded(const std::string& directory, AtomicWriteCalls& calls, const std::string& host) {
  const HookSpool hooks = Hooks(directory, calls);
  // The host is the one value that varies, h1 in the old save and h2 in the new, so the marker's
  // text tells which save wrote it.
  const bool marked =
      static_cast<bool>(hooks.Markers().MarkEnded("s1", R"({"agent_host_id":")" + host + R"(","daemon_epoch":"e"})"));
  // The spool takes the session as ended only by the marker it reads.
  if (marked) EXPECT_EQ(hooks.Markers().EndedRun("s1"), (SpoolRunIdentity{host, "e"}));
  return marked;
}

// Both ids must match the ones in SnapshotState, which builds the marker's path from them.
constexpr char kSnapshotBody[] = R"({"session_id":"s1","snapshot_id":"0123456789abcdef0123"})";

std::string SnapshotState(const std::string& directory) {
  const std::string path =
      *Hooks(directory, SystemAtomicWriteCalls()).Markers().PolicySnapshotMarkerPath("s1", "0123456789abcdef0123");
  // The overload with an error code does not throw; a check that fails counts as no marker.
  std::error_code ignored;
  // The prefix tells an empty marker from a missing one; FileState alone would give the empty
  // string for both.
  return std::filesystem::exists(path, ignored) ? "marked: " + FileState(path) : "";
}

std::string EntriesPath(const std::string& directory) {
  return *Hooks(directory, SystemAtomicWriteCalls()).LivePathFor("s1");
}

bool RewriteEntries(const std::string& directory, AtomicWriteCalls& calls, const std::vector<std::string>& lines) {
  // The partition's directory is made first, as the rewrite is given a plain file path; if that
  // fails, the save is reported as failed and no rewrite is tried.
  if (!Hooks(directory, calls).Partition().EnsureDirectory()) return false;
  return static_cast<bool>(SpoolFiles::Rewrite(calls, EntriesPath(directory), lines));
}

bool MarkNeedsImport(const std::string& directory, AtomicWriteCalls& calls, const std::string& reason) {
  LoggedSpoolFailures failures(Logger("test"));
  const TranscriptSpool spool(SpoolPartition::Server(directory + "/transcript-spool", kSpoolServer), FixedClock(),
                              failures, calls);
  // The reason is what varies between the two saves, while the session stays s1, so both concern
  // the marker that NeedsImportPath names.
  return spool.MarkNeedsImport("s1", reason);
}

std::string NeedsImportPath(const std::string& directory) {
  LoggedSpoolFailures failures(Logger("test"));
  const TranscriptSpool spool(SpoolPartition::Server(directory + "/transcript-spool", kSpoolServer), FixedClock(),
                              failures, SystemAtomicWriteCalls());
  return *spool.MarkerPathFor("s1", std::nullopt);
}

RecorderClaims Claims(const std::string& directory, AtomicWriteCalls& calls) {
  return RecorderClaims(WatcherPaths{directory + "/watchers"}, FixedClock(), "daemon-a", calls);
}

// A made-up process, fixed so that claiming, posting and reading back all arrive at the same
// record path.
const ProcessIncarnation kRecordedProcess{4242, "linux:boot:1234"};

std::string SessionEndPath(const std::string& directory) {
  return *SessionEndRecord::PathOf(WatcherPaths{directory + "/watchers"}, "s1", kRecordedProcess);
}

TranscriptRenumbering Numbering(const std::string& directory, AtomicWriteCalls& calls) {
  return TranscriptRenumbering(ConfigRoot(directory), std::string(kSpoolServer), calls);
}

WorkspaceSpool Workspace(const std::string& directory, AtomicWriteCalls& calls) {
  return WorkspaceSpool(ConfigRoot(directory), kSpoolServer, FixedClock(), calls);
}

// Only the changed file's path varies. The span id is fixed, and WorkspaceFile derives the file
// name from it, so the second request lands on the first one's file instead of beside it.
WorkspaceChangesRequest WorkspaceRequest(std::string path) {
  json::Guid span;
  span.bytes[15] = 7;
  return {.session_id = "s1",
          .span_id = span,
          .repo_root = "/work/repo",
          .span_opened_at = json::DateTimeOffset::FromSystemTime(kSaveNow - std::chrono::minutes(5)),
          .observed_at = json::DateTimeOffset::FromSystemTime(kSaveNow),
          .changes = std::vector<WorkspaceChange>{{std::move(path), "edit"}},
          .truncated = false};
}

std::string WorkspaceFile(const std::string& directory) {
  const WorkspaceSpool spool = Workspace(directory, SystemAtomicWriteCalls());
  return *spool.SessionDir("s1") + "/" + WorkspaceSpool::FileName(WorkspaceRequest("").span_id);
}

std::string DirectoryOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// In the cases with an old save, both saves aim at one file with different contents. Reading back
// gives the raw text, so a mixture of the two matches neither state.
std::vector<StoreSaveCase> SpoolCases() {
  return {
      {
          .name = "hook spool ended marker",
          .save_old =
              [](const std::string& directory) { ASSERT_TRUE(MarkEnded(directory, SystemAtomicWriteCalls(), "h1")); },
          .save_new = [](const std::string& directory,
                         AtomicWriteCalls& calls) { return MarkEnded(directory, calls, "h2"); },
          .read_back =
              [](const std::string& directory) {
                return FileState(*Hooks(directory, SystemAtomicWriteCalls()).Markers().EndedMarkerPath("s1"));
              },
          .file_directory = HookPartition,
      },
      {
          .name = "hook spool policy-snapshot marker",
          .save_old = [](const std::string&) {},
          .save_new =
              [](const std::string& directory, AtomicWriteCalls& calls) {
                return static_cast<bool>(
                    Hooks(directory, calls).Markers().RecordPolicySnapshotDelivered(kSnapshotBody));
              },
          .read_back = SnapshotState,
          .file_directory = HookPartition,
      },
      {
          .name = "spool partition rewrite of an entry file",
          .save_old =
              [](const std::string& directory) {
                // The old file holds two entries and the new one only the second, so a rewrite
                // that stopped halfway would show up as a text that is neither.
                ASSERT_TRUE(RewriteEntries(directory, SystemAtomicWriteCalls(), {"{\"a\":1}", "{\"a\":2}"}));
              },
          .save_new = [](const std::string& directory,
                         AtomicWriteCalls& calls) { return RewriteEntries(directory, calls, {"{\"a\":2}"}); },
          .read_back = [](const std::string& directory) { return FileState(EntriesPath(directory)); },
          .file_directory = HookPartition,
      },
      {
          .name = "transcript spool needs-import marker",
          .save_old =
              [](const std::string& directory) {
                ASSERT_TRUE(MarkNeedsImport(directory, SystemAtomicWriteCalls(), "append failed"));
              },
          .save_new = [](const std::string& directory,
                         AtomicWriteCalls& calls) { return MarkNeedsImport(directory, calls, "over the cap"); },
          .read_back = [](const std::string& directory) { return FileState(NeedsImportPath(directory)); },
          .file_directory = [](const std::string& directory) { return DirectoryOf(NeedsImportPath(directory)); },
      },
      {
          .name = "recorder claim",
          .save_old =
              [](const std::string& directory) {
                // Owner, key and time are the same in both takes, which leaves the last argument,
                // true here and false in the new save, as the difference between the claims.
                ASSERT_TRUE(Claims(directory, SystemAtomicWriteCalls()).TryTake("k1", "daemon-a", true));
              },
          .save_new = [](const std::string& directory,
                         AtomicWriteCalls& calls) { return Claims(directory, calls).TryTake("k1", "daemon-a", false); },
          .read_back =
              [](const std::string& directory) {
                return FileState(*Claims(directory, SystemAtomicWriteCalls()).ClaimFile("k1"));
              },
          .file_directory = [](const std::string& directory) { return directory + "/watchers"; },
      },
      {
          .name = "session end record",
          .save_old =
              [](const std::string& directory) {
                // The claim is made for the same session and process that save_new marks as
                // posted, so that save changes an existing record instead of starting one.
                ASSERT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), WatcherPaths{directory + "/watchers"},
                                                     "s1", kRecordedProcess, kSaveNow),
                          SessionEndClaim::kClaimed);
              },
          .save_new =
              [](const std::string& directory, AtomicWriteCalls& calls) {
                return SessionEndRecord::MarkPosted(calls, WatcherPaths{directory + "/watchers"}, "s1",
                                                    kRecordedProcess, kSaveNow + std::chrono::seconds(1));
              },
          .read_back = [](const std::string& directory) { return FileState(SessionEndPath(directory)); },
          .file_directory = [](const std::string& directory) { return directory + "/watchers"; },
      },
      {
          .name = "transcript renumbering",
          .save_old =
              [](const std::string& directory) {
                ASSERT_TRUE(Numbering(directory, SystemAtomicWriteCalls())
                                .Record("k1", TranscriptLineMap({{0, 0}, {5, 2}}, {}, {})));
              },
          .save_new =
              [](const std::string& directory, AtomicWriteCalls& calls) {
                // The new map differs from the old in its second pair, {9, 3} against {5, 2}, and
                // also puts an entry in the second list, which was empty before.
                return Numbering(directory, calls).Record("k1", TranscriptLineMap({{0, 0}, {9, 3}}, {{4, 7}}, {}));
              },
          .read_back =
              [](const std::string& directory) {
                return FileState(*Numbering(directory, SystemAtomicWriteCalls()).PathFor("k1"));
              },
          .file_directory =
              [](const std::string& directory) { return Numbering(directory, SystemAtomicWriteCalls()).Directory(); },
      },
      {
          .name = "workspace spool request",
          .save_old =
              [](const std::string& directory) {
                ASSERT_TRUE(Workspace(directory, SystemAtomicWriteCalls()).Write(WorkspaceRequest("src/a.cc")));
              },
          .save_new =
              [](const std::string& directory, AtomicWriteCalls& calls) {
                return Workspace(directory, calls).Write(WorkspaceRequest("src/b.cc"));
              },
          .read_back = [](const std::string& directory) { return FileState(WorkspaceFile(directory)); },
          .file_directory = [](const std::string& directory) { return DirectoryOf(WorkspaceFile(directory)); },
      },
  };
}

TEST(StoreSaveFaultsTest, EveryFailedCallOfASaveLeavesTheOldStateOrTheNewAndIsReported) {
  // The stores' warnings about the failed writes are expected here.
  testing_support::CapturedLog log;
  // The cases run one after the other in one test, so a store added to Cases() or a spool added to
  // SpoolCases() is covered without a test of its own.
  for (const StoreSaveCase& store : Cases()) RunSaveFaultLoop(store);
  for (const StoreSaveCase& spool : SpoolCases()) RunSaveFaultLoop(spool);
}

}  // namespace
}  // namespace drav
