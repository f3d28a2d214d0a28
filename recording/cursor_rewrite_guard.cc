#include "recording/recorder_log.h"
#include "recording/cursor_rewrite_guard.h"

#include <algorithm>
#include <utility>

#include "core/base/sha256_hex.h"

namespace drav {

CursorRewriteGuard::CursorRewriteGuard(ConfigRoot config, std::string session_id, const Clock& clock,
                                       RecorderLog& log)
    : session_id_(std::move(session_id)), log_(log), markers_(std::move(config), clock, log) {}

bool CursorRewriteGuard::Fail(std::string_view zone, const std::string& detail) {
  const std::string reason = "cursor_transcript_rewrite_detected: session " + session_id_ + " zone=" +
                             std::string(zone) + " \xE2\x80\x94 " + detail;
  log_.Log(recorder_log::kLogCursorRewrite, session_id_, zone, detail);
  markers_.Quarantine(session_id_, reason);
  return false;
}

bool CursorRewriteGuard::VerifyNotShrunk(int64_t snapshot_end, int64_t byte_frontier) {
  if (snapshot_end >= byte_frontier) return true;
  return Fail("shrink", "file length " + std::to_string(snapshot_end) +
                            " is now shorter than the last checkpoint offset " + std::to_string(byte_frontier));
}

std::string CursorRewriteGuard::HashPriorZone(std::string_view snapshot, int64_t snapshot_start) const {
  if (!prior_zone_) return "";
  const int64_t snapshot_end = snapshot_start + static_cast<int64_t>(snapshot.size());
  const int64_t from = std::max({prior_zone_->offset - kWindow, int64_t{0}, snapshot_start});
  const int64_t to = std::min(prior_zone_->offset, snapshot_end);
  if (to <= from) return Sha256Hex("");
  return Sha256Hex(snapshot.substr(static_cast<size_t>(from - snapshot_start), static_cast<size_t>(to - from)));
}

bool CursorRewriteGuard::VerifyPriorZone(std::string_view hash) {
  if (!prior_zone_ || hash == prior_zone_->sha256) return true;
  return Fail("prior_zone", "trailing-" + std::to_string(kWindow) + "-byte hash at checkpoint offset " +
                                std::to_string(prior_zone_->offset) + " no longer reproduces");
}

void CursorRewriteGuard::RecordNewRangeRead(int64_t offset, int64_t length, std::string_view bytes) {
  last_checkpoint_ = Checkpoint{offset, length, Sha256Hex(bytes)};
}

bool CursorRewriteGuard::VerifyNewRange(std::string_view reread, int64_t offset, int64_t expected_length) {
  const int64_t got = static_cast<int64_t>(reread.size());
  if (got < expected_length) {
    return Fail("new_range", "re-read at offset " + std::to_string(offset) + " produced " + std::to_string(got) +
                                 " bytes, fewer than the " + std::to_string(expected_length) +
                                 " originally sampled (shrink)");
  }
  if (!last_checkpoint_) return true;
  if (Sha256Hex(reread.substr(0, static_cast<size_t>(expected_length))) == last_checkpoint_->sha256) return true;
  return Fail("new_range", "re-hash of byte range (offset " + std::to_string(offset) + ", length " +
                               std::to_string(expected_length) +
                               ") no longer matches the hash taken when it was first read");
}

bool CursorRewriteGuard::VerifyFullPrefix(std::string_view hash, int64_t length, std::string_view reread) {
  const int64_t got = static_cast<int64_t>(reread.size());
  if (got >= length && Sha256Hex(reread.substr(0, static_cast<size_t>(length))) == hash) return true;
  return Fail("full_prefix", "prefix hash at length " + std::to_string(length) +
                                 " no longer reproduces from a length-" + std::to_string(got) + " full re-read");
}

}  // namespace drav
