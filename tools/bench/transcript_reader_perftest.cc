// What reading a growing transcript costs, against its floors, in one run:
//  - a pass from line 0 over a 256 MiB transcript of JSON lines, with the
//    line index fed, read whole and in the recorder's 4 MiB slices, against
//    a plain read() + memchr loop over the same file (goal: within 1.5x its
//    time), and the floor of a whole pass: the same reads into blocks that
//    are kept, with nothing else done;
//  - a pass whose cursor sits near the end: the bytes it reads (from
//    /proc/self/io) are at most the 4,096-byte tail check, the last-byte
//    probe and the new bytes;
//  - TranscriptLineMap::Observe over the same lines against a bare XXH3-64
//    loop (goal: at least 0.8x).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"
#include "core/recording/transcript_line_index.h"
#include "core/recording/transcript_line_map.h"
#include "recording/transcript_reader.h"
#include "tools/bench/peer_ratio.h"
#include "tools/process_scratch.h"

namespace drav {
namespace {

constexpr size_t kTranscriptBytes = size_t{256} << 20;

// Goal: a pass from line 0 within 1.5x the plain loop, read whole with a warm
// heap and read in the recorder's slices.
const drav::bench::PeerRatio kWholePassRatio("reader from line 0 (warm heap)", "read + memchr");
const drav::bench::PeerRatio kSlicedPassRatio("reader from line 0 in 4 MiB slices", "read + memchr");

std::string RecordLine(size_t i) {
  // A transcript-like record: a few hundred bytes to a few KiB of JSON.
  std::string text(static_cast<size_t>(200 + (i * 7919) % 2400), 'x');
  for (size_t k = 0; k < text.size(); k += 61) text[k] = ' ';
  return "{\"type\":\"assistant\",\"uuid\":\"" + std::to_string(i) +
         "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" + text + "\"}]}}";
}

const std::string& TranscriptPath() {
  static const std::string path = [] {
    std::string file = std::string(tools::ScratchDirectory()) + "/t.jsonl";
    std::string bytes;
    bytes.reserve(kTranscriptBytes + 4096);
    for (size_t i = 0; bytes.size() < kTranscriptBytes; ++i) bytes += RecordLine(i) + "\n";
    if (!WriteFileAtomic(file, bytes, AtomicWriteOptions{.sync = false})) std::abort();
    return file;
  }();
  return path;
}

// The bytes this process has read so far, less those its own reads of
// /proc/self/io took (the kernel formats the count before each such read
// adds its bytes, so a probe sees those of the probes before it).
int64_t BytesReadByThisProcess() {
  static int64_t probe_bytes = 0;
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) std::abort();
  text[n] = '\0';
  const char* rchar = std::strstr(text, "rchar:");
  if (rchar == nullptr) std::abort();
  const int64_t read = std::strtoll(rchar + 6, nullptr, 10) - probe_bytes;
  probe_bytes += n;
  return read;
}

// The line feeds among the `n` bytes at `p`, a memchr each.
size_t CountLineFeeds(const char* p, ssize_t n) {
  const char* const end = p + n;
  size_t lines = 0;
  while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    ++lines;
    p = static_cast<const char*>(lf) + 1;
  }
  return lines;
}

void BM_PlainReadMemchr(benchmark::State& state) {
  const std::string& path = TranscriptPath();
  std::vector<char> buffer(size_t{64} << 10);
  drav::bench::LoopTimer timer(state, "read + memchr");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t lines = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) lines += CountLineFeeds(buffer.data(), n);
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTranscriptBytes));
}
BENCHMARK(BM_PlainReadMemchr)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass keeps the blocks it read its lines into: 256 MiB of fresh heap.
// Page faults are dear on this machine's virtualised memory, so the heap is
// kept mapped between passes (as a long-running recorder's heap is) and the
// first, cold pass is reported on its own.
void BM_ReadFromLineZero(benchmark::State& state) {
  const std::string& path = TranscriptPath();
  size_t lines = 0;
  if (state.range(0) == 1) {
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_TOP_PAD, 64 << 20);
  }
  std::optional<bench::LoopTimer> timer;
  if (state.range(0) == 1) timer.emplace(state, "reader from line 0 (warm heap)");
  for (auto _ : state) {
    TranscriptLineIndex index;
    auto fd = OpenRegularFileForRead(path);
    auto pass = TranscriptReader::ReadNewCompleteLines(fd->get(), 0, IncompleteFinalLinePolicy::kHoldBack,
                                                       std::nullopt, &index);
    if (!pass) state.SkipWithError(pass.error().message.c_str());
    lines = pass->lines.size();
    benchmark::DoNotOptimize(pass);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTranscriptBytes));
}
BENCHMARK(BM_ReadFromLineZero)->ArgName("warm_heap")->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFromLineZero)->ArgName("warm_heap")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least a pass that keeps what it reads costs on this machine: the
// reader's own read size, each read into a fresh block that the pass keeps
// (as a whole pass keeps its lines' blocks), the plain loop's memchr and
// nothing else, with the heap kept warm as above. The kernel's copy then
// writes 256 MiB of memory that is not in the cache, where the plain loop's
// lands in one buffer that is. Against the plain loop ("kept-blocks floor"
// in the ratio lines) it is the nearest any reader that keeps the whole
// file could come to it.
const drav::bench::PeerRatio kKeptFloorRatio("kept-blocks floor", "read + memchr");

