#pragma once

// One HTTP exchange with a loopback listener, written and read as raw
// bytes, for tests of the daemon's loopback HTTP endpoints.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace drav::testing_support {

// Sends `request` as it is and returns the whole reply.
inline boost::asio::awaitable<std::string> LoopbackExchangeAsync(uint16_t port, std::string request) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  // A refusal (an oversized body) may close the socket before the request
  // is all written: its reply still counts.
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  std::string reply;
  co_await asio::async_read(socket, asio::dynamic_buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  co_return reply;
}

inline std::string LoopbackPost(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The reply's status code, 0 when it has none.
inline int StatusOfReply(const std::string& reply) { return reply.size() < 12 ? 0 : std::stoi(reply.substr(9, 3)); }

// The reply's body: what follows the blank line after the head.
inline std::string BodyOfReply(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace drav::testing_support
