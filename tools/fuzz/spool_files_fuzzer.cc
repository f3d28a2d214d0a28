// Arbitrary bytes as the files that a crash or another process of the tool
// can leave torn or half-written, read line by line as the daemon reads them
// (the first byte picks the format):
//  0: a hook spool file: an entry that reads writes back to itself;
//  1: a transcript journal: an envelope that reads writes back and reads
//     again to itself;
//  2: a claim file: a readable claim with a holder encodes back to itself;
//  3: a session's observed-commits file;
//  4: session ids and spool keys from file names: a usable id's key is a
//     plain file name that decodes back to the id.
// Never a crash, a hang or a leak.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/contracts/relay_records.h"
#include "core/json/json.h"
#include "core/recording/hook_spool.h"
#include "core/recording/recorder_claims.h"
#include "core/recording/session_commits.h"
#include "core/recording/session_ids.h"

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
  switch (data[0] % 5) {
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
