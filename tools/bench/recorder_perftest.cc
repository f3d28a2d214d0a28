// What a recorder's drain pass costs against its floor, in one run: a pass
// over 100,000 new transcript lines into a transport that only counts them
// (a Claude Code subagent transcript, and a Gemini one, which feeds no
// tracker), against reading the same lines with the transcript reader and
// redacting each one in a plain loop (goal: at most 1.3x the floor). The
// pass redacts on the shared pool, so the CPU column of the pass and of its
// floor is the process's, all threads' together, beside the wall time. Then
// the memory of one drain over a 1 GiB backlog: the peak and the resident
// set after it, against the process's resident set before (goal: no more
// than the drain's slices hold at once, whatever the backlog; heaptrack put
// the heap's peak at 14 MiB, the 4 MiB read slice and the redacted copies
// of its lines, and the resident peak about twice that, with the pool
// threads' allocator arenas).
//
// With the nineteen redaction families (2027-01-04, release builds, medians
// of 5 alternating pairs, each `taskset -c 14 recorder_perftest`, the CPU
// column): the Claude Code pass 236 ms (2.4 us a line) and the Gemini pass
// 215 ms, against 265 ms and 233 ms for the thirteen families' build; the
// floor 181 ms against 195 ms.

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/async/spawn.h"
#include "core/fs/atomic_write.h"
#include "core/fs/unique_fd.h"
#include "core/process/heap_memory.h"
#include "recording/canonical/transcript_post.h"
#include "recording/redaction/secret_patterns.h"
#include "recording/redaction/secret_redactor.h"
#include "recording/transcript_reader.h"
#include "recording/transcript_recorder.h"
#include "tests/support/recording_transport_double.h"
#include "tests/support/vendor_inputs_double.h"
#include "tools/process_scratch.h"

