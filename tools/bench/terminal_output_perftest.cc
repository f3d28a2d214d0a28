// Terminal output is on the hot path of every hosted agent.
//
// AnsiScreen::Write against libvterm on the same bytes: a stream shaped like
// a vendor's full-screen terminal program (title updates, colour runs, box
// drawing, cursor positioning, line erases, a redrawn status line), cut into
// the 4 KiB reads the terminal gives. Goal: at least libvterm's rate.
//
// ClaudeScreenWatcher::Observe (the screen write plus the dialog, notice and
// input-box readings after every chunk) against AnsiScreen::Write of the
// same stream with permission menus drawn every fourth frame, both cut into
// 4 KiB reads and into the 390 and 1,150 bytes a live terminal delivers;
// and against the least any reading after every chunk costs: the write,
// the touched rows decoded and one pass over the rows' characters. Goal: at
// most twice that least reading's time at each size (the write alone is
// no floor: at 390-byte chunks the one pass over the rows took 3.7 times
// the write's time).
//
// AnsiScreen::Write over an agent's plain lines of text, which scroll the
// whole screen at every line once it is full, in 4 KiB reads.
//
// TerminalOutputBuffer::Append with eviction at 4 KiB chunks (the chunk the
// pump read is kept, not copied) against a memcpy of the same chunk into a
// ring of the same size. Goal: at least half of memcpy's rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/runtimes/ansi_screen.h"
#include "daemon/runtimes/terminal_output_buffer.h"
#include "daemon/vendors/claude/claude_screen_watcher.h"

#ifdef DRAV_HAVE_VTERM
#include <vterm.h>
#endif

namespace {

constexpr int kCols = 120;
constexpr int kRows = 40;
constexpr size_t kChunk = 4096;

std::string VendorStream() {
  std::string out;
  const char* words[] = {"Reading", "src/main.cc", "\xe2\x9c\xbb thinking", "Edit(core/async/clock.h)",
                         "\xe2\x8e\xbf  applied 3 changes", "tests pass \xe2\x9c\x93"};
  for (int frame = 0; frame < 400; ++frame) {
    out += "\x1b]0;\xe2\x9c\xb3 Claude Code\x07";
    out += "\x1b[?2026h\x1b[?25l";
    out += "\x1b[1;1H\x1b[38;2;215;119;87m\xe2\x95\xad";
    for (int i = 0; i < kCols - 2; ++i) out += "\xe2\x94\x80";
    out += "\xe2\x95\xae\x1b[0m";
    for (int row = 2; row < kRows - 4; ++row) {
      out += "\x1b[" + std::to_string(row) + ";1H\x1b[2K";
      out += "\x1b[38;5;" + std::to_string(row % 200) + "m\xe2\x94\x82\x1b[0m ";
      const char* word = words[(frame + row) % 6];
      for (int k = 0; k < 6; ++k) out += std::string(word) + " ";
      out += "\x1b[K";
    }
    out += "\x1b[" + std::to_string(kRows - 2) + ";1H\x1b[2K> \x1b[7m \x1b[0m";
    out += "\x1b[" + std::to_string(kRows - 1) + ";1H\x1b[2K\x1b[2m? for shortcuts\x1b[0m\r\n";
    out += "\x1b[?25h\x1b[?2026l";
  }
  return out;
}

const std::string& Stream() {
  static const std::string stream = VendorStream();
  return stream;
}

// `stream` written into a screen in 4 KiB reads, once per iteration.
void WriteInReads(benchmark::State& state, const std::string& stream) {
  drav::AnsiScreen screen(kCols, kRows);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kChunk) screen.Write(std::string_view(stream).substr(at, kChunk));
    benchmark::DoNotOptimize(screen.CursorColumn());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_AnsiScreenWrite(benchmark::State& state) { WriteInReads(state, Stream()); }
BENCHMARK(BM_AnsiScreenWrite);

// An agent's plain output: lines of text, each ended by CR LF, that scroll
// the whole screen once it is full.
void BM_AnsiScreenWriteScrollingText(benchmark::State& state) {
  static const std::string stream = [] {
    std::string out;
    for (int line = 0; out.size() < 4 * 1024 * 1024; ++line) {
      out += "line " + std::to_string(line) + ": compiling core/async/clock.cc and the tests that use it\r\n";
    }
    return out;
  }();
  WriteInReads(state, stream);
}
BENCHMARK(BM_AnsiScreenWriteScrollingText);

// Stream() with a confirm menu drawn over the lower rows every fourth frame.
const std::string& MenuStream() {
  static const std::string stream = [] {
    const std::string& plain = Stream();
    const std::string frame_end = "\x1b[?25h\x1b[?2026l";
    std::string out;
    int frame = 0;
    size_t at = 0;
    for (size_t end = plain.find(frame_end); end != std::string::npos; end = plain.find(frame_end, at)) {
      out.append(plain, at, end - at);
      if (frame++ % 4 == 0) {
        out += "\x1b[" + std::to_string(kRows - 8) + ";1H\x1b[2K";
        for (int i = 0; i < kCols; ++i) out += "\xe2\x94\x80";
        out += "\x1b[" + std::to_string(kRows - 7) + ";1H\x1b[2K Do you want to make this edit to clock.h?";
        out += "\x1b[" + std::to_string(kRows - 6) + ";1H\x1b[2K";
        out += "\x1b[" + std::to_string(kRows - 5) + ";1H\x1b[2K \xe2\x9d\xaf 1. Yes";
        out += "\x1b[" + std::to_string(kRows - 4) + ";1H\x1b[2K   2. Yes, allow all edits during this session";
        out += "\x1b[" + std::to_string(kRows - 3) + ";1H\x1b[2K   3. No, and tell Claude what to do differently";
        out += "\x1b[" + std::to_string(kRows - 2) + ";1H\x1b[2K";
        out += "\x1b[" + std::to_string(kRows - 1) + ";1H\x1b[2K Enter to confirm \xc2\xb7 Esc to cancel";
      }
      out += frame_end;
      at = end + frame_end.size();
    }
    out.append(plain, at, std::string::npos);
    return out;
  }();
  return stream;
}

// range(0): the chunk size.
void BM_AnsiScreenWriteWithMenus(benchmark::State& state) {
  const std::string& stream = MenuStream();
  const auto chunk = static_cast<size_t>(state.range(0));
  drav::AnsiScreen screen(kCols, kRows);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += chunk) screen.Write(std::string_view(stream).substr(at, chunk));
    benchmark::DoNotOptimize(screen.CursorColumn());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_AnsiScreenWriteWithMenus)->ArgName("chunk")->Arg(kChunk)->Arg(390)->Arg(1150);

