#include "core/recording/unanswered_posts.h"

#include "core/fs/secure_random.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/http/http_error.h"
#include "core/recording/session_ids.h"

namespace drav {

std::optional<std::string> UnansweredPosts::Begin(const std::string& root, std::string_view session_id) {
  const std::string id = SessionIds::Canonical(session_id).value_or(std::string(session_id));
  const std::optional<std::string> key = SpoolKeys::KeyFor(id);
  if (!key) return std::nullopt;
  const std::string directory = JoinPath(root, ".unanswered");
  if (!OwnerOnlyDirectory::Ensure(directory)) return std::nullopt;
  std::string marker = JoinPath(directory, *key + "." + RandomHex(32));
  if (!OwnerOnlyFile::CreateNew(marker)) return std::nullopt;
  return marker;
}

void UnansweredPosts::End(const std::optional<std::string>& marker) {
  if (marker) (void)SpoolFiles::Delete(*marker);
}

bool UnansweredPosts::Sent(const Error& error) { return !FailedBeforeSending(error); }

boost::asio::awaitable<DrainOutcome> UnansweredPosts::TrackAsync(std::string root, std::string session_id,
                                                                 Post post) {
  const std::optional<std::string> marker = Begin(root, session_id);
  Result<DrainOutcome> outcome = co_await post();
  if (outcome) {
    End(marker);
    co_return *outcome;
  }
  if (!Sent(outcome.error())) End(marker);
  co_return DrainOutcome::kTransientStop;
}

}  // namespace drav
