#pragma once

// Codex's model choices, asked of the installed Codex itself: a short-lived
// `codex app-server` child is started, initialised, paged through
// "model/list" (at most 10 pages, 10 s for the whole conversation) and shut
// down; the visible models are the catalog. No catalog (none) when the
// child cannot start, does not answer in time, fails, sends a malformed
// page, has too many pages or lists no visible model. A child that comes up
// after the probe gave up is shut down too.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/vendor_model_option.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "core/process/managed_child_process.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"

namespace drav {

// A started app-server child and the connection over it.
struct CodexProbeChild {
  std::shared_ptr<CodexAppServerConnection> connection;
  std::shared_ptr<ManagedChildProcess> child;
};

// Starts the probe's child.
class ICodexProbeSpawn {
 public:
  virtual ~ICodexProbeSpawn() = default;
  virtual boost::asio::awaitable<Result<CodexProbeChild>> SpawnAsync() = 0;
};

struct CodexModelCatalogProbe {
  static constexpr std::chrono::seconds kDeadline{10};
  static constexpr std::chrono::seconds kShutdownStep{2};
  static constexpr int kMaxPages = 10;

  // The caller's cancellation propagates as the error "cancelled", after the
  // child was shut down; every other failure is no catalog.
  static boost::asio::awaitable<Result<std::optional<std::vector<VendorModelOption>>>> RunAsync(
      Shared<ICodexProbeSpawn> spawn, std::string client_version, const Clock& clock, Logger logger,
      CancelToken cancel);
  // Appends the page's visible models; false for a page that is not a
  // model list. `next` is the next cursor, none on the last page.
  static bool TryParsePage(const json::JsonElement& result, std::vector<VendorModelOption>& models,
                           std::optional<std::string>& next);
  // <state>/codex-probe/<first 16 hex digits of SHA-256 of the key>.
  static std::string DirectoryFor(const std::string& state_directory, std::string_view key);
};

struct CodexModelsCache {
  // Whether Codex's models_cache.json was written by `version`: true without
  // a version, for text that is not JSON and without a string
  // "client_version".
  static bool WrittenBy(std::string_view json_text, const std::optional<std::string>& version);
};

}  // namespace drav
