#pragma once

// The guard of one Cursor transcript against rewrites under the recorder:
// the byte cursor the server acknowledged stays valid only while the file
// only grows. Each drain pass checks that the file did not shrink below the
// committed offset, that the 4096 bytes in front of it still hash the same,
// that the range read past it is unchanged when read again before sending,
// and on full passes that the whole prefix last read still reproduces. A
// failed check is logged as "cursor_transcript_rewrite_detected: session
// <id> zone=<zone> — <detail>", quarantines the session with that reason
// and answers false. Held in memory only, by one recorder whose passes
// use it one at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "recording/recording_source.h"
#include "recording/vendor_markers.h"

namespace drav {

class CursorRewriteGuard {
 public:
  static constexpr int64_t kPriorZoneBytes = 4096;

  // The committed offset and the hash of the bytes just before it.
  struct Checkpoint {
    int64_t offset = 0;
    std::string sha256;  // lower-case hex
    bool operator==(const Checkpoint&) const = default;
  };

  // `markers` and `log` outlive the guard.
  CursorRewriteGuard(std::string session_id, const CursorMarkers& markers, RecorderLog& log);

  // Fails (zone "shrink") when the file now ends before the checkpoint offset.
  bool VerifyNotShrunk(int64_t file_length, int64_t checkpoint_offset);
  // With a checkpoint: the hash of the buffer's bytes (the first at file
  // offset `buffer_start`) from the later of (checkpoint offset − 4096, 0,
  // buffer start) to the earlier of (checkpoint offset, buffer end); ""
  // without one.
  std::string HashPriorZone(std::string_view buffer, int64_t buffer_start) const;
  // True without a checkpoint or when `hash` reproduces its hash.
  bool VerifyPriorZone(std::string_view hash);
  // Remembers the range read past the committed offset.
  void RecordNewRangeRead(int64_t offset, int64_t length, std::string_view bytes);
  // The sampled range read again: as long and hashing alike. A range other
  // than the sampled one becomes the sample and passes.
  bool VerifyNewRange(std::string_view bytes, int64_t offset, int64_t length);
  // A full re-read from byte 0: the prefix recorded last time still
  // reproduces from `bytes`; (hash, length) is recorded for the next time.
  bool VerifyFullPrefix(std::string_view full_hash, int64_t length, std::string_view bytes);

  const std::optional<Checkpoint>& checkpoint() const { return checkpoint_; }
  void SetCheckpoint(std::optional<Checkpoint> checkpoint) { checkpoint_ = std::move(checkpoint); }

 private:
  struct Sample {
    int64_t offset = 0;
    int64_t length = 0;
    std::string sha256;
  };
  struct Prefix {
    std::string sha256;
    int64_t length = 0;
  };

  bool Reject(std::string_view zone, const std::string& detail);

  std::string session_id_;
  const CursorMarkers& markers_;
  RecorderLog& log_;
  std::optional<Checkpoint> checkpoint_;
  std::optional<Sample> sample_;
  std::optional<Prefix> full_prefix_;
};

}  // namespace drav
