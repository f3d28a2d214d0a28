#pragma once

// The refresher's probe factory over one scripted probe, for every account.

#include "daemon/accounts/account_refresher.h"
#include "tests/support/scripted_account_probe.h"

namespace drav::testing_support {

class ScriptedAccountProbes final : public IAccountProbes {
 public:
  const IAccountProbe& For(const VendorAccount&) const override { return probe; }
  ScriptedAccountProbe probe;
};

}  // namespace drav::testing_support
