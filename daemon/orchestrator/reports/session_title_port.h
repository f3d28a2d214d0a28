#pragma once

// The server's side of a session's title, always with the credentials of
// the "brindaval-hook" client: the title the server holds (its session
// summary), the vendor's own title posted to the harness-title hook, and a
// local rename sent to the agent-title hook, whose answer (the title the
// server now shows, or why it kept another) comes back as a value.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/http/harness_title_client.h"
#include "daemon/orchestrator/title_hooks.h"

namespace drav {

class IBrindavalHttpClient;

// The port's answer to a rename: applied with the title the server now
// shows (none when it did not say), or not applied with a reason code
// ("not_found", "unauthenticated", "not_owned", "server_error", "refused").
struct TitleRenameOutcome {
  bool applied = false;
  std::optional<std::string> title;
  std::optional<std::string> reason;
  bool operator==(const TitleRenameOutcome&) const = default;
};

class ITitleServerPort {
 public:
  virtual ~ITitleServerPort() = default;
  // The server's title of the session; none when it has none, does not
  // know the session or the id cannot name one. Fails with the reason of a
  // read the server did not answer.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> GetTitleAsync(std::string session_id,
                                                                                   CancelToken cancel) = 0;
  // The harness-title client's outcome; kPosted, without a request, for an
  // id that cannot name a session. Fails only with the caller's
  // cancellation.
  virtual boost::asio::awaitable<Result<HarnessTitleOutcome>> PushTitleAsync(std::string session_id,
                                                                             HarnessTitlePost post,
                                                                             CancelToken cancel) = 0;
  // Fails only with the caller's cancellation; every other failure is an
  // answer with a reason.
  virtual boost::asio::awaitable<Result<TitleRenameOutcome>> RenameAsync(std::string session_id, std::string title,
                                                                         CancelToken cancel) = 0;
};

// A local rename the server accepted, handed to the title resolution.
class ITitleRenames {
 public:
  virtual ~ITitleRenames() = default;
  virtual void ApplyRename(const std::string& agent_id, const std::string& title) = 0;
};

class TitleServerPort final : public ITitleServerPort {
 public:
  static constexpr std::string_view kAgentTitleRoute = "/hooks/agent-title";
  static constexpr std::chrono::seconds kRenameBudget{30};
  static constexpr std::string_view kSummaryBodyUnreadable = "session summary body unreadable";
  static constexpr std::string_view kSummaryReadFailed = "session summary read failed: ";
  static constexpr std::string_view kAuthUnavailable = "server auth unavailable: ";

  // `server_url`: the daemon's server; trailing "/" are dropped. `clock`
  // outlives the port.
  TitleServerPort(Shared<IBrindavalHttpClient> http, std::string server_url, const Clock& clock);

  boost::asio::awaitable<Result<std::optional<std::string>>> GetTitleAsync(std::string session_id,
                                                                           CancelToken cancel) override;
  boost::asio::awaitable<Result<HarnessTitleOutcome>> PushTitleAsync(std::string session_id, HarnessTitlePost post,
                                                                     CancelToken cancel) override;
  boost::asio::awaitable<Result<TitleRenameOutcome>> RenameAsync(std::string session_id, std::string title,
                                                                 CancelToken cancel) override;

 private:
  Shared<IBrindavalHttpClient> http_;
  std::string server_url_;
  const Clock& clock_;
};

// A port that posts no vendor title for a session a person disabled: the
// push answers kRefused (settled) without reaching the server. Reads and
// renames pass through.
class DisabledSessionTitles final : public ITitleServerPort {
 public:
  DisabledSessionTitles(Shared<ITitleServerPort> inner, TitleHooks hooks);

  boost::asio::awaitable<Result<std::optional<std::string>>> GetTitleAsync(std::string session_id,
                                                                           CancelToken cancel) override;
  boost::asio::awaitable<Result<HarnessTitleOutcome>> PushTitleAsync(std::string session_id, HarnessTitlePost post,
                                                                     CancelToken cancel) override;
  boost::asio::awaitable<Result<TitleRenameOutcome>> RenameAsync(std::string session_id, std::string title,
                                                                 CancelToken cancel) override;
  const ITitleServerPort& Inner() const { return *inner_; }

 private:
  Shared<ITitleServerPort> inner_;
  TitleHooks hooks_;
};

}  // namespace drav
