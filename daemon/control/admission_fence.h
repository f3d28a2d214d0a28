#pragma once

// The daemon's admission fence: every path that starts new work (a launch,
// an evaluation) asks TryAdmit first and keeps the handle for the life of
// the work. The daemon's tool takes the fence (TryAcquire) before it retires
// the daemon; while a hold is current, or for kLease after a commit, new work
// is refused. A commit writes the retiring marker, so the refusal outlives
// the tool's connection and a restart of the daemon within the lease.
//
// There is one fence per daemon, built by the composition and shared by
// every admitting part: a second fence would admit work while this one is
// held. All state changes, marker writes and deletes included, happen under
// one lock, so that nothing is admitted between TryAcquire's busy check and
// the hold becoming current. The busy probe runs under that lock and must
// never call back into the fence.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/json/json.h"
#include "core/logging/log.h"

namespace drav {

// The content of the retiring marker.
struct RetiringMarker {
  std::optional<std::string> instance_id;
  std::optional<json::DateTimeOffset> committed_at;

  bool operator==(const RetiringMarker&) const = default;
  static constexpr auto kJson =
      json::Record("RetiringMarker", json::Member("instance_id", &RetiringMarker::instance_id),
                   json::Member("committed_at", &RetiringMarker::committed_at));

  std::string Write() const;
  // Unreadable (reason "invalid") without a commit time.
  static Result<RetiringMarker> Read(std::string_view text);
};

enum class FenceAcquireResult { kHeld = 0, kBusy = 1, kFenced = 2 };

class AdmissionFence {
 public:
  static constexpr std::chrono::seconds kLease{120};

  // One unit of admitted work; released on destruction or by Release(),
  // whichever comes first.
  class Admission {
   public:
    Admission() = default;
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&& other) noexcept;
    ~Admission() { Release(); }
    void Release();
    explicit operator bool() const { return fence_ != nullptr; }

   private:
    friend class AdmissionFence;
    explicit Admission(AdmissionFence* fence) : fence_(fence) {}
    AdmissionFence* fence_ = nullptr;  // none when refused, released or moved from
    std::atomic<bool> released_{false};
  };

  // A held fence. Operations of a hold that is no longer current (aborted,
  // closed, or dropped when the lease ran out) fail or do nothing. Closed on
  // destruction.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : fence_(other.fence_), id_(other.id_) { other.fence_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { Close(); }
    // Writes the marker unless already committed; false when it could not be
    // written or the hold is not current.
    bool Commit();
    // Deletes a committed marker and opens the fence; false when the marker
    // could not be deleted or the hold is not current.
    bool Abort();
    // Gives the hold up; a commit and its lease stay.
    void Close();
    explicit operator bool() const { return fence_ != nullptr; }

   private:
    friend class AdmissionFence;
    Hold(AdmissionFence* fence, uint64_t id) : fence_(fence), id_(id) {}
    AdmissionFence* fence_ = nullptr;  // none when not taken, closed or moved from
    uint64_t id_ = 0;
  };

  // Reads the marker: a live one starts the fence committed, an expired one
  // is deleted, an unreadable one counts as committed at the file's
  // modification time.
  AdmissionFence(std::string marker_path, std::string instance_id, const Clock& clock, Logger logger);
  AdmissionFence(const AdmissionFence&) = delete;
  AdmissionFence& operator=(const AdmissionFence&) = delete;

  // None while fenced.
  std::optional<Admission> TryAdmit();
  // Work that belongs to an already admitted job: counted, never refused.
  Admission Track();
  int32_t InFlight() const;
  bool IsFenced() const;
  // `busy` answers true when work outside the in-flight count runs.
  FenceAcquireResult TryAcquire(const std::function<bool()>& busy, Hold& hold);

  const std::string& MarkerPath() const { return marker_path_; }

 private:
  bool FencedLocked() const;
  void ClearLocked() const;
  bool DeleteMarkerLocked() const;
  bool IsCurrentLocked(uint64_t id) const { return current_ == id; }
  void Release();
  bool Commit(uint64_t id);
  bool Abort(uint64_t id);
  void Close(uint64_t id);

  const std::string marker_path_;
  const std::string instance_id_;
  const Clock& clock_;
  Logger logger_;
  mutable std::mutex mutex_;
  // The lease's end is noticed by a fence test, which then clears these.
  mutable std::optional<uint64_t> current_;
  mutable std::optional<std::chrono::system_clock::time_point> committed_at_;
  uint64_t next_hold_ = 1;
  int32_t in_flight_ = 0;
};

}  // namespace drav