void BM_KeptBlocksFloor(benchmark::State& state) {
  const std::string& path = TranscriptPath();
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_TOP_PAD, 64 << 20);
  constexpr size_t kReadSize = size_t{120} << 10;
  size_t lines = 0;
  drav::bench::LoopTimer timer(state, "kept-blocks floor");
  for (auto _ : state) {
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kTranscriptBytes / kReadSize + 2);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    lines = 0;
    for (;;) {
      auto block = std::make_unique_for_overwrite<char[]>(kReadSize);
      const ssize_t n = ::read(fd, block.get(), kReadSize);
      if (n <= 0) break;
      lines += CountLineFeeds(block.get(), n);
      blocks.push_back(std::move(block));
    }
    ::close(fd);
    benchmark::DoNotOptimize(blocks);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTranscriptBytes));
}
BENCHMARK(BM_KeptBlocksFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recorder's way through a backlog: slice after slice from line 0, each
// pass from the last one's next position, the index fed.
void BM_ReadFromLineZeroInSlices(benchmark::State& state) {
  const std::string& path = TranscriptPath();
  size_t lines = 0;
  int passes = 0;
  bench::LoopTimer timer(state, "reader from line 0 in 4 MiB slices");
  for (auto _ : state) {
    TranscriptLineIndex index;
    int32_t cursor = 0;
    lines = 0;
    passes = 0;
    while (true) {
      auto fd = OpenRegularFileForRead(path);
      auto pass = TranscriptReader::ReadNewCompleteLines(fd->get(), cursor, IncompleteFinalLinePolicy::kHoldBack,
                                                         std::nullopt, &index,
                                                         TranscriptReadSlice{.max_bytes = size_t{4} << 20});
      if (!pass) {
        state.SkipWithError(pass.error().message.c_str());
        return;
      }
      ++passes;
      lines += pass->lines.size();
      cursor = pass->next_position;
      if (!pass->slice_full) break;
    }
    benchmark::DoNotOptimize(cursor);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["passes"] = static_cast<double>(passes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTranscriptBytes));
}
BENCHMARK(BM_ReadFromLineZeroInSlices)->Unit(benchmark::kMillisecond)->UseRealTime();

// The index learnt the file once; each iteration appends one record and
// reads from the cursor. Counts the bytes each pass read.
void BM_PassNearTheEnd(benchmark::State& state) {
  const std::string path = std::string(tools::ScratchDirectory()) + "/tail.jsonl";
  std::string bytes;
  for (size_t i = 0; bytes.size() < (size_t{16} << 20); ++i) bytes += RecordLine(i) + "\n";
  if (!WriteFileAtomic(path, bytes, AtomicWriteOptions{.sync = false})) std::abort();
  TranscriptLineIndex index;
  auto first = TranscriptReader::ReadNewCompleteLines(OpenRegularFileForRead(path)->get(), 0,
                                                      IncompleteFinalLinePolicy::kHoldBack, std::nullopt, &index);
  int32_t cursor = first->next_position;
  const std::string record = RecordLine(7) + "\n";
  const int appender = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int64_t read_total = 0;
  int64_t most = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (WriteAll(appender, record) != 0) std::abort();
    auto fd = OpenRegularFileForRead(path);
    const int64_t before = BytesReadByThisProcess();
    state.ResumeTiming();
    auto pass = TranscriptReader::ReadNewCompleteLines(fd->get(), cursor, IncompleteFinalLinePolicy::kHoldBack,
                                                       std::nullopt, &index);
    state.PauseTiming();
    const int64_t read = BytesReadByThisProcess() - before;
    read_total += read;
    most = std::max(most, read);
    if (!pass || pass->lines.size() != 1) state.SkipWithError("the pass did not return the new record");
    cursor = pass->next_position;
    state.ResumeTiming();
  }
  ::close(appender);
  std::remove(path.c_str());
  state.counters["new_bytes"] = static_cast<double>(record.size());
  state.counters["bytes_read_per_pass"] = static_cast<double>(read_total) / static_cast<double>(state.iterations());
  state.counters["most_bytes_read"] = static_cast<double>(most);
  state.counters["allowed"] = static_cast<double>(TranscriptLineIndex::kTailBytes + 1 + record.size());
}
BENCHMARK(BM_PassNearTheEnd)->Unit(benchmark::kMicrosecond);

struct Lines {
  NewTranscriptLines pass;  // what the texts view
  std::vector<std::string_view> texts;
  std::vector<int32_t> numbers;
  size_t bytes = 0;
};

const Lines& TranscriptLines() {
  static const Lines lines = [] {
    Lines out;
    auto pass = TranscriptReader::ReadNewCompleteLines(OpenRegularFileForRead(TranscriptPath())->get(), 0,
                                                       IncompleteFinalLinePolicy::kHoldBack);
    out.pass = std::move(*pass);
    out.texts = out.pass.lines;
    out.numbers = out.pass.line_numbers;
    for (std::string_view text : out.texts) out.bytes += text.size();
    return out;
  }();
  return lines;
}

void BM_BareXxh3(benchmark::State& state) {
  const Lines& lines = TranscriptLines();
  std::vector<uint64_t> hashes;
  for (auto _ : state) {
    hashes.clear();
    hashes.reserve(lines.texts.size());
    for (std::string_view text : lines.texts) hashes.push_back(XXH3_64bits(text.data(), text.size()));
    benchmark::DoNotOptimize(hashes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.bytes));
}
BENCHMARK(BM_BareXxh3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LineMapObserve(benchmark::State& state) {
  const Lines& lines = TranscriptLines();
  for (auto _ : state) {
    TranscriptLineMap map;
    map.Observe(lines.texts, lines.numbers, static_cast<int32_t>(lines.texts.size()));
    benchmark::DoNotOptimize(map.Hashes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.bytes));
}
BENCHMARK(BM_LineMapObserve)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace drav
