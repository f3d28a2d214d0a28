// The Cursor rewrite guard's share of an ordinary drain pass over a 100 MB
// agent transcript after 1 MB of appends, in the drain's order: the read from
// the prior zone in front of the committed offset, the shrink and prior-zone
// checks, the new range recorded, read again and checked before sending,
// and the checkpoint moved past the acknowledged lines. Against one OpenSSL
// SHA-256 of 1 MB plus 8 KiB; goal: within 3x. The appends between passes
// are not timed. CPU time counts every thread (the read runs on the pool).

#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/async/spawn.h"
#include "core/base/sha256_hex.h"
#include "core/fs/shared_read.h"
#include "core/recording/transcript_line_index.h"
#include "recording/cursor_rewrite_guard.h"
#include "recording/transcript_reader.h"
#include "tools/bench/peer_ratio.h"
#include "tools/process_scratch.h"

namespace drav {
namespace {

constexpr size_t kGuardTranscriptBytes = size_t{100} << 20;
constexpr size_t kGuardAppendBytes = size_t{1} << 20;

const bench::PeerRatio kGuardPassRatio("Cursor guard pass", "OpenSSL SHA-256 of 1 MB + 8 KiB");

class GuardNoLog final : public RecorderLog {
 public:
  void Write(std::string_view) override {}
};

std::string GuardLine(size_t n) {
  return R"({"role":"assistant","message":{"content":[{"type":"text","text":")" + std::string(400, 'a' + n % 26) +
         R"("},{"type":"tool_use","id":"t)" + std::to_string(n) +
         R"(","name":"Shell","input":{"command":"rg -n parse_args src"}}]}})" + "\n";
}

// At least `bytes` of whole lines, numbered on from `next`.
std::string GuardLines(size_t bytes, size_t& next) {
  std::string text;
  while (text.size() < bytes) text += GuardLine(next++);
  return text;
}

void BM_CursorGuardOrdinaryPass(benchmark::State& state) {
  const std::string folder = std::string(tools::ScratchDirectory()) + "/cursor-guard";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/s.jsonl";
  size_t next = 0;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << GuardLines(kGuardTranscriptBytes, next);
  }
  GuardNoLog log;
  CursorMarkers markers(ConfigRoot(folder + "/config"), SystemClock(), log);
  CursorRewriteGuard guard("s", markers, log);
  // The state a first full pass leaves: everything acknowledged.
  auto offset = static_cast<int64_t>(std::filesystem::file_size(path));
  auto first_line = static_cast<int32_t>(next);
  {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset - CursorRewriteGuard::kPriorZoneBytes);
    std::string zone(CursorRewriteGuard::kPriorZoneBytes, '\0');
    in.read(zone.data(), static_cast<std::streamsize>(zone.size()));
    guard.SetCheckpoint(CursorRewriteGuard::Checkpoint{.offset = offset, .sha256 = Sha256Hex(zone)});
  }
  double seconds = 0;
  bool passed = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::binary | std::ios::app) << GuardLines(kGuardAppendBytes, next);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::optional<Result<NewTranscriptLines>> read = RunToCompletion(
        "guard read", TranscriptReader::ReadNewCompleteLinesAsync(
                          path, first_line, IncompleteFinalLinePolicy::kHoldBack, CancelToken(),
                          TranscriptSnapshotRequest{.read_from = offset - CursorRewriteGuard::kPriorZoneBytes,
                                                    .start_line_offset = offset}));
    if (!read || !*read || !(*read)->snapshot_bytes) std::abort();
    const std::string& bytes = *(*read)->snapshot_bytes;
    const int64_t begin = (*read)->snapshot_start_offset;
    const int64_t length = (*read)->snapshot_byte_length;
    passed =
        passed && guard.VerifyNotShrunk(length, offset) && guard.VerifyPriorZone(guard.HashPriorZone(bytes, begin));
    const std::string_view fresh = std::string_view(bytes).substr(static_cast<size_t>(offset - begin));
    guard.RecordNewRangeRead(offset, length - offset, fresh);
    // Read again just before sending.
    std::string again(fresh.size(), '\0');
    Result<UniqueFd> fd = OpenRegularFileForRead(path);
    if (!fd) std::abort();
    size_t got = 0;
    while (got < again.size()) {
      Result<size_t> n = TranscriptLineIndex::ReadAt(fd->get(), offset + static_cast<int64_t>(got), again.data() + got,
                                                     again.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    again.resize(got);
    passed = passed && guard.VerifyNewRange(again, offset, length - offset);
    // Every line acknowledged: the checkpoint moves to the end.
    guard.SetCheckpoint(CursorRewriteGuard::Checkpoint{
        .offset = length,
        .sha256 = Sha256Hex(
            std::string_view(bytes).substr(bytes.size() - static_cast<size_t>(CursorRewriteGuard::kPriorZoneBytes)))});
    offset = length;
    first_line = (*read)->next_position;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (!passed) state.SkipWithError("a check of an unchanged transcript failed");
  bench::PeerFigures::Instance().Add("Cursor guard pass", static_cast<int64_t>(state.iterations()),
                                     seconds / static_cast<double>(state.iterations()));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CursorGuardOrdinaryPass)->Unit(benchmark::kMillisecond)->Iterations(20)->MeasureProcessCPUTime();

void BM_OpenSslSha256OfOneMegabytePlus8KiB(benchmark::State& state) {
  const std::string bytes(kGuardAppendBytes + 8 * 1024, 'x');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  bench::LoopTimer timer(state, "OpenSSL SHA-256 of 1 MB + 8 KiB");
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_OpenSslSha256OfOneMegabytePlus8KiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace drav
