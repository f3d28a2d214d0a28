// Mistral Vibe's unified session store, 20 MB of it in two layouts: a
// generation (manifest, snapshot, 16 chunks) with its recovery journal
// segment, where each new assistant message streams and is then replaced
// completed; and a store of journal segments alone. Folding either
// (`MistralVibeUnifiedStore::Read`) against reading its files and Boost.JSON's
// parse of each file (each journal line on its own); goal: within 2x. And a
// `Refresh` of the live transcript whose store did not change against a bare
// `stat` of the files it looks at (the source file, the journal segments and
// CURRENT); goal: within 2x.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "tools/bench/peer_ratio.h"
#include "transcripts/mistral_vibe/mistral_vibe_live_transcript.h"
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"

namespace {

constexpr size_t kVibeStoreBytes = size_t{20} << 20;
constexpr int kVibeChunks = 16;
constexpr int kVibeSegments = 5;

const drav::bench::PeerRatio kGenerationFoldRatio("generation store fold", "parse of the generation store's files");
const drav::bench::PeerRatio kJournalFoldRatio("journal store fold", "parse of the journal store's files");
const drav::bench::PeerRatio kGenerationRefreshRatio("unchanged generation store refresh",
                                                     "stat of the generation store's files");
const drav::bench::PeerRatio kJournalRefreshRatio("unchanged journal store refresh",
                                                  "stat of the journal store's files");

// One turn's history entries: the user's message, the reasoning, the
// assistant's text with a shell call, the call's effect with its output and
// the tool message.
std::vector<std::string> VibeTurnEntries(uint64_t turn) {
  const std::string t = std::to_string(turn);
  return {
      R"({"id":"u)" + t + R"(","type":"message","role":"user","content":"Rename parse_args to parse_cli, step )" + t +
          R"("})",
      R"({"id":"g)" + t + R"(","type":"reasoning","content":")" + std::string(600, 'r') + R"("})",
      R"({"id":"a)" + t +
          R"(","type":"message","role":"assistant","content":"I'll look first.","tool_calls":[{"id":"c)" + t +
          R"(","function":{"name":"bash","arguments":"{\"command\":\"rg -n parse_args src\"}"}}]})",
      R"({"id":"e)" + t +
          R"(","type":"effect","detail":{"toolName":"bash","kind":"shell","input":{"command":"rg -n parse_args src"}},"state":{"status":"completed","output":{"structured_content":{"stdout":")" +
          std::string(1500, 'o') + R"(","stderr":""}}}})",
      R"({"id":"m)" + t + R"(","type":"message","role":"tool","tool_call_id":"c)" + t + R"(","content":"3 matches"})",
  };
}

std::string VibeDeltaLine(uint64_t sequence, const std::string& operation) {
  return R"({"type":"projection_delta","sequence":)" + std::to_string(sequence) + R"(,"payload":{"delta":[)" +
         operation + "]}}\n";
}

// A turn's journal lines: each entry appended, the assistant's message first
// streaming and then replaced completed.
std::string VibeTurnJournal(uint64_t turn, uint64_t& sequence) {
  std::string text;
  for (const std::string& entry : VibeTurnEntries(turn)) {
    if (entry.find(R"("role":"assistant")") != std::string::npos) {
      std::string streaming = entry;
      streaming.insert(streaming.size() - 1, R"(,"generationStatus":"streaming")");
      text += VibeDeltaLine(sequence++, R"({"op":"append_entry","entry":)" + streaming + "}");
      const std::string id = "a" + std::to_string(turn);
      text += VibeDeltaLine(sequence++, R"({"op":"replace_entry","id":")" + id + R"(","entry":)" + entry + "}");
    } else {
      text += VibeDeltaLine(sequence++, R"({"op":"append_entry","entry":)" + entry + "}");
    }
  }
  return text;
}

