/*
 * Looks up the latest name of one session by scanning the index file from its first line to its
 * last. Read compares the file's length and write time with those of the last completed scan and
 * returns the cached title if both agree. Otherwise the lines that contain the start of the id go
 * through ParseLine, and the last one accepted wins.
 */
#include "core/harness/codex/codex_session_index_title.h"

#include <sys/stat.h>

#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/base/unicode_space.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"

namespace drav {

CodexSessionIndexTitle::CodexSessionIndexTitle(std::string codex_home, std::string_view session_id)
    : path_(JoinPath(codex_home, kFileName)), session_digits_(GuidDigitsLenient(session_id)) {}

std::optional<StoreTitle> CodexSessionIndexTitle::ParseLine(std::string_view line, std::string_view session_digits) {
  Result<json::JsonObject> root = json::ParseObject(line);
  if (!root) return std::nullopt;
  const auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    const json::JsonElement* value = root->Find(name);
    return value != nullptr ? json::StringOf(*value) : std::nullopt;
  };
  const std::optional<std::string> id = text_of("id");
  const std::optional<std::string> digits = id ? GuidDigitsLenient(*id) : std::nullopt;
  if (!digits || *digits != session_digits) return std::nullopt;
  const std::optional<std::string> name = text_of("thread_name");
  if (!name || IsBlankText(*name)) return std::nullopt;
  StoreTitle title{.title = std::string(TrimWhiteSpace(*name)), .kind = HarnessTitleKind::kRename};
  // A missing or unreadable time does not cost the title; only its change time stays unset.
  if (const std::optional<std::string> updated = text_of("updated_at")) {
    if (const std::optional<json::DateTimeOffset> at = json::DateTimeOffset::Parse(*updated)) {
      title.recorded_change_at = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(at->ToUnixNanos())));
    }
  }
  return title;
}

std::optional<StoreTitle> CodexSessionIndexTitle::Read() const {
  if (!session_digits_) return std::nullopt;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  // Both values are taken before the scan, so a line appended while reading makes the next call
  // see a different length and scan again.
  const int64_t length = st.st_size;
  const int64_t write_time_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A scan without a hit is cached too. The initial length of -1 matches no real file, so the
  // first call scans.
  if (length == cached_length_ && write_time_ns == cached_write_time_ns_) return cached_title_;

  // The first group of the hyphenated form: a cheap filter before parsing.
  const std::string key = session_digits_->substr(0, 8);
  Result<SharedLineReader> reader = SharedLineReader::Open(path_);
  if (!reader) return std::nullopt;
  std::optional<StoreTitle> found;
  while (std::optional<std::string> line = reader->Next()) {
    if (!ContainsIgnoreAsciiCase(*line, key)) continue;
    // A later line with a blank name yields no title here, so the earlier name stays.
    if (std::optional<StoreTitle> title = ParseLine(*line, *session_digits_)) found = std::move(title);
  }
  // Returning before the cache is updated keeps the result of a broken scan out of it.
  if (reader->error()) return std::nullopt;
  cached_title_ = found;
  cached_length_ = length;
  cached_write_time_ns_ = write_time_ns;
  return found;
}

}  // namespace drav
