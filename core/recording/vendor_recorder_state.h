#pragma once

// What a vendor's recorder steps keep of their own for one transcript. The
// steps make it and keep it by its own type; the shared watch state holds it
// so that the recorder's side work, which is handed only the state, can ask
// it the few questions below. Loop-only, like the watch state.

#include <functional>
#include <optional>

#include "core/recording/session_repositories.h"

namespace drav {

class VendorRecorderState {
 public:
  VendorRecorderState() = default;
  virtual ~VendorRecorderState() = default;
  VendorRecorderState(const VendorRecorderState&) = delete;
  VendorRecorderState& operator=(const VendorRecorderState&) = delete;

  // A subagent's turn has ended with no tool call in flight, and the
  // subagent's stop has not been posted yet.
  virtual bool SubagentStopDue() const { return false; }
  // The subagent's stop was posted.
  virtual void SubagentStopPosted() {}
  // The repositories the session follows beyond its working directory;
  // none for a vendor whose sessions follow none.
  virtual std::optional<std::reference_wrapper<SessionRepositories>> Repositories() { return std::nullopt; }
};

}  // namespace drav
