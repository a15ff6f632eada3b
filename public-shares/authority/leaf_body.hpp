// The body of a staged download: the staged file opened for reading.
#pragma once

#include <cstddef>

#include "base/error.hpp"

namespace torvex::publicshares::authority {

class LeafBody {
 public:
  virtual ~LeafBody() = default;
  // The open file, for reading or for sending it straight to a socket.
  [[nodiscard]] virtual int fd() const = 0;
  virtual base::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Closes and deletes the staged file; later calls return the first
  // call's result and do nothing.
  virtual base::Error Close() = 0;
};

}  // namespace torvex::publicshares::authority
