#pragma once

// The interaction relay of a Codex app-server runtime under test that has no
// hub link.

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "daemon/vendors/codex/codex_approval_bridge.h"

namespace drav::testing_support {

// No request reaches a person: the runtime declines the child's requests
// itself, and one that gets here anyway fails.
class NoCodexInteractionRelay final : public ICodexInteractionRelay {
 public:
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAcpInteractionAsync(AcpInteractionRequest, CancelToken,
                                                                                    CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: no interaction relay.");
  }
  bool Relays() const override { return false; }
};

}  // namespace drav::testing_support
