#include "core/http/bounded_auth.h"

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"

namespace drav::BoundedAuth {

namespace asio = boost::asio;

namespace {

struct Race {
  std::optional<Result<AuthAttempt>> outcome;
  CancelSource finished;
  bool abandoned = false;
};

asio::awaitable<void> RunAttempt(AttemptFunction attempt, std::shared_ptr<Race> race) {
  Result<AuthAttempt> outcome = co_await attempt();
  // A late attempt's client is dropped here with `outcome`.
  if (race->abandoned) co_return;
  race->outcome = std::move(outcome);
  race->finished.Cancel();
}

}  // namespace

asio::awaitable<std::optional<Result<AuthAttempt>>> CreateClientWithinAsync(AttemptFunction attempt,
                                                                            std::chrono::milliseconds limit,
                                                                            const Clock& clock,
                                                                            std::function<void()> on_timeout) {
  if (limit <= std::chrono::milliseconds::zero()) {
    if (on_timeout) on_timeout();
    co_return std::nullopt;
  }
  auto race = std::make_shared<Race>();
  Spawn(co_await asio::this_coro::executor, "bounded auth attempt", RunAttempt(std::move(attempt), race));
  if (!race->outcome) co_await clock.Wait(limit, race->finished.Token());
  if (race->outcome) co_return std::move(race->outcome);
  race->abandoned = true;
  if (on_timeout) on_timeout();
  co_return std::nullopt;
}

}  // namespace drav::BoundedAuth
