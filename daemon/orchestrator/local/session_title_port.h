#pragma once

// The server's side of a session's title as the local rename request uses
// it: the new title is sent to the server's agent-title hook with the
// credentials of the "brindaval-hook" client, and the server's answer (the
// title it now shows, or why it kept another) comes back as a value.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"

namespace drav {

class IBrindavalHttpClient;

// The port's answer to a rename: applied with the title the server now
// shows (none when it did not say), or not applied with a reason code
// ("not_found", "unauthenticated", "not_owned", "server_error", "refused").
struct SessionTitleRename {
  bool applied = false;
  std::optional<std::string> title;
  std::optional<std::string> reason;
  bool operator==(const SessionTitleRename&) const = default;
};

class ISessionTitlePort {
 public:
  virtual ~ISessionTitlePort() = default;
  // Fails only with the caller's cancellation; every other failure is an
  // answer with a reason.
  virtual boost::asio::awaitable<Result<SessionTitleRename>> RenameAsync(std::string session_id, std::string title,
                                                                         CancelToken cancel) = 0;
};

class TitleServerPort final : public ISessionTitlePort {
 public:
  static constexpr std::string_view kAgentTitleRoute = "/hooks/agent-title";
  static constexpr std::chrono::seconds kRenameBudget{30};

  // `server_url`: the daemon's server; trailing "/" are dropped. `clock`
  // outlives the port.
  TitleServerPort(std::shared_ptr<IBrindavalHttpClient> http, std::string server_url, const Clock& clock);

  boost::asio::awaitable<Result<SessionTitleRename>> RenameAsync(std::string session_id, std::string title,
                                                                 CancelToken cancel) override;

 private:
  std::shared_ptr<IBrindavalHttpClient> http_;
  std::string server_url_;
  const Clock& clock_;
};

}  // namespace drav
