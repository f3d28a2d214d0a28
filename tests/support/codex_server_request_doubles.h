#pragma once

// The Codex app-server requests of a test or benchmark that answers none.

#include "daemon/vendors/codex/codex_app_server_connection.h"

namespace drav::testing_support {

// One handler for every connection of the process: it keeps no state.
inline ICodexServerRequestHandler& DeclinedCodexRequests() {
  static DeclinedCodexServerRequests declined;
  return declined;
}

}  // namespace drav::testing_support
