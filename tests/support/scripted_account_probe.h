#pragma once

// An account probe that answers what the test set and remembers which
// accounts it was given; `during` runs inside the probe, before it answers
// (another writer changing the registry meanwhile).

#include <functional>
#include <vector>

#include "core/harness/codex/account_probe.h"

namespace drav::testing_support {

class ScriptedAccountProbe final : public IAccountProbe {
 public:
  std::chrono::nanoseconds Limit() const override { return kDefaultLimit; }
  boost::asio::awaitable<Result<ProbeResult>> ProbeAsync(VendorAccount account, CancelToken) const override {
    probed.push_back(account);
    if (during) during();
    co_return answer;
  }

  ProbeResult answer;
  std::function<void()> during;
  mutable std::vector<VendorAccount> probed;
};

}  // namespace drav::testing_support
