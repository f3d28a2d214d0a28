#pragma once

// The evaluation progress's hub as a test sees it: the events sent, in
// order; the first `failing` sends fail; `disabled` names a session a
// person disabled.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/eval/daemon_eval_observer.h"

namespace drav::testing_support {

class RecordedEvalProgressHub final : public IEvalProgressHub {
 public:
  bool IsDisabled(std::string_view session_id) const override { return disabled && session_id == *disabled; }
  boost::asio::awaitable<Result<void>> SendAsync(EvalProgressEvent event) override {
    attempts.emplace_back(EvalProgressEventName(event));
    if (failing > 0) {
      --failing;
      co_return Error::Make(ErrorReason::kIo, "hub down");
    }
    sent.push_back(std::move(event));
    co_return Result<void>();
  }

  std::optional<std::string> disabled;
  int failing = 0;
  std::vector<std::string> attempts;  // event names, failed ones too
  std::vector<EvalProgressEvent> sent;
};

}  // namespace drav::testing_support
