#include "recording/recorder_log.h"
#include "recording/cursor_rewrite_guard.h"

#include <algorithm>
#include <utility>

#include "core/base/sha256_hex.h"

namespace drav {

CursorRewriteGuard::CursorRewriteGuard(std::string session_id, const CursorMarkers& markers, RecorderLog& log)
    : session_id_(std::move(session_id)), markers_(markers), log_(log) {}

bool CursorRewriteGuard::Reject(std::string_view zone, const std::string& detail) {
  const std::string reason = "cursor_transcript_rewrite_detected: session " + session_id_ + " zone=" +
                             std::string(zone) + " \xE2\x80\x94 " + detail;
  log_.Log(recorder_log::kLogCursorRewrite, session_id_, zone, detail);
  markers_.Quarantine(session_id_, reason);
  return false;
}

bool CursorRewriteGuard::VerifyNotShrunk(int64_t file_length, int64_t checkpoint_offset) {
  if (file_length >= checkpoint_offset) return true;
  return Reject("shrink", "file length " + std::to_string(file_length) +
                              " is now shorter than the last checkpoint offset " + std::to_string(checkpoint_offset));
}

std::string CursorRewriteGuard::HashPriorZone(std::string_view buffer, int64_t buffer_start) const {
  if (!checkpoint_) return "";
  const int64_t buffer_end = buffer_start + static_cast<int64_t>(buffer.size());
  const int64_t from = std::max({checkpoint_->offset - kPriorZoneBytes, int64_t{0}, buffer_start});
  const int64_t to = std::min(checkpoint_->offset, buffer_end);
  if (to <= from) return Sha256Hex("");
  return Sha256Hex(buffer.substr(static_cast<size_t>(from - buffer_start), static_cast<size_t>(to - from)));
}

bool CursorRewriteGuard::VerifyPriorZone(std::string_view hash) {
  if (!checkpoint_ || hash == checkpoint_->sha256) return true;
  return Reject("prior_zone", "trailing-" + std::to_string(kPriorZoneBytes) + "-byte hash at checkpoint offset " +
                                  std::to_string(checkpoint_->offset) + " no longer reproduces");
}

void CursorRewriteGuard::RecordNewRangeRead(int64_t offset, int64_t length, std::string_view bytes) {
  sample_ = Sample{offset, length, Sha256Hex(bytes)};
}

bool CursorRewriteGuard::VerifyNewRange(std::string_view bytes, int64_t offset, int64_t length) {
  if (!sample_ || sample_->offset != offset || sample_->length != length) {
    RecordNewRangeRead(offset, length, bytes);
    return true;
  }
  const int64_t count = static_cast<int64_t>(bytes.size());
  if (count < length) {
    return Reject("new_range", "re-read at offset " + std::to_string(offset) + " produced " + std::to_string(count) +
                                   " bytes, fewer than the " + std::to_string(length) + " originally sampled (shrink)");
  }
  if (Sha256Hex(bytes.substr(0, static_cast<size_t>(length))) == sample_->sha256) return true;
  return Reject("new_range", "re-hash of byte range (offset " + std::to_string(offset) + ", length " +
                                 std::to_string(length) + ") no longer matches the hash taken when it was first read");
}

bool CursorRewriteGuard::VerifyFullPrefix(std::string_view full_hash, int64_t length, std::string_view bytes) {
  bool stable = true;
  if (full_prefix_) {
    stable = CursorAppendOnlyProbe::PrefixStable(full_prefix_->sha256, full_prefix_->length, length, bytes);
    if (!stable) {
      Reject("full_prefix", "prefix hash at length " + std::to_string(full_prefix_->length) +
                                " no longer reproduces from a length-" + std::to_string(length) + " full re-read");
    }
  }
  full_prefix_ = Prefix{std::string(full_hash), length};
  return stable;
}

}  // namespace drav
