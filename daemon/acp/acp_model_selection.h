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

// How a vendor takes a change of model. Each kind is one shared, stateless
// instance.
class IAcpModelSelector {
 public:
  enum class Kind { kSetModel, kConfigOption, kNoOp };

  virtual ~IAcpModelSelector() = default;
  virtual Kind kind() const = 0;

  // Resolves `requested` against the models `session_result` offers and asks
  // the agent to use it. The model now in force by our choice, or none (no
  // request, no match, or the agent refused: logged, never fatal). Only
  // cancellation of `cancel` ends it with an error ("cancelled").
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> TrySelectAsync(
      AcpConnection& connection, std::string session_id, json::JsonElement session_result,
      std::optional<std::string> requested, Logger logger, CancelToken cancel) const = 0;
};

// "session/set_model".
const IAcpModelSelector& SetModelSelector();
// "session/set_config_option" on the option "model".
const IAcpModelSelector& ConfigOptionModelSelector();
// The vendor has no hook: nothing is sent, nothing selected.
const IAcpModelSelector& NoOpModelSelector();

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