struct VibeStore {
  std::string dir;
  std::string live_path;
  // Every file the fold reads, and every file an unchanged refresh stats.
  std::vector<std::string> folded;
  std::vector<std::string> stated;
  // Each journal file (the ones the fold splits into lines).
  std::vector<std::string> journals;
};

void WriteVibeFile(VibeStore& store, const std::string& name, const std::string& text) {
  const std::string path = store.dir + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  store.folded.push_back(path);
}

std::string VibeBenchRoot() {
  static const std::string root = [] {
    const char* tmpdir = ::getenv("TMPDIR");
    std::string pattern =
        std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/drav-vibe-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(VibeBenchRoot()); });
    return pattern;
  }();
  return root;
}

// Moves the modification time of everything under `dir` a minute back: a
// store that did not change has settled, and a refresh keeps what it found
// of settled files alone (one written within the last moments it looks at
// again, which is not the case measured here).
void AgeVibeFiles(const std::string& dir) {
  const auto aged = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  std::filesystem::last_write_time(dir, aged);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::filesystem::last_write_time(entry.path(), aged);
  }
}

// The store followed by a live transcript, which has synced once and kept
// its signature; the store and the live files have settled.
void FollowVibeStore(VibeStore& store, const std::string& name) {
  store.live_path = VibeBenchRoot() + "/live/" + name + ".jsonl";
  if (!drav::MistralVibeLiveTranscript::Follow(store.dir, store.live_path, std::string("devstral"))) std::abort();
  AgeVibeFiles(store.dir);
  AgeVibeFiles(VibeBenchRoot() + "/live");
  store.stated.push_back(store.live_path + ".source");
  for (const auto& entry : std::filesystem::directory_iterator(store.dir + "/journal")) {
    store.stated.push_back(entry.path().string());
  }
  store.stated.push_back(store.dir + "/CURRENT");
}

const VibeStore& GenerationStore() {
  static const VibeStore store = [] {
    VibeStore made;
    made.dir = VibeBenchRoot() + "/generation";
    const size_t chunk_bytes = kVibeStoreBytes * 4 / 5 / kVibeChunks;
    uint64_t turn = 0;
    std::string chunk_names;
    for (int c = 0; c < kVibeChunks; ++c) {
      std::string chunk = "[";
      while (chunk.size() < chunk_bytes) {
        for (const std::string& entry : VibeTurnEntries(turn)) chunk += (chunk.size() > 1 ? "," : "") + entry;
        ++turn;
      }
      WriteVibeFile(made, "chunks/c" + std::to_string(c) + ".json", chunk + "]");
      chunk_names += (c > 0 ? ",\"c" : "\"c") + std::to_string(c) + "\"";
    }
    uint64_t sequence = 1000;
    const uint64_t first_sequence = sequence;
    std::string journal;
    while (journal.size() < kVibeStoreBytes / 5) journal += VibeTurnJournal(turn++, sequence);
    WriteVibeFile(made, "CURRENT", R"({"generation":"3"})");
    WriteVibeFile(made, "generations/3/manifest.json",
                  R"({"projection_state":{"path":"snapshot.json","chunks":[)" + chunk_names +
                      R"(]},"recovery_journal_segment":{"path":"journal/3.jsonl","first_sequence":)" +
                      std::to_string(first_sequence) + "}}");
    WriteVibeFile(
        made, "generations/3/snapshot.json",
        R"({"snapshot":{"session":{"tokenUsage":{"inputTokens":120000,"outputTokens":4500,"cachedInputTokens":90000}}}})");
    WriteVibeFile(made, "journal/3.jsonl", journal);
    made.journals.push_back(made.folded.back());
    FollowVibeStore(made, "generation");
    return made;
  }();
  return store;
}

