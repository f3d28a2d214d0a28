// Frame encode and decode through an in-memory stream against memcpy of the
// same bytes: 64 KiB Stdout frames (raw, copied once each way) and 1 KiB
// JSON text frames (UTF-8 checked on the way in and out).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/control/local_frame.h"

namespace {

using drav::FrameCodec;
using drav::FrameType;
using drav::LocalFrame;

// What a socket does with a frame: the writer's bytes land in a buffer, the
// reader takes them out into its own.
struct MemoryStream {
  std::string data;
  size_t read_at = 0;

  void Write(const void* bytes, size_t size) { data.append(static_cast<const char*>(bytes), size); }
  // Does no bounds check: the caller must ask for no more than is left after `read_at`.
  void Read(void* into, size_t size) {
    std::memcpy(into, data.data() + read_at, size);
    read_at += size;
  }
  void Reset() {
    // clear() keeps the capacity, so the writes of later iterations do not allocate again.
    data.clear();
    read_at = 0;
  }
};

LocalFrame StdoutFrame() {
  std::string bytes(64 * 1024, '\0');
  // A repeating pattern over all byte values: i = 9 gives 279, stored as 23. Much of it is not
  // valid UTF-8, which a raw frame may carry.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  return LocalFrame::Raw(FrameType::kStdout, std::move(bytes));
}

LocalFrame JsonFrame() {
  std::string text = R"({"agent_id":"agent-0001","text":")";
  while (text.size() < 1024 - 40) text += "résumé naïve text ";
  // The opening is 33 bytes and each phrase 21, since its three accented letters take two bytes
  // each. The loop stops after 46 phrases at 999 bytes, 23 dots bring it to 1022, and the closing
  // two characters make exactly 1024. The loop can end at 1004 at most, so the subtraction cannot
  // wrap.
  text.append(1024 - 2 - text.size(), '.');  // whole characters only: the text stays valid
  text += "\"}";
  return LocalFrame::Text(FrameType::kSendText, std::move(text));
}

void Encode(benchmark::State& state, const LocalFrame& frame) {
  MemoryStream stream;
  // Room for the largest frame used here, so that growing the buffer is not part of the timing.
  stream.data.reserve(FrameCodec::kHeaderSize + 64 * 1024);
  std::string scratch;
  size_t size = 0;
  for (auto _ : state) {
    stream.Reset();
    auto payload = FrameCodec::Payload(frame, scratch);
    const auto header = FrameCodec::Header(frame.type, static_cast<int32_t>(payload->size()));
    stream.Write(header.data(), header.size());
    stream.Write(payload->data(), payload->size());
    // Only the payload is counted, not the header, so the throughput compares with Memcpy() at the
    // same size.
    size = payload->size();
    benchmark::DoNotOptimize(stream.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Decode(benchmark::State& state, const LocalFrame& frame) {
  MemoryStream stream;
  // The frame is encoded once, outside the timing; each iteration only rewinds `read_at` and reads
  // it again.
  stream.data = FrameCodec::EncodeFrame(frame).value();
  const size_t size = stream.data.size() - FrameCodec::kHeaderSize;
  for (auto _ : state) {
    stream.read_at = 0;
    std::array<uint8_t, FrameCodec::kHeaderSize> header{};
    stream.Read(header.data(), header.size());
    const auto parsed = FrameCodec::ParseHeader(header);
    // A new string each time, because Decode() is given it by move. Its allocation and zero fill
    // are therefore part of the decode figure.
    std::string payload(static_cast<size_t>(parsed.length), '\0');
    stream.Read(payload.data(), payload.size());
    auto decoded = FrameCodec::Decode(parsed.type, std::move(payload));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Memcpy(benchmark::State& state, size_t size) {
  std::string from(size, 'x');
  std::string to(size, '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the copy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The frame is a temporary that lives until Encode() returns, and it is built before the timing
// loop starts.
void BM_EncodeStdout64K(benchmark::State& state) { Encode(state, StdoutFrame()); }
void BM_DecodeStdout64K(benchmark::State& state) { Decode(state, StdoutFrame()); }
void BM_Memcpy64K(benchmark::State& state) { Memcpy(state, 64 * 1024); }
void BM_EncodeJson1K(benchmark::State& state) { Encode(state, JsonFrame()); }
void BM_DecodeJson1K(benchmark::State& state) { Decode(state, JsonFrame()); }
void BM_Memcpy1K(benchmark::State& state) { Memcpy(state, 1024); }

BENCHMARK(BM_EncodeStdout64K);
BENCHMARK(BM_DecodeStdout64K);
BENCHMARK(BM_Memcpy64K);
BENCHMARK(BM_EncodeJson1K);
BENCHMARK(BM_DecodeJson1K);
BENCHMARK(BM_Memcpy1K);

}  // namespace
