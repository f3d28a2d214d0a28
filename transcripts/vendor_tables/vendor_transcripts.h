#pragma once

// Every vendor key's projector and signal reader, registered before anything
// looks one up: one row a harness, so that a vendor without its projection
// does not compile, and the keys that are no harness's beside them.

namespace drav {

struct VendorTranscripts {
  static void Register();
};

}  // namespace drav