namespace drav {
namespace {

constexpr int kLines = 100'000;

std::string BenchLine(size_t i) {
  // Unsigned: a backlog of a gigabyte numbers its lines past where i * 7919
  // fits an int.
  std::string text(120 + (i * 7919) % 600, 'x');
  for (size_t k = 0; k < text.size(); k += 41) text[k] = ' ';
  return "{\"type\":\"assistant\",\"uuid\":\"" + std::to_string(i) +
         "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" + text + "\"}]}}";
}

const std::string& Folder() {
  static const std::string folder = [] {
    std::string root = tools::ScratchDirectory();
    std::filesystem::create_directories(root + "/projects");
    std::string bytes;
    for (int i = 0; i < kLines; ++i) bytes += BenchLine(i) + "\n";
    if (!WriteFileAtomic(root + "/projects/s.jsonl", bytes, AtomicWriteOptions{.sync = false})) std::abort();
    return root;
  }();
  return folder;
}

class NoLog final : public RecorderLog {
 public:
  void Write(std::string_view) override {}
};
class NoBeat final : public RecorderBeat {
 public:
  void Beat() override {}
};
class Owner final : public IRecorderOwner {
 public:
  bool IsAbandoned() const override { return false; }
  void OnConnectAbandoned(Completion<int32_t>) override {}
};

void BM_DrainPass(benchmark::State& state) {
  const std::string root = Folder();
  RecorderServer server{std::string("https://bench.example"), root + "/config"};
  testing_support::NoHousekeeping housekeeping;
  NoLog log;
  NoBeat beat;
  Owner owner;
  TranscriptRoots roots({root + "/projects"});
  testing_support::VendorInputsDouble inputs(ConfigRoot(server.config_root), SystemClock(), log);
  RecorderContext context{server, housekeeping, SystemClock(), log,
                          beat,   roots,        inputs.inputs, SystemAtomicWriteCalls()};
  // Claude Code also feeds its pending tool calls from every line; Gemini
  // feeds no tracker.
  const std::string vendor = state.range(0) == 0 ? "claude" : "gemini";
  state.SetLabel(vendor);
  const RecordingSource source{"s", std::string("sub"), root + "/projects/s.jsonl", vendor, root};
  size_t sent = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    testing_support::RecordingTransportDouble transport(io.get_executor());
    transport.keep_batches = false;
    auto recorder = TranscriptRecorder::Create(source, transport, std::nullopt, SystemClock(), context, nullptr, owner,
                                               io.get_executor());
    RunToCompletion(io, "drain", [](std::shared_ptr<TranscriptRecorder> recorder) -> boost::asio::awaitable<void> {
      co_await recorder->DrainNewLinesGatedAsync(false, CancelToken());
    }(recorder));
    sent += transport.lines_sent;
    recorder->Dispose();
  }
  state.counters["lines"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DrainPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

constexpr size_t kBacklogBytes = size_t{1} << 30;

const std::string& BacklogFolder() {
  static const std::string folder = [] {
    std::string root = std::string(tools::ScratchDirectory()) + "/backlog";
    std::filesystem::create_directories(root + "/projects");
    std::ofstream out(root + "/projects/b.jsonl", std::ios::binary | std::ios::trunc);
    size_t written = 0;
    for (size_t i = 0; written < kBacklogBytes; ++i) {
      const std::string line = BenchLine(i) + "\n";
      out << line;
      written += line.size();
    }
    if (!out.flush()) std::abort();
    return root;
  }();
  return folder;
}

// From /proc/self/status, in MiB: "VmRSS" now, "VmHWM" the peak since the
// last reset.
double StatusMiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string name;
  while (status >> name) {
    if (name == key + ":") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    std::getline(status, name);
  }
  return 0;
}

void BM_DrainBacklogMemory(benchmark::State& state) {
  // The daemon's allocator bounds, as its main sets them.
  BoundHeap();
  const std::string root = BacklogFolder();
  RecorderServer server{std::string("https://bench.example"), root + "/config"};
  testing_support::NoHousekeeping housekeeping;
  NoLog log;
  NoBeat beat;
  Owner owner;
  TranscriptRoots roots({root + "/projects"});
  testing_support::VendorInputsDouble inputs(ConfigRoot(server.config_root), SystemClock(), log);
  RecorderContext context{server, housekeeping, SystemClock(), log,
                          beat,   roots,        inputs.inputs, SystemAtomicWriteCalls()};
  const RecordingSource source{"b", std::string("sub"), root + "/projects/b.jsonl", "claude", root};
  double before = 0, peak = 0, after = 0, released = 0;
  size_t sent = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    testing_support::RecordingTransportDouble transport(io.get_executor());
    transport.keep_batches = false;
    auto recorder = TranscriptRecorder::Create(source, transport, std::nullopt, SystemClock(), context, nullptr, owner,
                                               io.get_executor());
    before = StatusMiB("VmRSS");
    // Resets the peak ("VmHWM") to the present resident set.
    std::ofstream("/proc/self/clear_refs") << "5";
    RunToCompletion(io, "drain", [](std::shared_ptr<TranscriptRecorder> recorder) -> boost::asio::awaitable<void> {
      co_await recorder->DrainNewLinesGatedAsync(false, CancelToken());
    }(recorder));
    peak = StatusMiB("VmHWM");
    after = StatusMiB("VmRSS");
    sent = transport.lines_sent;
    recorder->Dispose();
    // What an explicit release would still give back: memory the drain
    // left free but mapped.
    ReleaseFreedHeap();
    released = StatusMiB("VmRSS");
  }
  state.counters["lines"] = static_cast<double>(sent);
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_after_MiB"] = after;
  state.counters["rss_after_release_MiB"] = released;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBacklogBytes));
}
BENCHMARK(BM_DrainBacklogMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndRedactFloor(benchmark::State& state) {
  const std::string path = Folder() + "/projects/s.jsonl";
  size_t redacted = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    UniqueFd owned(fd);
    auto lines = TranscriptReader::ReadNewCompleteLines(fd, 0, IncompleteFinalLinePolicy::kHoldBack);
    if (!lines) std::abort();
    for (std::string_view line : lines->lines) {
      const RedactionBudget budget(SystemClock(), RedactionBudget::kDefault);
      RedactionOutcome outcome =
          SecretRedactor::RedactLineWithOutcome(std::string(line), budget, SecretPatterns::Main());
      redacted += outcome.line.size() > 0;
    }
  }
  state.counters["lines"] = static_cast<double>(redacted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadAndRedactFloor)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace drav
