#include "tests/support/http_test_server.h"

#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/async/spawn.h"

namespace drav::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool Iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

}  // namespace

std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (Iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpTestServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedRequest> received;
  int connections = 0;
  std::thread thread;

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      Spawn(io.get_executor(), "test HTTP connection", Serve(beast::tcp_stream(std::move(socket))));
    }
  }

  ReceivedRequest Record(const http::request<http::string_body>& request) {
    ReceivedRequest received_request;
    received_request.method = std::string(request.method_string());
    received_request.target = std::string(request.target());
    for (const auto& field : request) {
      received_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    received_request.body = request.body();
    std::lock_guard lock(mutex);
    received.push_back(received_request);
    changed.notify_all();
    return received_request;
  }

  asio::awaitable<void> Serve(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      TestResponse answer = handler ? handler(Record(request)) : (Record(request), TestResponse{});
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(io, answer.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (answer.drop_connection) {
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.close();
        co_return;
      }
      if (answer.accept_websocket && beast::websocket::is_upgrade(request)) {
        co_await Echo(beast::websocket::stream<beast::tcp_stream>(std::move(stream)), std::move(request),
                      answer.websocket_stops_reading);
        co_return;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
      for (const auto& [name, value] : answer.headers) response.insert(name, value);
      if (answer.gzip) {
        response.set(http::field::content_encoding, "gzip");
        response.body() = Gzip(answer.body);
      } else {
        response.body() = answer.body;
      }
      response.keep_alive(request.keep_alive());
      if (answer.chunked) {
        response.chunked(true);
      } else {
        response.prepare_payload();
      }
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !response.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> Echo(beast::websocket::stream<beast::tcp_stream> socket,
                             http::request<http::string_body> request, bool stop_reading) {
    boost::system::error_code ec;
    co_await socket.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && stop_reading) {
      // Holds the connection open, unread, until the server stops.
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    socket.read_message_max(0);  // echoes messages of any size, for the client's own limits
    beast::flat_buffer buffer;
    while (!ec) {
      co_await socket.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      socket.text(socket.got_text());
      co_await socket.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      buffer.consume(buffer.size());
    }
  }
};

HttpTestServer::HttpTestServer(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  Spawn(state_->io.get_executor(), "test HTTP accept loop", state_->Accept());
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  state_->io.stop();
  state_->thread.join();
}

std::string HttpTestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int HttpTestServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool HttpTestServer::WaitForRequests(size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] { return state_->received.size() >= count; });
}

}  // namespace drav::testing
