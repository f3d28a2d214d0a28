#pragma once

// A Mistral Vibe session's side work: before every drain its live
// transcript is brought up to date with its store when the store changed,
// and the children the store names are queued for the subagent scan, whose
// lister takes them over.

#include <optional>
#include <string>
#include <vector>

#include "recording/vendor_side_work.h"
#include "transcripts/mistral_vibe/mistral_vibe_live_transcript.h"
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"

namespace drav {

class MistralVibeSideWork final : public VendorSideWork {
 public:
  using VendorSideWork::VendorSideWork;

  boost::asio::awaitable<void> RefreshTranscriptAsync(std::string transcript_path) override;
  std::optional<Shared<ISubagentLister>> SubagentLister() override;

 private:
  // The store signature last synced per live transcript, and the children
  // its refreshes found that no scan has taken yet.
  MistralVibeSignatures signatures_;
  std::vector<MistralVibeSubagent> found_;
};

}  // namespace drav
