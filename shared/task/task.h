#pragma once
// The one kind of work a pool runs.

#include <any>
#include <span>

namespace task {

// The values handed to Execute; a pool passes none. An implementation reads
// its own with std::any_cast, which refuses a value of the wrong type.
using Args = std::span<const std::any>;

class Task {
 public:
  virtual ~Task() = default;
  virtual void Execute(Args args) = 0;
};

}  // namespace task
