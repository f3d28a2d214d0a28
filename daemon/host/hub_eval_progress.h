#pragma once

// The evaluation progress events over the control hub connection; a session
// a person disabled is asked about through its marker under the
// configuration root.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/eval/daemon_eval_observer.h"
#include "daemon/orchestrator/title_hooks.h"

namespace drav {

class ServerConnection;

class HubEvalProgress final : public IEvalProgressHub {
 public:
  // `hub` is watched, not owned: the connection holds the evaluation
  // runner that holds this, so owning it would keep both alive for ever.
  HubEvalProgress(std::weak_ptr<ServerConnection> hub, TitleHooks hooks)
      : hub_(std::move(hub)), hooks_(std::move(hooks)) {}

  bool IsDisabled(std::string_view session_id) const override { return hooks_.IsDisabled(std::string(session_id)); }
  boost::asio::awaitable<Result<void>> SendAsync(EvalProgressEvent event) override;

 private:
  std::weak_ptr<ServerConnection> hub_;
  TitleHooks hooks_;
};

}  // namespace drav
