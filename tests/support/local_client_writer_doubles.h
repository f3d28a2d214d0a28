#pragma once

// Attached-client writers for tests and benchmarks of the terminal fan-out.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/control/local_socket_sink.h"

namespace drav::testing_support {

// A client that takes every write at once and keeps only how many bytes it
// was given.
class CountingClientWriter final : public ILocalClientWriter {
 public:
  boost::asio::awaitable<Result<void>> WriteAsync(Chunks chunks, CancelToken) override {
    for (const Chunk& chunk : chunks) bytes_ += static_cast<int64_t>(chunk->size());
    co_return Result<void>();
  }
  int64_t Bytes() const { return bytes_; }

 private:
  int64_t bytes_ = 0;
};

// A client at the other end of a local socket: each batch goes out as its
// bytes, in one gathered write.
class SocketClientWriter final : public ILocalClientWriter {
 public:
  explicit SocketClientWriter(boost::asio::local::stream_protocol::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<Result<void>> WriteAsync(Chunks chunks, CancelToken) override {
    buffers_.clear();
    for (const Chunk& chunk : chunks) buffers_.push_back(boost::asio::buffer(*chunk));
    boost::system::error_code ec;
    co_await boost::asio::async_write(socket_, buffers_, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return Error::Make(ErrorReason::kIo, ec.message());
    co_return Result<void>();
  }

 private:
  boost::asio::local::stream_protocol::socket& socket_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace drav::testing_support
