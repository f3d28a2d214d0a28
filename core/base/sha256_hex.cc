#include "core/base/sha256_hex.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace drav {

std::array<uint8_t, 20> Sha1Digest(std::string_view bytes) { return Sha1Digest({}, bytes); }

// The digest's own context, a plain struct on the stack: a name-based id is
// hashed per event, and the EVP path (and SHA1(), which goes through it)
// fetches the algorithm or allocates a context each time, which costs more
// than the hash of a short name. OpenSSL 3 marks these calls deprecated;
// they remain its SHA-1 with the same block code.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
std::array<uint8_t, 20> Sha1Digest(std::string_view prefix, std::string_view bytes) {
  std::array<uint8_t, 20> digest{};
  SHA_CTX context;
  SHA1_Init(&context);
  if (!prefix.empty()) SHA1_Update(&context, prefix.data(), prefix.size());
  if (!bytes.empty()) SHA1_Update(&context, bytes.data(), bytes.size());
  SHA1_Final(digest.data(), &context);
  return digest;
}
#pragma clang diagnostic pop

namespace {

std::string Hex(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return Hex(digest);
}

struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  ok_ = context_->md && EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view bytes) {
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<std::string> Sha256Stream::FinishHex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1) return std::nullopt;
  ok_ = false;
  return Hex(digest);
}

}  // namespace drav
