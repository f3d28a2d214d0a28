// Many small requests to a loopback server through the pooled transport:
// requests per second, and the connections opened (one connection serves the
// sequential requests).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http/curl_transport.h"
#include "core/http/http_handler.h"
#include "core/http/observation_header_handler.h"
// The loopback server of the tests, compiled into this executable.
#include "tests/support/http_test_server.cc"  // NOLINT(build/include)

namespace drav {
namespace {

boost::asio::awaitable<int> SendMany(const HttpClient& client, std::string url, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    Result<HttpResponse> result = co_await client.GetAsync(url, {});
    if (result.has_value() && result->status == 200) ++ok;
  }
  co_return ok;
}

void BM_SequentialSmallRequests(benchmark::State& state) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) { return testing::TestResponse{.body = "ok"}; });
  boost::asio::io_context io;
  auto transport = std::make_shared<CurlTransport>(io, TransportOptions{});
  HttpClient client("bench", BuildChain({std::make_shared<ObservationHeaderHandler>("1.0.0", false)}, transport));
  constexpr int kBatch = 100;
  int64_t failures = 0;
  for (auto _ : state) {
    failures += kBatch - testing::RunOn(io, SendMany(client, server.Url("/ping"), kBatch));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  state.counters["connections_opened"] = transport->connections_opened();
  state.counters["server_connections"] = server.connections();
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_SequentialSmallRequests)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drav
