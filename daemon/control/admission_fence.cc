/*
 * Counts admitted work and refuses new work while a hold is current or a committed lease runs. A
 * Hold carries an id that it passes back to the fence on commit, abort or close, and the fence
 * acts only if that id is still the current one. A commit is kept both in memory and in a marker
 * file, which the constructor reads to carry the lease over a restart. There is no timer: the
 * first fence test after the lease has run out clears the state and deletes the marker. Methods
 * ending in Locked expect the caller to hold mutex_.
 */
#include "daemon/control/admission_fence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(drav::RetiringMarker)

namespace drav {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

constexpr LogMessage kLogMarkerUnreadable{1110001, LogLevel::kWarning, "LogMarkerUnreadable",
                                          "Retiring marker unreadable ({Reason}); starting fenced"};
constexpr LogMessage kLogMarkerLive{
    1110002, LogLevel::kWarning, "LogMarkerLive",
    "Retiring marker committed at {CommittedAt} is live; refusing new work until its lease ends"};
constexpr LogMessage kLogLeaseEnded{1110003, LogLevel::kInformation, "LogLeaseEnded",
                                    "Rename fence lease ended; admitting new work again"};
constexpr LogMessage kLogWriteFailed{1110004, LogLevel::kWarning, "LogWriteFailed",
                                     "Could not write the retiring marker: {Reason}"};
constexpr LogMessage kLogDeleteFailed{1110005, LogLevel::kWarning, "LogDeleteFailed",
                                      "Could not delete the retiring marker: {Reason}"};

json::DateTimeOffset ToJson(SystemTime time) {
  return json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

SystemTime FromJson(const json::DateTimeOffset& time) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(time.ToUnixNanos())));
}

}  // namespace

std::string RetiringMarker::Write() const {
  auto text = json::Write(*this, json::ContextOptions());
  return text ? std::move(*text) : std::string("null");
}

Result<RetiringMarker> RetiringMarker::Read(std::string_view text) {
  auto marker = json::Read<RetiringMarker>(text, json::ContextOptions());
  if (!marker) return marker.error();
  // The lease is counted from this time, so a marker that parses but lacks it is refused, and the
  // constructor falls back to the file's time.
  if (!marker->committed_at) return Error::Make(ErrorReason::kInvalid, "marker has no committed_at");
  return marker;
}

AdmissionFence::Admission::Admission(Admission&& other) noexcept
    : fence_(other.fence_), released_(other.released_.load()) {
  // Disarms the source, so that its destructor does not count the same unit down a second time.
  other.fence_ = nullptr;
}

AdmissionFence::Admission& AdmissionFence::Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    // Gives back the unit this handle already had; overwriting fence_ first would leave in_flight_
    // too high and TryAcquire busy for good.
    Release();
    fence_ = other.fence_;
    released_ = other.released_.load();
    other.fence_ = nullptr;
  }
  return *this;
}

void AdmissionFence::Admission::Release() {
  // The exchange lets only the first call through, so an explicit Release followed by the
  // destructor lowers the count once.
  if (fence_ == nullptr || released_.exchange(true)) return;
  fence_->Release();
}

AdmissionFence::Hold& AdmissionFence::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Close();
    fence_ = other.fence_;
    id_ = other.id_;
    other.fence_ = nullptr;
  }
  return *this;
}

bool AdmissionFence::Hold::Commit() { return fence_ != nullptr && fence_->Commit(id_); }
bool AdmissionFence::Hold::Abort() { return fence_ != nullptr && fence_->Abort(id_); }
void AdmissionFence::Hold::Close() {
  if (fence_ != nullptr) fence_->Close(id_);
}

AdmissionFence::AdmissionFence(std::string marker_path, std::string instance_id, const Clock& clock, Logger logger)
    : marker_path_(std::move(marker_path)),
      instance_id_(std::move(instance_id)),
      clock_(clock),
      logger_(std::move(logger)) {
  std::lock_guard lock(mutex_);
  Result<std::string> text = SharedFileText::ReadAllTextShared(marker_path_);
  // No marker is the ordinary start and leaves the fence open. Any other read failure is carried
  // on as an unreadable marker.
  if (!text && text.error().system == std::errc::no_such_file_or_directory) return;
  Result<RetiringMarker> marker = text ? RetiringMarker::Read(*text) : Result<RetiringMarker>(text.error());
  SystemTime committed;
  if (marker) {
    committed = FromJson(*marker->committed_at);
  } else {
    struct stat st {};
    // If the file's time cannot be read either, the present time is used, which keeps the fence
    // shut for a full lease.
    committed = ::stat(marker_path_.c_str(), &st) == 0
                    ? SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))
                    : clock_.UtcNow();
    logger_.Log(kLogMarkerUnreadable, marker.error().message);
  }
  // The end is exclusive: a marker committed at 12:00:00 is live at 12:01:59 and expired at
  // 12:02:00.
  if (clock_.UtcNow() < committed + kLease) {
    // current_ stays empty, so no hold can abort a commit taken over from the marker; the fence
    // opens when the lease ends.
    committed_at_ = committed;
    logger_.Log(kLogMarkerLive, ToJson(committed).ToString());
    return;
  }
  DeleteMarkerLocked();
}