const VibeStore& JournalStore() {
  static const VibeStore store = [] {
    VibeStore made;
    made.dir = VibeBenchRoot() + "/journal-only";
    uint64_t turn = 0;
    uint64_t sequence = 1;
    for (int s = 1; s <= kVibeSegments; ++s) {
      std::string journal;
      while (journal.size() < kVibeStoreBytes / kVibeSegments) journal += VibeTurnJournal(turn++, sequence);
      WriteVibeFile(made, "journal/" + std::to_string(s) + ".jsonl", journal);
      made.journals.push_back(made.folded.back());
    }
    FollowVibeStore(made, "journal-only");
    return made;
  }();
  return store;
}

int64_t VibeStoreBytes(const VibeStore& store) {
  int64_t bytes = 0;
  for (const std::string& path : store.folded) bytes += static_cast<int64_t>(std::filesystem::file_size(path));
  return bytes;
}

std::string ReadVibeFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    text.resize(done);
  }
  ::close(fd);
  return text;
}

void Fold(benchmark::State& state, const VibeStore& store, const char* name) {
  size_t lines = 0;
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    auto session = drav::MistralVibeUnifiedStore::Read(store.dir);
    if (!session) std::abort();
    lines = session->lines.size();
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(state.iterations() * VibeStoreBytes(store));
}

void ParseFiles(benchmark::State& state, const VibeStore& store, const char* name) {
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    for (const std::string& path : store.folded) {
      const std::string text = ReadVibeFile(path);
      const bool journal = std::find(store.journals.begin(), store.journals.end(), path) != store.journals.end();
      if (!journal) {
        benchmark::DoNotOptimize(boost::json::parse(text));
        continue;
      }
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        benchmark::DoNotOptimize(boost::json::parse(std::string_view(text).substr(start, end - start)));
        start = end + 1;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * VibeStoreBytes(store));
}

void RefreshUnchanged(benchmark::State& state, const VibeStore& store, const char* name) {
  drav::MistralVibeSignatures signatures;
  // The first refresh records the signature; the store stays as it is.
  if (!drav::MistralVibeLiveTranscript::Refresh(store.live_path, signatures)) std::abort();
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    auto children = drav::MistralVibeLiveTranscript::Refresh(store.live_path, signatures);
    if (!children || !children->empty()) std::abort();
  }
}

void StatFiles(benchmark::State& state, const VibeStore& store, const char* name) {
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    int64_t bytes = 0;
    for (const std::string& path : store.stated) {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0) bytes += info.st_size;
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_VibeGenerationFold(benchmark::State& state) { Fold(state, GenerationStore(), "generation store fold"); }
BENCHMARK(BM_VibeGenerationFold)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_VibeGenerationParse(benchmark::State& state) {
  ParseFiles(state, GenerationStore(), "parse of the generation store's files");
}
BENCHMARK(BM_VibeGenerationParse)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_VibeJournalFold(benchmark::State& state) { Fold(state, JournalStore(), "journal store fold"); }
BENCHMARK(BM_VibeJournalFold)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_VibeJournalParse(benchmark::State& state) {
  ParseFiles(state, JournalStore(), "parse of the journal store's files");
}
BENCHMARK(BM_VibeJournalParse)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_VibeGenerationRefreshUnchanged(benchmark::State& state) {
  RefreshUnchanged(state, GenerationStore(), "unchanged generation store refresh");
}
BENCHMARK(BM_VibeGenerationRefreshUnchanged)->Unit(benchmark::kMicrosecond);
void BM_VibeGenerationStat(benchmark::State& state) {
  StatFiles(state, GenerationStore(), "stat of the generation store's files");
}
BENCHMARK(BM_VibeGenerationStat)->Unit(benchmark::kMicrosecond);

void BM_VibeJournalRefreshUnchanged(benchmark::State& state) {
  RefreshUnchanged(state, JournalStore(), "unchanged journal store refresh");
}
BENCHMARK(BM_VibeJournalRefreshUnchanged)->Unit(benchmark::kMicrosecond);
void BM_VibeJournalStat(benchmark::State& state) {
  StatFiles(state, JournalStore(), "stat of the journal store's files");
}
BENCHMARK(BM_VibeJournalStat)->Unit(benchmark::kMicrosecond);

}  // namespace
