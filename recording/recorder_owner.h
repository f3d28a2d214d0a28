#pragma once

// What a recorder asks of whoever runs it (the recorder host), shared by the
// recorder's parts that answer to it: its connection and its drain.

#include <cstdint>

#include "core/async/completion.h"

namespace drav {

class IRecorderOwner {
 public:
  virtual ~IRecorderOwner() = default;
  // True once the owner gave this recorder up.
  virtual bool IsAbandoned() const = 0;
  // A connect given up while the transport's connect still runs; the owner
  // detaches the source once it lands.
  virtual void OnConnectAbandoned(Completion<int32_t> connect) = 0;
};

}  // namespace drav
