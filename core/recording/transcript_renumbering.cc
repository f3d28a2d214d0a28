#include "core/recording/transcript_renumbering.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"
#include "core/recording/spool_partition.h"

namespace drav {
namespace {

bool UsableKey(std::string_view key) {
  if (key.empty() || key.size() > TranscriptRenumbering::kMaxKeyLength) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// An optional sign and decimal digits, nothing else, within 32 bits.
std::optional<int32_t> ParseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (true) {
    size_t space = line.find(' ', at);
    parts.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return parts;
}

}  // namespace

TranscriptRenumbering::TranscriptRenumbering(const ConfigRoot& root, std::optional<std::string> server_url,
                                             AtomicWriteCalls& writes)
    : directory_(SpoolPartition::Server(root.Path(kFolder), server_url).directory), writes_(writes) {}

std::optional<std::string> TranscriptRenumbering::PathFor(std::string_view key) const {
  if (!UsableKey(key)) return std::nullopt;
  return directory_ + "/" + std::string(key);
}

std::string TranscriptRenumbering::FormatNumbering(const TranscriptLineMap& map) {
  std::string text;
  for (const TranscriptLineMap::Segment& segment : map.Segments()) {
    text += std::to_string(segment.start) + " " + std::to_string(segment.delta) + "\n";
  }
  for (const auto& [file_line, server_line] : map.Pins()) {
    text += "k " + std::to_string(file_line) + " " + std::to_string(server_line) + "\n";
  }
  return text;
}

std::optional<TranscriptLineMap> TranscriptRenumbering::ParseNumbering(std::string_view text) {
  std::vector<TranscriptLineMap::Segment> segments{TranscriptLineMap::Segment{}};
  std::map<int32_t, int32_t> pins;
  bool any_segment = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
    std::vector<std::string_view> parts = SplitSpaces(line);
    if (parts.size() == 2) {
      auto start = ParseInt32(parts[0]);
      auto delta = ParseInt32(parts[1]);
      if (!start || !delta) return std::nullopt;
      any_segment = true;
      if (*start == 0) {
        segments.front() = {0, *delta};
      } else if (*start > segments.back().start) {
        segments.push_back({*start, *delta});
      }
    } else if (parts.size() == 3 && parts[0] == "k") {
      auto file_line = ParseInt32(parts[1]);
      auto server_line = ParseInt32(parts[2]);
      if (!file_line || !server_line) return std::nullopt;
      pins[*file_line] = *server_line;
    } else {
      return std::nullopt;
    }
  }
  if (!any_segment) return std::nullopt;
  return TranscriptLineMap(std::move(segments), std::move(pins), {});
}

std::vector<uint64_t> TranscriptRenumbering::ParseHashes(std::string_view bytes) {
  std::vector<uint64_t> hashes(bytes.size() / 8);
  for (size_t i = 0; i < hashes.size(); ++i) {
    uint64_t value = 0;
    for (size_t b = 0; b < 8; ++b) value |= uint64_t{static_cast<unsigned char>(bytes[i * 8 + b])} << (8 * b);
    hashes[i] = value;
  }
  return hashes;
}

bool TranscriptRenumbering::Record(std::string_view key, const TranscriptLineMap& map) const {
  auto path = PathFor(key);
  if (!path || !OwnerOnlyDirectory::Ensure(directory_)) return false;
  return WriteFileAtomicWith(writes_, *path, FormatNumbering(map), AtomicWriteOptions{.mode = kOwnerOnlyFileMode})
      .has_value();
}

std::optional<TranscriptLineMap> TranscriptRenumbering::Read(std::string_view key) const {
  auto path = PathFor(key);
  if (!path) return std::nullopt;
  auto text = SharedFileText::ReadAllTextShared(*path);
  if (!text) return std::nullopt;
  return ParseNumbering(*text);
}

bool TranscriptRenumbering::SaveHashes(std::string_view key, const std::vector<uint64_t>& hashes, int32_t from,
                                       int32_t to) const {
  auto path = PathFor(key);
  if (!path || !OwnerOnlyDirectory::Ensure(directory_)) return false;
  const std::string hashes_path = *path + ".hashes";
  UniqueFd fd(::open(hashes_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFileMode));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  to = std::clamp<int32_t>(to, 0, static_cast<int32_t>(hashes.size()));
  const int64_t stored = st.st_size / 8;
  const int64_t keep = std::max<int64_t>(0, std::min<int64_t>({from, to, stored}));
  if (::ftruncate(fd.get(), keep * 8) != 0) return false;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(to - keep) * 8);
  for (int64_t i = keep; i < to; ++i) {
    const uint64_t value = hashes[static_cast<size_t>(i)];
    for (size_t b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
  }
  if (::lseek(fd.get(), keep * 8, SEEK_SET) < 0) return false;
  if (WriteAll(fd.get(), bytes) != 0) return false;
  return ::fdatasync(fd.get()) == 0;
}

std::vector<uint64_t> TranscriptRenumbering::ReadHashes(std::string_view key) const {
  auto path = PathFor(key);
  if (!path) return {};
  auto fd = OpenRegularFileForRead(*path + ".hashes", /*follow_links=*/false);
  if (!fd) return {};
  std::string bytes;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return ParseHashes(bytes);
}

}  // namespace drav
