// Arbitrary bytes as transcript lines through the "muse", "muse-assistant"
// and "mistral-vibe" projectors: nothing crashes (retained frames holding
// records as JSON text, tool arguments given as text, times at the ends of
// the range included), a rejection carries a reason and no events, every
// event's type is its payload's, and projecting the same lines again in a
// fresh context gives the same ids.
//
// The input is split at line feeds; all lines go through one context per
// projector in order, so that Muse's held usage and configured model build
// up.
//
// The same bytes are also a Mistral Vibe unified store's snapshot file and
// its recovery journal segment: folding the store never fails, gives lines
// without line breaks, and gives the same session twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/mistral_vibe/mistral_vibe_transcript_events.h"
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"
#include "transcripts/muse/muse_assistant_transcript_events.h"
#include "transcripts/muse/muse_transcript_events.h"

namespace {

// A store whose generation 1 has the input as its snapshot and as its
// recovery segment; made once per process, removed at its exit.
struct FuzzVibeStoreDir {
  FuzzVibeStoreDir() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/drav-vibe-store-fuzz-" +
           std::to_string(::getpid());
    std::filesystem::create_directories(path + "/generations/1");
    std::filesystem::create_directories(path + "/journal");
    std::ofstream(path + "/CURRENT") << R"({"generation":"1"})";
    std::ofstream(path + "/generations/1/manifest.json")
        << R"({"projection_state":{"path":"s.json"},"recovery_journal_segment":{"path":"journal/1.jsonl"}})";
  }
  ~FuzzVibeStoreDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& FuzzVibeStore() {
  static const FuzzVibeStoreDir dir;
  return dir.path;
}

void FoldAsVibeStore(std::string_view input) {
  const std::string& dir = FuzzVibeStore();
  std::ofstream(dir + "/generations/1/s.json", std::ios::trunc) << input;
  std::ofstream(dir + "/journal/1.jsonl", std::ios::trunc) << input;
  auto first = drav::MistralVibeUnifiedStore::Read(dir);
  if (!first) std::abort();
  for (const std::string& line : first->lines) {
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  auto second = drav::MistralVibeUnifiedStore::Read(dir);
  if (!second || !(*first == *second)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = drav::fuzz::SplitFuzzLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto accept = [](std::string_view, const drav::ProjectionResult&) { return true; };
  const auto twice_alike = [&](const drav::ITranscriptProjection& projector,
                               const drav::fuzz::ProjectionFuzzSetup& setup) {
    return drav::fuzz::ProjectFuzzLines(projector, setup, lines, accept) ==
           drav::fuzz::ProjectFuzzLines(projector, setup, lines, accept);
  };
  if (!twice_alike(drav::MuseTranscriptEvents::Instance(), {.session_id = "muse-fuzz"})) std::abort();
  if (!twice_alike(drav::MuseAssistantTranscriptEvents::Instance(), {.session_id = "muse-fuzz", .agent_id = "a"})) {
    std::abort();
  }
  if (!twice_alike(drav::MistralVibeTranscriptEvents::Instance(), {.session_id = "vibe-fuzz"})) std::abort();
  FoldAsVibeStore(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
