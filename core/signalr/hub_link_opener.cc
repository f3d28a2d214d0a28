#include "core/signalr/hub_link_opener.h"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/signalr/hub_url.h"

namespace drav::signalr {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

}  // namespace

HubLinkOpener::HubLinkOpener(asio::any_io_executor executor, const HubConnectionOptions& options,
                             Shared<IAccessTokenProvider> access_tokens, const Clock& clock)
    : executor_(std::move(executor)), options_(options), access_tokens_(std::move(access_tokens)), clock_(clock) {}

awaitable<Result<NegotiateResponse>> HubLinkOpener::NegotiateAsync() {
  HubHeaders headers = co_await Headers();
  auto answer = co_await options_.transport->PostAsync(NegotiateUrl(options_.url), headers, options_.transport_timeout);
  if (!answer) co_return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    Error refused =
        Error::Make(HubReason::kTransport,
                    "Response status code does not indicate success: " + std::to_string(answer->status) + ".");
    refused.http_status = answer->status;
    co_return refused;
  }
  co_return ParseNegotiateResponse(answer->body);
}

awaitable<Result<std::shared_ptr<HubLink>>> HubLinkOpener::OpenAsync(NegotiateResponse negotiated) {
  HubHeaders headers = co_await Headers();
  auto socket = co_await options_.transport->OpenWebSocketAsync(WebSocketUrl(options_.url, negotiated.connection_token),
                                                                headers, options_.transport_timeout);
  if (!socket) co_return socket.error();
  auto link = std::make_shared<HubLink>(executor_, std::move(*socket), std::move(negotiated.connection_id), clock_,
                                        options_.max_queued_write_bytes);

  auto request = co_await link->socket.WriteAsync(HandshakeRequest());
  if (!request) co_return request.error();
  auto deadline = clock_.SteadyNow() + options_.handshake_timeout;
  auto handshake = ReadHandshake(link) || AbortAt(link, deadline);
  std::variant<Result<void>, std::monostate> outcome = co_await std::move(handshake);
  if (outcome.index() == 1) {
    co_return Error::Make(HubReason::kTimeout, "The handshake timed out after " +
                                                   std::to_string(options_.handshake_timeout.count()) + " ms.");
  }
  if (auto& done = std::get<0>(outcome); !done) {
    link->socket.Abort();
    co_return done.error();
  }
  co_return link;
}

awaitable<HubHeaders> HubLinkOpener::Headers() {
  HubHeaders headers = options_.headers;
  std::optional<std::string> token = co_await access_tokens_->TokenAsync();
  if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
  co_return headers;
}

awaitable<Result<void>> HubLinkOpener::ReadHandshake(std::shared_ptr<HubLink> link) {
  for (;;) {
    auto frame = co_await link->socket.ReadAsync();
    if (!frame) co_return frame.error();
    const size_t searched = link->records.size();  // holds no separator
    if (!link->records.Append(std::move(*frame)).empty() || link->records.skipping()) {
      co_return Error::Make(HubReason::kProtocol,
                            "The server's handshake answer exceeds " + std::to_string(kMaxHubRecordBytes) + " bytes.");
    }
    if (std::optional<std::string> record = link->records.TakeFirst(searched)) {
      co_return ParseHandshakeResponse(*record);
    }
  }
}

awaitable<void> HubLinkOpener::AbortAt(std::shared_ptr<HubLink> link, Clock::SteadyTime deadline) {
  // Cancelled when the handshake came first: the socket stays open.
  if (co_await clock_.WaitUntil(deadline)) link->socket.Abort();
}

}  // namespace drav::signalr
