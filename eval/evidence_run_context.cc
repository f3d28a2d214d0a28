/*
 * Manages the private directory of one run, the facts buffered during it, and its teardown.
 * EvidenceRunContext::Create makes the directory, WriteRunFile and DeleteRunFile put a question's
 * file there and take it away, and DeleteDirectory ends it; SweepStale finds old directories by
 * the same name prefix and mode that Create gives them. Buffered facts stay in memory under mutex_
 * until a drain posts them or they are discarded. EvidenceRunSetup owns the context together with
 * the server clients, and ends the scope before the directory goes.
 */
#include "eval/evidence_run_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/async/clock.h"
#include "core/fs/no_follow_tree.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/unique_fd.h"
#include "core/json/writer.h"
#include "eval/evidence_citation_client.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_scope_client.h"
#include "eval/judge_ledger_writer.h"

namespace drav {
namespace {

// Fresh names drawn before a root full of collisions is given up on.
constexpr int kRunDirectoryAttempts = 16;

void OptionalString(json::Writer& writer, std::string_view name, const std::optional<std::string>& value) {
  writer.PlainName(name);
  if (value) {
    writer.String(*value);
  } else {
    writer.Null();
  }
}

std::chrono::system_clock::time_point LastWritten(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Result<std::string> EvidenceRunFile::ToJson() const {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.PlainName("version");
  writer.Int64(1);
  OptionalString(writer, "eval_run_id", eval_run_id);
  OptionalString(writer, "question_id", question_id);
  OptionalString(writer, "root_session_id", root_session_id);
  OptionalString(writer, "scope_version", scope_version);
  OptionalString(writer, "token", token);
  writer.PlainName("deadline");
  writer.PlainString(deadline.ToString());
  writer.PlainName("sources");
  writer.BeginArray();
  for (const EvidenceRunSource& source : sources) source.WriteTo(writer, "source_id");
  writer.EndArray();
  JudgeLedgerWriter::WriteBudgets(writer, budgets);
  writer.PlainName("soft_deadline");
  writer.PlainString(soft_deadline.ToString());
  OptionalString(writer, "ledger_path", ledger_path);
  writer.PlainName("seeded_pages");
  writer.BeginArray();
  for (const JudgeLedgerPage& page : seeded_pages) {
    writer.BeginObject();
    JudgeLedgerWriter::WritePageFields(writer, page);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  // One check after the last write covers the whole object, so the text is handed out only once
  // every member above has been written.
  if (!writer.ok()) return Error::Make(ErrorReason::kInvalid, "the run file cannot be written: " + writer.error());
  return std::string(writer.text());
}

Result<std::unique_ptr<EvidenceRunContext>> EvidenceRunContext::Create(std::string eval_run_id,
                                                                       const std::string& root) {
  for (int attempt = 0; attempt < kRunDirectoryAttempts; ++attempt) {
    std::string directory = root + "/" + std::string(kDirectoryPrefix) + RandomHex(16);
    if (::mkdir(directory.c_str(), 0700) != 0) {
      // Only a taken name is worth another draw; another error, such as a missing root, would meet
      // the next name too.
      if (errno == EEXIST) continue;
      return Error::FromErrno(errno, "Cannot create the eval run directory", directory);
    }
    // mkdir's mode passes through the umask: set it exactly.
    if (::chmod(directory.c_str(), 0700) != 0) {
      // Saved first, since rmdir may overwrite errno.
      const int err = errno;
      ::rmdir(directory.c_str());
      return Error::FromErrno(err, "Cannot make the eval run directory owner-only", directory);
    }
    return std::unique_ptr<EvidenceRunContext>(new EvidenceRunContext(std::move(directory), std::move(eval_run_id)));
  }
  return Error::Make(ErrorReason::kIo, "no free eval run directory name under " + root);
}

// Passes over what it cannot handle and goes on, leaving a message where a lookup or deletion
// failed. The limit counts removals only, so entries skipped or failed do not use it up: with 40
// stale directories that can all be deleted, one call removes 32 and leaves 8.
EvidenceRunContext::Sweep EvidenceRunContext::SweepStale(const std::string& root, const Clock& clock) {
  Sweep sweep;
  DIR* listing = ::opendir(root.c_str());
  if (listing == nullptr) {
    sweep.messages.push_back("stale eval run sweep skipped: " + std::string(std::strerror(errno)));
    return sweep;
  }
  const auto cutoff = clock.UtcNow() - kStaleAfter;
  const uid_t self = ::geteuid();
  while (sweep.removed < kMaxSweptPerCall) {
    errno = 0;
    const dirent* item = ::readdir(listing);
    if (item == nullptr) break;
    const std::string_view name(item->d_name);
    if (!name.starts_with(kDirectoryPrefix)) continue;
    const std::string path = root + "/" + std::string(name);
    struct stat st {};
    // lstat describes a link itself rather than its target, so a link fails the directory test
    // below.
    if (::lstat(path.c_str(), &st) != 0) {
      sweep.messages.push_back("could not remove stale eval run directory " + path + ": " + std::strerror(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != self) continue;  // links and other users' names stay
    // A directory written 23 hours ago is later than the cutoff and stays; one written exactly 24
    // hours ago goes.
    if (LastWritten(st) > cutoff) continue;
    // The mask also takes in the setuid, setgid and sticky bits, so a mode of 02700 is passed
    // over.
    if ((st.st_mode & 07777) != 0700) continue;
    if (Result<void> deleted = NoFollowTree::Delete(path); !deleted) {
      sweep.messages.push_back("could not remove stale eval run directory " + path + ": " + deleted.error().message);
      continue;
    }
    ++sweep.removed;
  }
  ::closedir(listing);
  return sweep;
}

std::string EvidenceRunContext::RunFilePath(int32_t question) const {
  return directory_ + "/q" + std::to_string(question) + ".run.json";
}

std::string EvidenceRunContext::LedgerFilePath(int32_t question) const {
  return directory_ + "/q" + std::to_string(question) + ".ledger.jsonl";
}

Result<void> EvidenceRunContext::WriteRunFile(int32_t question, const EvidenceRunFile& file) const {
  // Built before the file is created, so content that cannot be serialised leaves no file behind.
  Result<std::string> text = file.ToJson();
  if (!text) return text.error();
  const std::string path = RunFilePath(question);
  Result<UniqueFd> fd = OwnerOnlyFile::CreateNew(path);
  if (!fd) return fd.error();
  if (const int err = WriteAll(fd->get(), *text); err != 0) return Error::FromErrno(err, "Cannot write", path);
  return {};
}

void EvidenceRunContext::DeleteRunFile(int32_t question) const { (void)::unlink(RunFilePath(question).c_str()); }

void EvidenceRunContext::BufferRetainedFact(std::string category, RetainedFact fact) {
  std::lock_guard lock(mutex_);
  facts_.emplace_back(std::move(category), std::move(fact));
}

void EvidenceRunContext::DiscardRetainedFacts() {
  std::lock_guard lock(mutex_);
  facts_.clear();
}

boost::asio::awaitable<Result<int32_t>> EvidenceRunContext::DrainRetainedFactsAsync(IRetainedFactPoster& poster,
                                                                                    IEvalObserver& observer,
                                                                                    CancelToken cancel) {
  std::vector<std::pair<std::string, RetainedFact>> facts;
  {
    std::lock_guard lock(mutex_);
    // The swap takes the facts out in one short locked step, because the mutex must not be held
    // across co_await, where the coroutine may resume on another thread. Facts buffered during the
    // posts wait for the next drain.
    facts.swap(facts_);
  }
  int32_t kept = 0;
  for (const auto& [category, fact] : facts) {
    Result<bool> posted = co_await poster.PostAsync(category, fact, cancel);
    if (!posted) co_return posted.error();
    // With three facts of which the server refuses the second, the observer hears of two and the
    // result is 2.
    if (!*posted) continue;
    observer.OnFactRetained(category, fact.text);
    ++kept;
  }
  co_return kept;
}

Result<void> EvidenceRunContext::DeleteDirectory() {
  // exchange returns the old value, so exactly one caller goes on even when several arrive
  // together; the others report success without waiting for the deletion.
  if (deleted_.exchange(true)) return {};
  DiscardRetainedFacts();
  struct stat st {};
  // Only a missing directory ends here; other lstat failures go on to Delete, whose result is then
  // the answer.
  if (::lstat(directory_.c_str(), &st) != 0 && errno == ENOENT) return {};
  return NoFollowTree::Delete(directory_);
}

// Zero passes. The checks run in a fixed order, so with max_tool_calls 0, page_budget_bytes -1 and
// one_shot_limit_chars -5 the answer is "page_budget_bytes".
std::optional<std::string_view> EvidenceRunSetup::NegativeBudget(const EvalEvidenceAdvertisementDto& advertisement) {
  if (advertisement.max_tool_calls < 0) return "max_tool_calls";
  if (advertisement.judge_byte_budget_bytes < 0) return "judge_byte_budget_bytes";
  if (advertisement.page_budget_bytes < 0) return "page_budget_bytes";
  if (advertisement.one_shot_limit_chars < 0) return "one_shot_limit_chars";
  if (advertisement.retrospective_evidence_bytes < 0) return "retrospective_evidence_bytes";
  return std::nullopt;
}

EvidenceRunSetup::EvidenceRunSetup(std::unique_ptr<EvidenceRunContext> context,
                                   std::unique_ptr<EvidenceScopeClient> scope,
                                   std::unique_ptr<EvidenceReadClient> reader,
                                   std::unique_ptr<EvidenceCitationClient> citations,
                                   EvalEvidenceAdvertisementDto advertisement)
    : context_(std::move(context)),
      scope_(std::move(scope)),
      reader_(std::move(reader)),
      citations_(std::move(citations)),
      advertisement_(std::move(advertisement)) {}

// Defined here because the header only forward-declares the clients, and unique_ptr needs their
// complete types to delete them.
EvidenceRunSetup::~EvidenceRunSetup() = default;

EvidenceRunBudgets EvidenceRunSetup::Budgets() const {
  return EvidenceRunBudgets{advertisement_.max_tool_calls, advertisement_.judge_byte_budget_bytes,
                            advertisement_.page_budget_bytes};
}

boost::asio::awaitable<Result<void>> EvidenceRunSetup::DisposeAsync() {
  co_await scope_->DisposeAsync();
  co_return context_->DeleteDirectory();
}

}  // namespace drav
