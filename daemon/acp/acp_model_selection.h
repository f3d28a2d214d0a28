#pragma once

// Applying a requested model to a new ACP session, and the per-vendor file
// that keeps the models a vendor last reported so that they can be offered
// before any session of it runs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/logging/log.h"

namespace drav {

class AcpConnection;

// How a vendor takes a change of model.
enum class AcpModelHook {
  kSetModel,      // "session/set_model"
  kConfigOption,  // "session/set_config_option" on the option "model"
};

// Resolves `requested` against the models `session_result` offers and asks
// the agent to use it through `hook`. The model now in force by our choice,
// or none (no hook: nothing is sent; no request, no match, or the agent
// refused: logged, never fatal). Only cancellation of `cancel` ends it with
// an error ("cancelled").
boost::asio::awaitable<Result<std::optional<std::string>>> TrySelectModelAsync(
    std::optional<AcpModelHook> hook, AcpConnection& connection, std::string session_id,
    json::JsonElement session_result, std::optional<std::string> requested, Logger logger, CancelToken cancel);

class ReportedModelCatalog {
 public:
  explicit ReportedModelCatalog(std::string directory) : directory_(std::move(directory)) {}

  // <directory>/<vendor id>.json
  std::string PathFor(std::string_view vendor) const;
  // The stored list; none when the file is missing, unreadable, malformed or
  // holds no usable entry.
  std::optional<std::vector<VendorModelOption>> Read(std::string_view vendor) const;
  // Keeps the models a session reported (blank and repeated ids skipped, a
  // blank name shown as the id). False, writing nothing, when no entry
  // remains or the stored list is the same; true when the file was written.
  Result<bool> Record(std::string_view vendor, const std::vector<AvailableModelDto>& models) const;

 private:
  std::string directory_;
};

}  // namespace drav
