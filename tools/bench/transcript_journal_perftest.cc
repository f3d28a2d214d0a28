// What a hosted agent's transcript journal costs:
//  - Record on the runtime's output path, with room in the queue and with
//    the queue full (goal: never waits; both well under a microsecond);
//  - one durable append of a typical envelope line (encode, open, write,
//    fdatasync, close), the writer's cost per envelope;
//  - a session of 1,000 envelopes from opening to completion, through the
//    writer on the worker pool.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/json/json.h"
#include "core/recording/transcript_journal.h"
#include "tools/process_scratch.h"

namespace drav {
namespace {

namespace asio = boost::asio;

const std::string& StateDirectory() {
  static const std::string path = [] {
    return std::string(tools::ScratchDirectory());
  }();
  return path;
}

AcpEventEnvelope TypicalEnvelope(int64_t seq) {
  AcpEventEnvelope envelope;
  envelope.seq = seq;
  envelope.kind = "assistant_text";
  envelope.text = std::string(400, 'x');
  envelope.timestamp_iso = "2026-05-06T07:00:00.1234567+00:00";
  return envelope;
}

// Appends nothing: the Record benchmarks measure the queue alone.
class NoAppender final : public IJournalAppender {
 public:
  Result<void> Append(const std::string&, std::string_view) const override { return {}; }
};

void BM_JournalRecord(benchmark::State& bench, bool full) {
  const NoAppender appender;
  JournalPathLocks locks(SystemClock());
  RunToCompletion("bench", [](benchmark::State& bench, bool full, const NoAppender& appender,
                              JournalPathLocks& locks) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const AcpEventEnvelope envelope = TypicalEnvelope(1);
    std::shared_ptr<TranscriptJournal> journal;
    size_t queued = 0;
    for (auto _ : bench) {
      if (!journal || (!full && queued == TranscriptJournal::kQueueCapacity)) {
        bench.PauseTiming();
        if (journal) journal->Dispose();
        // A writer held at its start gate: the queue only fills.
        journal = std::make_shared<TranscriptJournal>(
            JournalServices{executor, SystemClock(), Logger("bench"), locks, appender},
            StateDirectory() + "/transcripts/record.jsonl",
            TranscriptJournal::Options{.start_gate = std::make_shared<Event>(executor)});
        co_await journal->OpenAsync(std::nullopt, std::nullopt);
        queued = 0;
        if (full) {
          for (size_t i = 0; i < TranscriptJournal::kQueueCapacity; ++i) journal->Record(envelope);
        }
        bench.ResumeTiming();
      }
      journal->Record(envelope);
      ++queued;
    }
    journal->Dispose();
  }(bench, full, appender, locks));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK_CAPTURE(BM_JournalRecord, with_room, false);
BENCHMARK_CAPTURE(BM_JournalRecord, queue_full, true);

void BM_JournalDurableAppend(benchmark::State& bench) {
  const std::string path = StateDirectory() + "/append.jsonl";
  (void)AppendToFile(path, "", AppendOptions{.create_mode = kOwnerOnlyFileMode});
  const FileJournalAppender appender;
  int64_t seq = 0;
  for (auto _ : bench) {
    Result<std::string> line = json::Write(TypicalEnvelope(++seq));
    *line += '\n';
    if (!appender.Append(path, *line)) bench.SkipWithError("append failed");
  }
  bench.SetItemsProcessed(bench.iterations());
  ::unlink(path.c_str());
}
BENCHMARK(BM_JournalDurableAppend)->UseRealTime();

void BM_JournalSession(benchmark::State& bench) {
  const FileJournalAppender appender;
  JournalPathLocks locks(SystemClock());
  const int64_t envelopes = bench.range(0);
  for (auto _ : bench) {
    RunToCompletion("bench", [](const FileJournalAppender& appender, JournalPathLocks& locks,
                                int64_t envelopes) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto journal = TranscriptJournal::ForAgent(
          JournalServices{executor, SystemClock(), Logger("bench"), locks, appender}, StateDirectory(), "session",
          std::chrono::minutes(1));
      co_await journal->OpenAsync("/work/repo", "model");
      for (int64_t i = 0; i < envelopes; ++i) journal->Record(TypicalEnvelope(i));
      if (!co_await journal->CompleteAsync()) std::abort();
    }(appender, locks, envelopes));
    bench.PauseTiming();
    ::unlink((StateDirectory() + "/transcripts/session.jsonl").c_str());
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * envelopes);
}
BENCHMARK(BM_JournalSession)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drav
