#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The lower-case hexadecimal SHA-256 digest (64 characters) of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// The 20-byte SHA-1 digest of `bytes`, for name-based (version 5) UUIDs
// only: never for anything that needs a secure hash.
std::array<uint8_t, 20> Sha1Digest(std::string_view bytes);
// The same digest of `prefix` then `bytes`, read where they lie (a UUID's
// namespace and name, joined by no copy).
std::array<uint8_t, 20> Sha1Digest(std::string_view prefix, std::string_view bytes);

}  // namespace drav

namespace drav {

// An incremental SHA-256: bytes fed in pieces, the digest of all of them.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view bytes);
  // The lower-case hexadecimal digest; none when the digest could not be made.
  std::optional<std::string> FinishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool ok_ = true;
};

}  // namespace drav