// range(0): the chunk size; a reading after every chunk.
void BM_ClaudeScreenWatcherObserve(benchmark::State& state) {
  const std::string& stream = MenuStream();
  const auto chunk = static_cast<size_t>(state.range(0));
  drav::ClaudeScreenWatcher watcher(kCols, kRows);
  size_t dialogs = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += chunk) {
      dialogs += watcher.Observe(std::string_view(stream).substr(at, chunk)).dialog.has_value() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(dialogs);
  state.counters["dialog_chunks"] = static_cast<double>(dialogs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ClaudeScreenWatcherObserve)->ArgName("chunk")->Arg(kChunk)->Arg(390)->Arg(1150);

// The least any reading after every chunk costs, for the watcher's rows
// above: the write, the touched rows decoded as the watcher has them and
// one pass over every character of the rows.
void BM_AnsiScreenWriteAndOnePassOverRows(benchmark::State& state) {
  const std::string& stream = MenuStream();
  const auto chunk = static_cast<size_t>(state.range(0));
  drav::AnsiScreen screen(kCols, kRows);
  size_t marks = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += chunk) {
      screen.Write(std::string_view(stream).substr(at, chunk));
      if (!screen.UpdateTouchedRows()) continue;
      for (const std::u32string& row : screen.Reading()) {
        marks += static_cast<size_t>(std::count(row.begin(), row.end(), U'W'));
      }
    }
  }
  benchmark::DoNotOptimize(marks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_AnsiScreenWriteAndOnePassOverRows)->ArgName("chunk")->Arg(kChunk)->Arg(390)->Arg(1150);

#ifdef DRAV_HAVE_VTERM
void BM_LibvtermWrite(benchmark::State& state) {
  const std::string& stream = Stream();
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      size_t n = std::min(kChunk, stream.size() - at);
      vterm_input_write(vt, stream.data() + at, n);
    }
    vterm_screen_flush_damage(screen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  vterm_free(vt);
}
BENCHMARK(BM_LibvtermWrite);
#endif

void BM_OutputBufferAppend(benchmark::State& state) {
  std::vector<drav::TerminalChunk> chunks;
  for (int i = 0; i < 64; ++i) chunks.push_back(std::make_shared<const std::string>(kChunk, static_cast<char>('a' + i % 26)));
  drav::TerminalOutputBuffer buffer;
  size_t i = 0;
  // The pump hands over the chunk it read; the buffer keeps it without a
  // copy and evicts the oldest once past the budget.
  for (auto _ : state) buffer.Append(chunks[i++ % chunks.size()]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_OutputBufferAppend);

void BM_MemcpyRing(benchmark::State& state) {
  std::string chunk(kChunk, 'x');
  std::vector<char> ring(drav::TerminalOutputBuffer::kBudgetBytes);
  size_t at = 0;
  for (auto _ : state) {
    char* target = ring.data() + at;
    benchmark::DoNotOptimize(target);
    std::memcpy(target, chunk.data(), kChunk);
    at = (at + kChunk) % ring.size();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_MemcpyRing);

}  // namespace
