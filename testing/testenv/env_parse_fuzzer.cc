// Env::Parse reads a file that a script and people edit; no input may crash it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/testenv/testenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const testenv::Env env =
      testenv::Env::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)env.Complete();
  (void)env.MariadbPort();
  return 0;
}
