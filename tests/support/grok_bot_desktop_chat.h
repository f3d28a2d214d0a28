#pragma once

// The Grok Bot desktop app's copy of a chat, as tests lay it out: one JSON
// file in the app's chat store, named by the lower-case base32 of a key
// that ends with ".transcript.replicas." and the chat id.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/grok_bot_gateway_stand_in.h"
#include "transcripts/grok_bot/grok_bot_desktop_chats.h"

namespace drav::testing_support {

// RFC 4648 base32, lower case, no padding.
inline std::string Base32Lower(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Writes the chat's file into the store under `home` (made if missing),
// with the entries in the gateway stand-in's shape; returns its path.
inline std::string WriteDesktopChat(const std::string& home, const std::string& chat_id,
                                    const std::vector<GrokBotStandInEntry>& entries) {
  const std::string store = GrokBotDesktopPaths::ChatStore(home);
  std::filesystem::create_directories(store);
  const std::string path = store + "/" + Base32Lower("user.transcript.replicas." + chat_id) + ".blob";
  std::string list;
  for (const GrokBotStandInEntry& entry : entries) {
    if (!list.empty()) list += ',';
    list += R"({"id":"entry-)" + std::to_string(entry.seq) + R"(","seq":)" + std::to_string(entry.seq) +
            R"(,"timestampMs":)" + std::to_string(entry.at_ms) + R"(,"kind":"message","role":")" + entry.role +
            R"(","text":")" + entry.text + R"("})";
  }
  std::ofstream(path) << R"({"value":{"entries":[)" << list << "]}}";
  return path;
}

}  // namespace drav::testing_support
