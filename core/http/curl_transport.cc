#include "core/http/curl_transport.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <mutex>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async/event.h"
#include "core/base/ascii_text.h"

namespace drav {

namespace asio = boost::asio;

namespace {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SocketWatch {
  explicit SocketWatch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd) {}
  asio::posix::stream_descriptor descriptor;
  int mask = 0;
  bool reading = false;
  bool writing = false;
};

struct RequestState {
  RequestState(asio::io_context& io, std::shared_ptr<CurlTransport::Impl> owner_impl)
      : impl(std::move(owner_impl)), done(io.get_executor()) {}
  ~RequestState();

  std::shared_ptr<CurlTransport::Impl> impl;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool attached = false;
  HttpRequest request;
  HttpResponse response;
  std::optional<Result<HttpResponse>> result;
  bool body_too_large = false;
  bool failure_body_skipped = false;
  // The body sink's failure, which ends the exchange.
  std::optional<Error> sink_error;
  Event done;
  char error[CURL_ERROR_SIZE] = {};
};

}  // namespace

struct CurlTransport::Impl : std::enable_shared_from_this<CurlTransport::Impl> {
  Impl(asio::io_context& io_context, TransportOptions transport_options)
      : io(io_context), options(transport_options), timer(io_context) {
    EnsureCurlGlobalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    // Closing the pool calls OnSocket(REMOVE) for every open connection.
    curl_multi_cleanup(multi);
    for (auto& [fd, watch] : sockets) watch->descriptor.release();
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(fd);
      if (it != self->sockets.end()) {
        // curl owns the descriptor and closes it itself.
        it->second->descriptor.release();
        self->sockets.erase(it);
      }
      return 0;
    }
    auto& watch = self->sockets[fd];
    if (!watch) watch = std::make_shared<SocketWatch>(self->io, fd);
    watch->mask = what;
    self->Arm(fd, watch);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* self_ptr) {  // NOLINT(runtime/int): curl's signature
    auto* self = static_cast<Impl*>(self_ptr);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto impl = weak.lock()) impl->Act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void Arm(curl_socket_t fd, const std::shared_ptr<SocketWatch>& watch) {
    if ((watch->mask & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      Wait(fd, watch, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN, &SocketWatch::reading);
    }
    if ((watch->mask & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      Wait(fd, watch, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT, &SocketWatch::writing);
    }
  }

  void Wait(curl_socket_t fd, const std::shared_ptr<SocketWatch>& watch, asio::posix::descriptor_base::wait_type type,
            int event, bool SocketWatch::*pending) {
    watch->descriptor.async_wait(type, [weak = weak_from_this(), watch, fd, event, pending](boost::system::error_code ec) {
      (*watch).*pending = false;
      auto impl = weak.lock();
      if (!impl || ec == asio::error::operation_aborted) return;
      auto it = impl->sockets.find(fd);
      if (it == impl->sockets.end() || it->second != watch) return;
      impl->Act(fd, ec ? CURL_CSELECT_ERR : event);
      it = impl->sockets.find(fd);
      if (it != impl->sockets.end() && it->second == watch) impl->Arm(fd, watch);
    });
  }

  void Act(curl_socket_t fd, int events) {
    auto keep_alive = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    CollectFinished();
  }

  void CollectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      RequestState* state = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &state);
      CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, message->easy_handle);
      state->attached = false;
      Finish(*state, code);
    }
  }

  static void Finish(RequestState& state, CURLcode code) {
    if (state.result) return;
    // The body was refused on purpose: the answer is its status.
    if (code == CURLE_WRITE_ERROR && state.failure_body_skipped) code = CURLE_OK;
    if (code == CURLE_OK && state.request.body_sink && !state.response.body_streamed) {
      // A successful answer with an empty body still begins its sink.
      long status = 0;  // NOLINT(runtime/int): curl's type
      curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
      if (IsSuccessStatus(static_cast<int>(status))) {
        state.response.body_streamed = true;
        if (Result<void> begun = state.request.body_sink->Begin(static_cast<int>(status), state.response.headers);
            !begun) {
          state.sink_error = begun.error();
        }
      }
    }
    if (state.sink_error) {
      state.result.emplace(boost::system::in_place_error, *state.sink_error);
    } else if (code == CURLE_OK) {
      long status = 0;  // NOLINT(runtime/int): curl's type
      curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
      state.response.status = static_cast<int>(status);
      char* effective = nullptr;
      curl_easy_getinfo(state.easy, CURLINFO_EFFECTIVE_URL, &effective);
      state.response.request_url = effective != nullptr ? std::string(effective) : state.request.url;
      state.result.emplace(std::move(state.response));
    } else {
      std::string text = state.error[0] != '\0' ? state.error : curl_easy_strerror(code);
      long connected = 0;  // NOLINT(runtime/int)
      curl_easy_getinfo(state.easy, CURLINFO_NUM_CONNECTS, &connected);
      curl_off_t connect_time = 0;
      curl_easy_getinfo(state.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
      // A time-out after connecting is the client's own request time-out.
      bool answer_timed_out = code == CURLE_OPERATION_TIMEDOUT && connect_time > 0;
      if (state.body_too_large) {
        state.result.emplace(
            boost::system::in_place_error,
            Error::Make(ErrorReason::kTooLarge, ResponseTooLargeMessage(state.impl->options.max_body_bytes)));
      } else {
        Error error = answer_timed_out ? Error::Cancelled(text) : Error::Make(HttpReason::kRequestFailed, text);
        error.system = std::error_code(static_cast<int>(code), CurlErrorCategory());
        state.result.emplace(boost::system::in_place_error, std::move(error));
      }
    }
    state.done.Set();
  }

  static curl_socket_t OnOpenSocket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(self_ptr);
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) ++self->connections_opened;
    return fd;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* state_ptr) {
    auto* state = static_cast<RequestState*>(state_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      state->response.headers = HttpHeaders();  // a new response (after 100 Continue, ...)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      state->response.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* state_ptr) {
    auto* state = static_cast<RequestState*>(state_ptr);
    size_t bytes = size * count;
    if (state->request.failure_body == FailureBody::kSkipped) {
      long status = 0;  // NOLINT(runtime/int): curl's type
      curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 400) {
        // Refusing the bytes makes curl end the transfer with a write error.
        state->failure_body_skipped = true;
        return 0;
      }
    }
    if (IResponseBodySink* sink = state->request.body_sink.get()) {
      long status = 0;  // NOLINT(runtime/int): curl's type
      curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
      if (IsSuccessStatus(static_cast<int>(status))) {
        Result<void> taken;
        if (!state->response.body_streamed) {
          state->response.body_streamed = true;
          taken = sink->Begin(static_cast<int>(status), state->response.headers);
        }
        if (taken) taken = sink->Write(std::string_view(data, bytes));
        if (taken) return bytes;
        // Refusing the bytes makes curl end the transfer with a write error.
        state->sink_error = taken.error();
        return 0;
      }
    }
    if (bytes > state->impl->options.max_body_bytes - state->response.body.size()) {
      // Refusing the bytes makes curl end the transfer with a write error.
      state->body_too_large = true;
      return 0;
    }
    state->response.body.append(data, bytes);
    return bytes;
  }

  void Configure(RequestState& state) {
    CURL* easy = state.easy;
    const HttpRequest& request = state.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &state);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (options.follow_redirects) {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxAutomaticRedirects);
      // Never from https down to plain http.
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, ToLowerAscii(std::string_view(request.url).substr(0, 6)) == "https:" ? "https" : "http,https");
    } else {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    if (options.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (options.pooled_connection_lifetime) {
      curl_easy_setopt(easy, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(options.pooled_connection_lifetime->count()));
    }
    if (options.connect_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    }
    if (options.request_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    }
    if (!options.use_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

    SetMethod(easy, request);
    SetHeaders(state);
  }

  // The request's method, and its body when it has one or is a POST.
  static void SetMethod(CURL* easy, const HttpRequest& request) {
    const std::string& method = request.method;
    if (EqualsIgnoreAsciiCase(method, "HEAD")) {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (EqualsIgnoreAsciiCase(method, "GET") && !request.body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (!EqualsIgnoreAsciiCase(method, "POST")) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (request.body || EqualsIgnoreAsciiCase(method, "POST")) {
        static const char kEmpty[] = "";
        const char* data = request.body ? request.body->data() : kEmpty;
        curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
      }
    }
  }

  // The request's header fields, kept in the state's list for the transfer.
  static void SetHeaders(RequestState& state) {
    const HttpRequest& request = state.request;
    for (const auto& [name, value] : request.headers.fields()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      state.header_list = curl_slist_append(state.header_list, line.c_str());
    }
    // No 100-continue round trip, and no made-up form content type.
    state.header_list = curl_slist_append(state.header_list, "Expect:");
    if (request.body && !request.headers.Contains("Content-Type")) {
      state.header_list = curl_slist_append(state.header_list, "Content-Type:");
    }
    curl_easy_setopt(state.easy, CURLOPT_HTTPHEADER, state.header_list);
  }

  asio::io_context& io;
  TransportOptions options;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  int connections_opened = 0;
};

namespace {

RequestState::~RequestState() {
  if (attached) curl_multi_remove_handle(impl->multi, easy);
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
}

}  // namespace

CurlTransport::CurlTransport(asio::io_context& io, TransportOptions options)
    : impl_(std::make_shared<Impl>(io, options)) {}

CurlTransport::~CurlTransport() = default;

int CurlTransport::connections_opened() const { return impl_->connections_opened; }

asio::awaitable<Result<HttpResponse>> CurlTransport::SendAsync(HttpRequest request, CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  auto state = std::make_shared<RequestState>(impl_->io, impl_);
  state->request = std::move(request);
  state->easy = curl_easy_init();
  if (!state->easy) co_return Error::Make(HttpReason::kRequestFailed, "Could not start an HTTP request.");
  impl_->Configure(*state);

  auto registration = cancel.OnCancel([state] {
    if (state->result) return;
    if (state->attached) curl_multi_remove_handle(state->impl->multi, state->easy);
    state->attached = false;
    state->result.emplace(boost::system::in_place_error, Error::Cancelled());
    state->done.Set();
  });
  if (curl_multi_add_handle(impl_->multi, state->easy) != CURLM_OK) {
    co_return Error::Make(HttpReason::kRequestFailed, "Could not start an HTTP request.");
  }
  state->attached = true;
  if (!state->result) co_await state->done.Wait();
  registration.Reset();
  if (!state->result) co_return Error::Cancelled();
  co_return std::move(*state->result);
}

std::string ResponseTooLargeMessage(size_t limit) {
  return "The response body exceeds " + std::to_string(limit) + " bytes.";
}

std::shared_ptr<CurlTransport> FailFastConnectHandler(asio::io_context& io, TransportOptions options) {
  options.connect_timeout = kFailFastConnectTimeout;
  options.decompress = false;
  options.pooled_connection_lifetime.reset();
  options.follow_redirects = true;
  return std::make_shared<CurlTransport>(io, options);
}

namespace {

class CurlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};

}  // namespace

const std::error_category& CurlErrorCategory() {
  static const CurlCategory category;
  return category;
}

bool FailedBeforeSending(const Error& error) {
  if (error.system.category() != CurlErrorCategory()) return false;
  switch (static_cast<CURLcode>(error.system.value())) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      return false;
  }
}

}  // namespace drav
