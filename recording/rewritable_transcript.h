#pragma once

// The recorder's side of transcripts that their vendor rewrites in place
// (Copilot): choosing and loading the line map, the rewrite-aware read that
// numbers lines after a rewrite from the server's cursor, and saving the
// hashes of the lines the server holds. Only a main transcript's map is
// stored; a subagent's lives in memory for the recorder's life.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/recording/transcript_line_index.h"
#include "core/recording/transcript_line_map.h"
#include "core/recording/transcript_renumbering.h"
#include "core/recording/watch_state.h"
#include "recording/recording_source.h"
#include "recording/transcript_reader.h"

namespace drav {

class RewritableTranscript {
 public:
  // A read gives up after this many rewrites in a row.
  static constexpr int kAttempts = 3;

  // One read pass from a file line.
  using ReadFrom = std::function<boost::asio::awaitable<Result<NewTranscriptLines>>(int32_t)>;

  // `source`, `numbering` and `log` outlive the object.
  RewritableTranscript(const RecordingSource& source, const TranscriptRenumbering& numbering, RecorderLog& log);

  // None for a vendor other than "copilot"; an empty map for a subagent;
  // the stored map (segments, matched lines, hashes) for a main transcript.
  std::optional<TranscriptLineMap> NewLineMap() const;

  // The lines after `server_cursor` with server numbers (and the next
  // position as a server line), renumbering from the first changed line
  // when lines before the cursor were rewritten. None when the file changed
  // under three checks in a row. `verify` re-hashes the whole prefix.
  boost::asio::awaitable<Result<std::optional<NewTranscriptLines>>> ReadRewritableAsync(
      int32_t server_cursor, TranscriptLineMap& map, TranscriptLineIndex* index, ReadFrom read_from, bool verify,
      CancelToken cancel) const;

  // Persists the hashes of the lines below the state's cursor (main
  // transcripts with a map only); the saved mark moves on success.
  void SaveSentHashes(WatchState& state) const;

  // The store key of the session: its canonical id (a GUID as 32 hex
  // digits), the only form the store accepts for GUIDs.
  std::string Key() const;

 private:
  bool Main() const { return !source_.agent_id.has_value(); }

  const RecordingSource& source_;
  const TranscriptRenumbering& numbering_;
  RecorderLog& log_;
};

}  // namespace drav
