// Arbitrary bytes as a steering request head: the reader never crashes, and
// a head it accepts has a path that starts with "/" and holds no "?", and a
// body length within the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/steering/steering_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using drav::SteeringHttpReader;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto head = SteeringHttpReader::ParseHead(bytes);
  if (head) {
    if (head->path.empty() || head->path.front() != '/' || head->path.find('?') != std::string_view::npos) {
      std::abort();
    }
    if (head->content_length < 0 || head->content_length > SteeringHttpReader::kBodyLimit) std::abort();
  } else if (!head.error().http_status) {
    std::abort();
  }
  return 0;
}
