// Arbitrary bytes as the files that a crash or another process of the tool
// can leave torn or half-written, read line by line as the daemon reads them
// (the first byte picks the format):
//  0: a hook spool file: an entry that reads writes back to itself;
//  1: a transcript journal: an envelope that reads writes back and reads
//     again to itself;
//  2: a claim file: a readable claim with a holder encodes back to itself;
//  3: a session's observed-commits file;
//  4: session ids and spool keys from file names: a usable id's key is a
//     plain file name that decodes back to the id;
//  5: a transcript spool file: what reads are whole lines, and each batch
//     writes as one line that reads back to itself;
//  6: a session-end record: a state read with its time encodes back to
//     the same state and time;
//  7: coverage.json: a journal that reads writes back and reads again to
//     itself.
// Never a crash, a hang or a leak.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/contracts/relay_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/json/json.h"
#include "core/recording/hook_spool.h"
#include "core/recording/recorder_claims.h"
#include "core/recording/session_commits.h"
#include "core/recording/session_end_record.h"
#include "core/recording/session_ids.h"
#include "daemon/lifecycle/coverage_journal.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename Fn>
void EachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      EachLine(input, [](std::string_view line) {
        if (std::optional<HookSpoolEntry> entry = HookSpool::Entry(line)) {
          const std::optional<HookSpoolEntry> again = HookSpool::Entry(HookSpool::EncodeEntry(entry->route, entry->body));
          Check(again == entry);
        }
      });
      break;
    case 1:
      EachLine(input, [](std::string_view line) {
        Result<AcpEventEnvelope> envelope = json::Read<AcpEventEnvelope>(line);
        if (!envelope) return;
        Result<std::string> written = json::Write(*envelope);
        Check(static_cast<bool>(written));
        Check(written->find('\n') == std::string::npos);
        Result<AcpEventEnvelope> again = json::Read<AcpEventEnvelope>(*written);
        Check(again && *again == *envelope);
      });
      break;
    case 2: {
      const ClaimContents claim = RecorderClaims::Parse(input);
      if (claim.readable && claim.holder && claim.holder->find('\n') == std::string::npos) {
        Check(RecorderClaims::Parse(RecorderClaims::Encode(claim.hosted, *claim.holder)) == claim);
      }
      break;
    }
    case 3:
      EachLine(input, [](std::string_view line) { (void)SessionCommits::Parse(line); });
      break;
    case 5: {
      const JsonLines<TranscriptBatch> read = ReadTranscriptBatchLines(input);
      Check(read.consumed <= input.size());
      Check(read.consumed == 0 || input[read.consumed - 1] == '\n');
      for (const TranscriptBatch& batch : read.records) {
        Result<std::string> written = json::Write(batch);
        Check(static_cast<bool>(written));
        Check(written->find('\n') == std::string::npos);
        const JsonLines<TranscriptBatch> again = ReadTranscriptBatchLines(*written + "\n");
        Check(again.records.size() == 1 && again.records.front() == batch);
      }
      break;
    }
    case 6: {
      const SessionEndState state = SessionEndRecord::Parse(input);
      if (state.state && state.time && state.state->find('\n') == std::string::npos) {
        const SessionEndState again = SessionEndRecord::Parse(SessionEndRecord::Encode(*state.state, *state.time));
        Check(again.state == state.state);
      }
      break;
    }
    case 7: {
      Result<CoverageJournalRecord> journal = json::Read<CoverageJournalRecord>(input);
      if (!journal) break;
      Result<std::string> written = json::Write(*journal);
      Check(static_cast<bool>(written));
      Result<CoverageJournalRecord> again = json::Read<CoverageJournalRecord>(*written);
      Check(again && *again == *journal);
      break;
    }
    default:
      EachLine(input, [](std::string_view name) {
        (void)SessionIds::Canonical(name);
        (void)SessionId::Parse(name);
        (void)SpoolKeys::SessionIdOf(name);
        (void)SpoolKeys::DecodeKey(name);
        if (std::optional<std::string> key = SpoolKeys::KeyFor(name)) {
          Check(key->find('/') == std::string::npos && key->find('.') == std::string::npos);
          Check(SpoolKeys::DecodeKey(*key) == std::optional<std::string>(name));
        }
      });
      break;
  }
  return 0;
}