std::optional<AdmissionFence::Admission> AdmissionFence::TryAdmit() {
  std::lock_guard lock(mutex_);
  if (FencedLocked()) return std::nullopt;
  ++in_flight_;
  return Admission(this);
}

AdmissionFence::Admission AdmissionFence::Track() {
  // No fence test here: follow-up work is counted even under a hold, and keeps a later TryAcquire
  // busy.
  std::lock_guard lock(mutex_);
  ++in_flight_;
  return Admission(this);
}

int32_t AdmissionFence::InFlight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool AdmissionFence::IsFenced() const {
  std::lock_guard lock(mutex_);
  return FencedLocked();
}

FenceAcquireResult AdmissionFence::TryAcquire(const std::function<bool()>& busy, Hold& hold) {
  // Closes whatever hold the caller still had, so that it does not fence out its own retry. Close
  // takes mutex_, so this must happen before the lock below or the thread would block on itself.
  hold = Hold();
  std::lock_guard lock(mutex_);
  if (FencedLocked()) return FenceAcquireResult::kFenced;
  // The probe is asked only when the count is zero, and an empty function means not busy.
  if (in_flight_ > 0 || (busy && busy())) return FenceAcquireResult::kBusy;
  // Ids only count up, so a stale hold, say id 1 after id 2 was given out, no longer matches and
  // can change nothing.
  current_ = next_hold_++;
  hold.fence_ = this;
  hold.id_ = *current_;
  return FenceAcquireResult::kHeld;
}

void AdmissionFence::Release() {
  std::lock_guard lock(mutex_);
  --in_flight_;
}

bool AdmissionFence::FencedLocked() const {
  // Without a commit the fence is shut just while a hold is current. With one, the lease alone
  // decides, even after the hold was closed.
  if (!committed_at_) return current_.has_value();
  if (clock_.UtcNow() < *committed_at_ + kLease) return true;
  // The state is cleared whatever the delete below achieves, so a file that cannot be removed does
  // not keep the fence shut.
  ClearLocked();
  DeleteMarkerLocked();
  logger_.Log(kLogLeaseEnded);
  return false;
}

void AdmissionFence::ClearLocked() const {
  current_.reset();
  committed_at_.reset();
}

bool AdmissionFence::DeleteMarkerLocked() const {
  // A file that is already gone counts as deleted, since the aim is only that none remains.
  if (::unlink(marker_path_.c_str()) == 0 || errno == ENOENT) return true;
  logger_.Log(kLogDeleteFailed, std::strerror(errno));
  return false;
}

bool AdmissionFence::Commit(uint64_t id) {
  std::lock_guard lock(mutex_);
  // A test of the fence first: a lease that ran out drops this hold.
  (void)FencedLocked();
  if (!IsCurrentLocked(id)) return false;
  // A repeated commit succeeds without a new write, so it does not extend the lease.
  if (committed_at_) return true;
  const SystemTime now = clock_.UtcNow();
  const RetiringMarker marker{.instance_id = instance_id_, .committed_at = ToJson(now)};
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(marker_path_).parent_path(), ec);
  Result<void> written = Result<void>();
  if (ec) {
    Error error = Error::Make(ErrorReason::kIo, ec.message());
    error.system = ec;
    written = error;
  } else {
    written = WriteFileAtomic(marker_path_, marker.Write(), AtomicWriteOptions{.mode = 0600});
  }
  if (!written) {
    logger_.Log(kLogWriteFailed, written.error().message);
    return false;
  }
  // Set only after the write succeeded: a failed write leaves the hold current and uncommitted,
  // and Commit can be tried again. The marker carries the same instant, so both count the same
  // lease.
  committed_at_ = now;
  return true;
}

bool AdmissionFence::Abort(uint64_t id) {
  std::lock_guard lock(mutex_);
  (void)FencedLocked();
  if (!IsCurrentLocked(id)) return false;
  // The marker goes before the state. Were the state cleared despite a failed delete, work would
  // be admitted now but refused again after a restart within the lease.
  if (committed_at_ && !DeleteMarkerLocked()) return false;
  ClearLocked();
  return true;
}

void AdmissionFence::Close(uint64_t id) {
  std::lock_guard lock(mutex_);
  // committed_at_ is left alone, so a committed fence stays shut, but this hold can no longer
  // abort it.
  if (IsCurrentLocked(id)) current_.reset();
}

}  // namespace drav
