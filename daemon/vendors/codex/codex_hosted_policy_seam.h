#pragma once

// Where a hosted Codex agent's command and file-change approvals meet the
// approval policy before a person sees them.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/async/cancellation.h"
#include "core/json/values.h"

namespace drav {

enum class CodexHostedVerdict { kAccept = 0, kDecline = 1, kForward = 2 };

class ICodexHostedPolicySeam {
 public:
  virtual ~ICodexHostedPolicySeam() = default;
  // Accept or decline on the policy's word, or forward to the person.
  // Never fails.
  virtual boost::asio::awaitable<CodexHostedVerdict> EvaluateAsync(std::string method, json::JsonElement params,
                                                                   CancelToken cancel) = 0;
  // The person (or the time-out) declined this request.
  virtual void RecordUserDecline(const std::string& method, const json::JsonElement& params) = 0;
};

// A launch without an approval policy: everything goes to the person.
class NoCodexHostedPolicySeam final : public ICodexHostedPolicySeam {
 public:
  boost::asio::awaitable<CodexHostedVerdict> EvaluateAsync(std::string, json::JsonElement, CancelToken) override {
    co_return CodexHostedVerdict::kForward;
  }
  void RecordUserDecline(const std::string&, const json::JsonElement&) override {}
};

}  // namespace drav
