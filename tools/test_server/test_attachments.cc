/*
 * Answers GET requests below one path prefix from a map of files that tests fill, and records each
 * of them; one mutex guards both the map and the record.
 */
#include "tools/test_server/test_attachments.h"

#include <utility>

namespace drav::test_server {

namespace {
constexpr std::string_view kPrefix = "/api/attachments/";
}  // namespace

void TestAttachments::Put(std::string id, TestAttachment attachment) {
  std::lock_guard lock(mutex_);
  // A second Put under the same id replaces the first.
  attachments_[std::move(id)] = std::move(attachment);
}

std::vector<AttachmentRequest> TestAttachments::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<TestAttachment> TestAttachments::Answer(std::string_view method, std::string_view path,
                                                      std::string_view authorization) {
  if (method != "GET" || !path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view id = path.substr(kPrefix.size());
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so requests for unknown ids show in Requests() too.
  requests_.push_back({std::string(id), std::string(authorization)});
  const auto found = attachments_.find(id);
  if (found == attachments_.end()) return TestAttachment{.status = 404};
  return found->second;
}

}  // namespace drav::test_server
