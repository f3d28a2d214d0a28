#pragma once

// Keeps the numbering segments, pins and line hashes of one server's
// sessions on disk, under "transcript-renumbering/<partition>/", so that a
// line map survives a restart. A session key of 1 to 128 ASCII letters or
// digits names two files: "<key>" (the numbering text) and "<key>.hashes".
// Files are 0600 in 0700 folders. Unreadable or malformed files read as
// none; store failures are swallowed (the map stays in memory).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_root.h"
#include "core/fs/atomic_write.h"
#include "core/recording/transcript_line_map.h"

namespace drav {

class TranscriptRenumbering {
 public:
  static constexpr std::string_view kFolder = "transcript-renumbering";
  static constexpr size_t kMaxKeyLength = 128;

  // `writes` (the numbering files are replaced through them) outlives this.
  TranscriptRenumbering(const ConfigRoot& root, std::optional<std::string> server_url, AtomicWriteCalls& writes);

  const std::string& Directory() const { return directory_; }
  // The numbering file of `key`, or none for an unusable key.
  std::optional<std::string> PathFor(std::string_view key) const;

  // Replaces the numbering file atomically with the map's segments and pins;
  // false when it could not (the file then holds the earlier numbering).
  bool Record(std::string_view key, const TranscriptLineMap& map) const;
  // A map holding the stored segments and pins (no hashes), or none.
  std::optional<TranscriptLineMap> Read(std::string_view key) const;
  // Stores the hashes of file lines below `to`, keeping the first
  // min(from, to, stored) on disk and rewriting from there.
  bool SaveHashes(std::string_view key, const std::vector<uint64_t>& hashes, int32_t from, int32_t to) const;
  // The stored hashes; empty when there are none. A trailing part of fewer
  // than 8 bytes is ignored.
  std::vector<uint64_t> ReadHashes(std::string_view key) const;

  // The numbering file's text for a map, and back.
  static std::string FormatNumbering(const TranscriptLineMap& map);
  static std::optional<TranscriptLineMap> ParseNumbering(std::string_view text);
  static std::vector<uint64_t> ParseHashes(std::string_view bytes);

 private:
  std::string directory_;
  AtomicWriteCalls& writes_;
};

}  // namespace drav
