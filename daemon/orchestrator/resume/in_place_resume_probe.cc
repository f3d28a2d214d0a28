#include "daemon/orchestrator/resume/in_place_resume_probe.h"

#include <filesystem>
#include <system_error>

#include "core/base/unicode_space.h"
#include "core/contracts/vendor_facts.h"
#include "core/control/local_frame.h"
#include "core/fs/path_safety.h"
#include "core/harness/vendor_tables/recording_store.h"
#include "core/json/json.h"
#include "core/recording/session_ids.h"
#include "core/resume/resume_end_fence.h"
#include "daemon/control/control_connection.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

namespace asio = boost::asio;

namespace {

bool IsDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// Both resolve to one physical directory.
bool SameDirectory(const std::string& a, const std::string& b) {
  Result<std::string> left = CanonicalPath::TryResolve(a);
  Result<std::string> right = CanonicalPath::TryResolve(b);
  return left && right && *left == *right;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::shared_ptr<IHostedAgentRuntimeFactory> InPlaceResumeProbe::FactoryFor(std::string_view vendor) const {
  for (const auto& factory : parts_.factories) {
    if (factory && factory->Vendor() == vendor) return factory;
  }
  return nullptr;
}

std::optional<std::string> InPlaceResumeProbe::ResumeRefusal(const std::string& vendor, const std::string& session_id,
                                                             const std::string& directory,
                                                             const std::optional<std::string>& account_id,
                                                             const std::string& config_dir) const {
  const std::shared_ptr<IHostedAgentRuntimeFactory> factory = FactoryFor(Lower(vendor));
  if (!NativeResumeId::For(vendor, session_id) || !factory || !factory->SupportsRestartResume() ||
      !factory->IsAvailable()) {
    return std::string(resume_refusal::kUnsupportedVendor);
  }
  if (std::optional<SessionId> parsed = SessionId::Parse(SessionIds::Canonical(session_id));
      parsed && parts_.hosted.HostsSession(*parsed)) {
    return std::string(resume_refusal::kSourceActive);
  }
  if (IsBlankText(directory) || !IsDirectory(directory)) return std::string(resume_refusal::kDirectoryMissing);
  if (!parts_.borrow.AuthorizeBorrow(directory).allowed) return std::string(resume_refusal::kDirectoryNotAllowed);
  return StoreRefusal(vendor, account_id, config_dir);
}

std::optional<std::string> InPlaceResumeProbe::StoreRefusal(const std::string& vendor,
                                                            const std::optional<std::string>& account_id,
                                                            const std::string& config_dir) const {
  (void)account_id;  // no account registry: only the default store is known
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  if (IsBlankText(config_dir) || !harness) return std::string(resume_refusal::kStoreChanged);
  if (auto home = parts_.account_homes.find(vendor); home != parts_.account_homes.end()) {
    if (SameDirectory(config_dir, home->second)) return std::nullopt;
    return std::string(resume_refusal::kStoreChanged);
  }
  const std::optional<std::string> root = RecordingStore::Of(*harness, std::nullopt, *parts_.harnesses);
  if (root && IsDirectory(config_dir) && SameDirectory(*root, config_dir)) return std::nullopt;
  return std::string(resume_refusal::kStoreChanged);
}

std::optional<std::string> InPlaceResumeProbe::LaunchRefusal(const ResumeInPlaceLaunch& resume,
                                                             const LaunchAgentCommand& command) const {
  const bool plain = command.kind == LaunchKind::kDefault && !command.borrowed && !command.handoff &&
                     !command.scratch_workspace &&
                     !(command.resume_session_id && !command.resume_session_id->empty()) &&
                     !IsBlankText(command.vendor.value_or("")) && !IsBlankText(resume.source_session_id) &&
                     !IsBlankText(resume.reservation_token) && command.repo_path.value_or("") == resume.directory;
  if (!plain) return std::string(resume_refusal::kInvalid);
  const std::string vendor = command.vendor.value_or("");
  if (!FactoryFor(vendor)) return std::string(resume_refusal::kUnsupportedVendor);
  return ResumeRefusal(vendor, resume.source_session_id, resume.directory, resume.account_id, resume.config_dir);
}

asio::awaitable<void> InPlaceResumeProbe::HandleProbeAsync(std::string text,
                                                           std::shared_ptr<ControlConnection> connection,
                                                           CancelToken) {
  ResumeProbeReplyDto reply{.refusal = std::string(resume_refusal::kInvalid)};
  if (Result<ResumeProbeRequestDto> request = json::Read<ResumeProbeRequestDto>(text, json::ControlSocketOptions())) {
    reply.refusal = ResumeRefusal(request->vendor.value_or(""), request->session_id.value_or(""),
                                  request->directory.value_or(""), request->account_id,
                                  request->config_dir.value_or(""));
  }
  Result<std::string> body = json::Write(reply, json::ControlSocketOptions());
  if (!body) co_return;
  Result<void> written = co_await connection->Write(LocalFrame::Text(FrameType::kResumeProbeReply, std::move(*body)));
  if (!written && !written.error().IsCancelled()) logger_.Log(kLogReplyLost);
}

}  // namespace drav
