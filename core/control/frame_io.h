#pragma once

// Reading and writing whole frames on a byte stream (a connected Unix socket,
// or any Asio stream). Included only by .cc files: it pulls in Asio.
//
// A read gives the frame, nothing when the stream ended cleanly before the
// first header byte, or an Error: "truncated frame header", "truncated frame
// payload", "frame len N", a decoding refusal, the stream's own failure
// (reason "io"), or "cancelled" when the stream's operations were cancelled.
// After a failed read the stream is not read again.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/control/local_frame.h"

namespace drav {

struct FrameIo {
  // A payload buffer starts at most this large and then doubles as bytes
  // arrive, so that a declared length is never trusted with memory: a peer
  // that announces 8 MiB and sends a few bytes holds this much. Small, since
  // every idle client holds one: a request of a few KB fits at once, and an
  // 8 MiB frame takes a dozen doublings.
  static constexpr size_t kFirstPayloadChunk = 4 * 1024;

  static Error StreamError(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return Error::Cancelled();
    Error error = Error::Make(ErrorReason::kIo, ec.message());
    error.system = ec;
    return error;
  }

  // `reserved`, when given, is kept equal to the bytes this read has set
  // aside for the payload while it runs (a running total over many reads).
  // A frame's type byte and its payload, not yet decoded: a server answers
  // a type byte that names no frame by its number.
  struct RawFrame {
    uint8_t type = 0;
    std::string payload;
  };

  template <class Stream>
  static boost::asio::awaitable<Result<std::optional<LocalFrame>>> Read(Stream& stream, size_t* reserved = nullptr) {
    auto raw = co_await ReadRaw(stream, reserved);
    if (!raw) co_return raw.error();
    if (!*raw) co_return std::optional<LocalFrame>();
    auto frame = FrameCodec::Decode((*raw)->type, std::move((*raw)->payload));
    if (!frame) co_return frame.error();
    co_return std::optional<LocalFrame>(std::move(*frame));
  }

  // True for the refusal of a declared length ("frame len N").
  static bool IsLengthRefusal(const Error& error) { return error.message.starts_with("frame len "); }

  template <class Stream>
  static boost::asio::awaitable<Result<std::optional<RawFrame>>> ReadRaw(Stream& stream, size_t* reserved = nullptr) {
    namespace asio = boost::asio;
    std::array<uint8_t, FrameCodec::kHeaderSize> header{};
    boost::system::error_code ec;
    const size_t got =
        co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof && got == 0) co_return std::optional<RawFrame>();
    if (ec == asio::error::eof) co_return Error::Make(ErrorReason::kInvalid, "truncated frame header");
    if (ec) co_return StreamError(ec);
    const FrameHeader decoded = FrameCodec::ParseHeader(header);
    if (auto ok = FrameCodec::CheckLength(decoded.length); !ok) co_return ok.error();

    const auto length = static_cast<size_t>(decoded.length);
    struct Reservation {
      size_t* total;
      size_t mine = 0;
      void Set(size_t bytes) {
        if (total != nullptr) *total = *total - mine + bytes;
        mine = bytes;
      }
      ~Reservation() { Set(0); }
    } reservation{reserved};
    std::string payload;
    size_t have = 0;
    while (have < length) {
      if (have == payload.size()) {
        payload.resize(std::min(length, std::max(have * 2, kFirstPayloadChunk)));
        reservation.Set(payload.size());
      }
      const size_t n = co_await stream.async_read_some(asio::buffer(payload.data() + have, payload.size() - have),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      have += n;
      if (ec == asio::error::eof) co_return Error::Make(ErrorReason::kInvalid, "truncated frame payload");
      if (ec) co_return StreamError(ec);
    }
    co_return std::optional<RawFrame>(RawFrame{decoded.type, std::move(payload)});
  }

  // Header and payload go out in one gathered write; nothing is buffered, so
  // the frame is on its way once this completes.
  template <class Stream>
  static boost::asio::awaitable<Result<void>> Write(Stream& stream, const LocalFrame& frame) {
    namespace asio = boost::asio;
    std::string scratch;
    auto payload = FrameCodec::Payload(frame, scratch);
    if (!payload) co_return payload.error();
    const auto header = FrameCodec::Header(frame.type, static_cast<int32_t>(payload->size()));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload->data(), payload->size())};
    boost::system::error_code ec;
    co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return StreamError(ec);
    co_return Result<void>();
  }

  // What WriteRawFrames builds for one write; a writer that keeps it
  // allocates nothing once it has seen its largest batch.
  struct Scratch {
    std::vector<std::array<uint8_t, FrameCodec::kHeaderSize>> headers;
    std::vector<boost::asio::const_buffer> buffers;
  };

  // One frame of `type` per payload, each payload the frame's raw bytes (a
  // Stdout frame's output), all in one gathered write: the same bytes as a
  // Write of each frame in turn. A payload above the frame limit is refused
  // ("frame len N") after the frames before it are written.
  template <class Stream, class Payload>
  static boost::asio::awaitable<Result<void>> WriteRawFrames(Stream& stream, FrameType type,
                                                             std::span<const Payload> payloads, Scratch& scratch) {
    namespace asio = boost::asio;
    Result<void> refused;
    size_t count = 0;
    for (; count < payloads.size(); ++count) {
      refused = FrameCodec::CheckLength(static_cast<int64_t>(PayloadBytes(payloads[count]).size()));
      if (!refused) break;
    }
    scratch.headers.resize(count);
    scratch.buffers.clear();
    for (size_t i = 0; i < count; ++i) {
      const std::string_view bytes = PayloadBytes(payloads[i]);
      scratch.headers[i] = FrameCodec::Header(type, static_cast<int32_t>(bytes.size()));
      scratch.buffers.push_back(asio::buffer(scratch.headers[i]));
      if (!bytes.empty()) scratch.buffers.push_back(asio::buffer(bytes.data(), bytes.size()));
    }
    if (count > 0) {
      boost::system::error_code ec;
      co_await asio::async_write(stream, scratch.buffers, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return StreamError(ec);
    }
    co_return refused;
  }

 private:
  static std::string_view PayloadBytes(std::string_view bytes) { return bytes; }
  static std::string_view PayloadBytes(const std::string& bytes) { return bytes; }
  static std::string_view PayloadBytes(const std::shared_ptr<const std::string>& bytes) { return *bytes; }
};

}  // namespace drav
