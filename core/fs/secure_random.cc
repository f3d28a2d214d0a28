/*
 * Draws bytes from getrandom(2) and shapes them into hexadecimal text and GUIDs. Both GUID
 * functions rest on RandomHex, so a failure of the random source reaches their callers as
 * std::system_error.
 */
#include "core/fs/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "core/json/values.h"

namespace drav {

std::string RandomHex(size_t count) {
  // Rounds up for odd counts: 5 digits take 3 bytes, and the low half of the last one goes unused.
  std::vector<unsigned char> bytes((count + 1) / 2);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    unsigned char byte = bytes[i / 2];
    text.push_back(kDigits[i % 2 == 0 ? byte >> 4 : byte & 0xF]);
  }
  return text;
}

json::Guid RandomGuid() {
  const std::string hex = RandomHex(32);
  json::Guid guid;
  for (size_t i = 0; i < guid.bytes.size(); ++i) {
    guid.bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  // The high four bits of byte 6 carry the version and the top two of byte 8 the variant: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF.
  guid.bytes[6] = static_cast<uint8_t>((guid.bytes[6] & 0x0F) | 0x40);
  guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);
  return guid;
}

json::Guid TimeOrderedGuid(int64_t unix_millis) {
  json::Guid guid = RandomGuid();
  const uint64_t millis = static_cast<uint64_t>(unix_millis);
  // Most significant byte first, so that comparing the bytes orders GUIDs by time.
  for (int i = 0; i < 6; ++i) guid.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(millis >> (8 * (5 - i)));
  // Replaces version 4 by 7; the variant bits set by RandomGuid stay.
  guid.bytes[6] = static_cast<uint8_t>((guid.bytes[6] & 0x0F) | 0x70);
  return guid;
}

}  // namespace drav
