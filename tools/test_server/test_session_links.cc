#include "tools/test_server/test_session_links.h"

namespace drav::test_server {

namespace {

constexpr std::string_view kSessionsPrefix = "/api/sessions/";
constexpr std::string_view kLinksSuffix = "/pull-requests";

std::string LinkPath(std::string_view session_id) {
  return std::string(kSessionsPrefix) + std::string(session_id) + std::string(kLinksSuffix);
}

}  // namespace

void TestSessionLinks::ScriptLinkStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  link_statuses_.assign(statuses.begin(), statuses.end());
}

void TestSessionLinks::SetRecordsHarnessTitles(bool records) {
  std::lock_guard lock(mutex_);
  records_titles_ = records;
}

std::vector<std::string> TestSessionLinks::Links(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> bodies;
  for (const SideWorkRequest& request : links_) {
    if (request.path == LinkPath(session_id)) bodies.push_back(request.body);
  }
  return bodies;
}

std::vector<SideWorkRequest> TestSessionLinks::HarnessTitles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

std::optional<SideWorkReply> TestSessionLinks::Answer(std::string_view method, std::string_view path,
                                                      std::string_view body) {
  const bool link = path.starts_with(kSessionsPrefix) && path.ends_with(kLinksSuffix) &&
                    path.size() > kSessionsPrefix.size() + kLinksSuffix.size();
  if (!link && path != kHarnessTitlePath) return std::nullopt;
  if (method != "POST") return SideWorkReply{405, ""};
  std::lock_guard lock(mutex_);
  if (link) {
    links_.push_back(SideWorkRequest{std::string(path), std::string(body)});
    int status = 200;
    if (!link_statuses_.empty()) {
      status = link_statuses_.front();
      link_statuses_.pop_front();
    }
    return SideWorkReply{status, status == 200 ? R"({"linked":true})" : ""};
  }
  titles_.push_back(SideWorkRequest{std::string(path), std::string(body)});
  if (!records_titles_) return SideWorkReply{404, ""};
  return SideWorkReply{404, R"({"error":"session_not_found"})"};
}

}  // namespace drav::test_server
