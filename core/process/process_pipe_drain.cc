#include "core/process/process_pipe_drain.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/base/utf8.h"

namespace drav {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Bytes a sequence starting with `lead` needs, or 0 when `lead` starts none.
size_t ExpectedLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when [p, end) is the start of a well-formed sequence that a later read
// may complete.
bool IsIncompletePrefix(const unsigned char* p, const unsigned char* end) {
  const size_t available = static_cast<size_t>(end - p);
  const size_t expected = ExpectedLength(p[0]);
  if (expected <= available) return false;
  for (size_t i = 1; i < available; ++i) {
    const unsigned char c = p[i];
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (i == 1) {
      if (p[0] == 0xE0) low = 0xA0;
      if (p[0] == 0xED) high = 0x9F;
      if (p[0] == 0xF0) low = 0x90;
      if (p[0] == 0xF4) high = 0x8F;
    }
    if (c < low || c > high) return false;
  }
  return true;
}

// Turns a stream of bytes into valid UTF-8, holding back an incomplete
// sequence at the end of one chunk until the next.
class Utf8StreamDecoder {
 public:
  void Decode(std::string_view bytes, std::string& out) {
    pending_.append(bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
    const auto* end = p + pending_.size();
    while (p < end) {
      const size_t length = json::Utf8SequenceLength(p, end);
      if (length > 0) {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      } else if (IsIncompletePrefix(p, end)) {
        break;
      } else {
        json::AppendUtf8(out, kReplacement);
        ++p;
      }
    }
    pending_.erase(0, static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(pending_.data())));
  }

  // At the end of the stream a held-back sequence is invalid.
  void Finish(std::string& out) {
    if (!pending_.empty()) json::AppendUtf8(out, kReplacement);
    pending_.clear();
  }

 private:
  std::string pending_;
};

size_t CharacterLength(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

class Drain {
 public:
  Drain(int fd, size_t cap, std::stop_token stop) : fd_(fd), cap_(cap), stop_(std::move(stop)) {}

  std::string Run() {
    ReadPolled();
    std::string decoded;
    decoder_.Finish(decoded);
    Append(std::move(decoded));
    return std::move(text_);
  }

 private:
  void ReadPolled() {
    for (;;) {
      if (stop_.stop_requested()) return FinalDrain();
      pollfd entry{fd_, POLLIN, 0};
      const int rc = poll(&entry, 1, static_cast<int>(ProcessPipeDrain::kPollInterval.count()));
      if (rc < 0) {
        if (errno == EINTR) continue;  // the loop's head notices a stop
        return;
      }
      if (stop_.stop_requested()) return FinalDrain();
      if (rc == 0) continue;
      if ((entry.revents & POLLIN) == 0) return;  // error, hang-up or a bad descriptor
      if (!ReadOnce()) return;
    }
  }

  void FinalDrain() {
    while (length_ < cap_) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 0) <= 0 || (entry.revents & POLLIN) == 0) return;
      if (!ReadOnce()) return;
    }
  }

  // False at the end of the stream or on a read failure.
  bool ReadOnce() {
    ssize_t n;
    do {
      n = read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    std::string decoded;
    decoder_.Decode(std::string_view(buffer_.data(), static_cast<size_t>(n)), decoded);
    Append(std::move(decoded));
    return true;
  }

  void Append(std::string decoded) {
    if (decoded.empty()) return;
    std::string_view rest = decoded;
    if (first_chunk_) {
      first_chunk_ = false;
      if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    }
    size_t take = 0;
    while (take < rest.size() && length_ < cap_) {
      take += CharacterLength(static_cast<unsigned char>(rest[take]));
      ++length_;
    }
    text_.append(rest.substr(0, take));
  }

  const int fd_;
  const size_t cap_;
  const std::stop_token stop_;
  std::array<char, ProcessPipeDrain::kReadBufferBytes> buffer_{};
  Utf8StreamDecoder decoder_;
  bool first_chunk_ = true;
  std::string text_;
  size_t length_ = 0;  // characters in text_
};

// The kind of a descriptor the drain refuses, or empty for a pipe or a file.
std::string UnsupportedKind(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::string("unusable descriptor: ") + std::strerror(errno);
  if (S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode)) return {};
  if (S_ISSOCK(info.st_mode)) return "unsupported descriptor kind: socket";
  if (S_ISCHR(info.st_mode)) return "unsupported descriptor kind: character device";
  if (S_ISDIR(info.st_mode)) return "unsupported descriptor kind: directory";
  if (S_ISBLK(info.st_mode)) return "unsupported descriptor kind: block device";
  return "unsupported descriptor kind: unknown";
}

}  // namespace

boost::system::result<std::future<std::string>, std::string> ProcessPipeDrain::Start(UniqueFd fd, int32_t max_chars,
                                                                                     std::stop_token stop) {
  if (std::string refusal = UnsupportedKind(fd.get()); !refusal.empty()) return refusal;
  std::promise<std::string> promise;
  std::future<std::string> text = promise.get_future();
  const size_t cap = max_chars > 0 ? static_cast<size_t>(max_chars) : 0;
  try {
    // Detached: the thread owns everything it touches, and a caller that
    // drops the future must not be made to wait for the child.
    std::thread([fd = std::move(fd), cap, stop = std::move(stop), promise = std::move(promise)]() mutable {
      promise.set_value(Drain(fd.get(), cap, std::move(stop)).Run());
    }).detach();
  } catch (const std::system_error& error) {
    return std::string("cannot start the pipe drain: ") + error.what();
  }
  return text;
}

}  // namespace drav
