// Any input gives a value or a clear error. Inputs that decode are written
// and read again; the second reading must agree with the first, and so must
// a copy. A number reads as strtod reads it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/jsoncodec/jsoncodec.h"

namespace {

struct Inner {
  std::string Type;
  std::int64_t N = 0;
  WYR_RECORD(Inner, WYR_KEY(Type, "type"), WYR_KEY(N, "n"));
};

struct Probe {
  std::string Name;
  bool Flag = false;
  std::uint8_t Small = 0;
  std::uint64_t Big = 0;
  double Real = 0;
  std::optional<std::vector<Inner>> List;
  std::optional<Inner> One;
  std::map<std::string, jsoncodec::Value> Table;
  WYR_RECORD(Probe, WYR_KEY(Name, "name"), WYR_KEY(Flag, "flag"), WYR_KEY(Small, "small"),
             WYR_KEY(Big, "big"), WYR_KEY(Real, "real"), WYR_KEY(List, "list"), WYR_KEY(One, "one"),
             WYR_KEY(Table, "table"));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  jsoncodec::Value v;
  wyrerr::Err e = jsoncodec::Decode(text, v);
  if (e) {
    if (e->Error().empty()) std::abort();
  } else {
    const std::string once = jsoncodec::Encode(v);
    jsoncodec::Value again;
    if (jsoncodec::Decode(once, again) != nullptr) std::abort();
    if (jsoncodec::Encode(again) != once) std::abort();
    jsoncodec::Value copy = v;
    if (!(copy == v) || !(again == v)) std::abort();
    copy.SortKeys();
    if (v.is_object() && v.members().size() > 1 && copy == v &&
        !std::is_sorted(v.members().begin(), v.members().end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; })) {
      std::abort();
    }
    if (v.is_number()) {
      // strtod's reading, except that a number too large has none.
      const double want = std::strtod(v.text().c_str(), nullptr);
      const std::optional<double> got = v.AsDouble();
      if (std::isinf(want) ? got.has_value()
                           : !got || *got != want || std::signbit(*got) != std::signbit(want)) {
        std::abort();
      }
    }
  }

  Probe p;
  if (jsoncodec::Decode(text, p) == nullptr) {
    const std::string once = jsoncodec::Encode(p);
    Probe q;
    if (jsoncodec::Decode(once, q) != nullptr) std::abort();
    if (jsoncodec::Encode(q) != once) std::abort();
  }

  std::size_t used = 0;
  jsoncodec::Value first;
  if (jsoncodec::DecodeStream(text, first, &used) == nullptr && used > size) std::abort();
  return 0;
}
