/*
 * Zone values answer which offset and abbreviation hold at a given Unix second: constants for UTC
 * and fixed zones, the C library's rules for the local one.
 */
#include "shared/wyrtime/wyrtime.h"

#include <ctime>
#include <memory>
#include <string>

namespace wyrtime {

Zone Zone::Local() {
  Zone z;
  z.kind_ = Kind::kLocal;
  return z;
}

Zone Zone::Fixed(std::string name, int offset_seconds) {
  Zone z;
  z.kind_ = Kind::kFixed;
  z.fixed_ = std::make_shared<FixedData>(FixedData{std::move(name), offset_seconds});
  return z;
}

int Zone::OffsetAt(std::int64_t unix_sec, std::string* abbrev) const {
  switch (kind_) {
    case Kind::kUTC:
      if (abbrev) *abbrev = "UTC";
      return 0;
    case Kind::kFixed:
      if (abbrev) *abbrev = fixed_->name;
      return fixed_->offset;
    case Kind::kLocal: {
      std::tm tm{};
      const auto t = static_cast<std::time_t>(unix_sec);
      // A year too large for tm makes localtime_r fail, and the zone then counts as UTC.
      if (localtime_r(&t, &tm) == nullptr) {
        if (abbrev) *abbrev = "UTC";
        return 0;
      }
      if (abbrev) *abbrev = tm.tm_zone ? tm.tm_zone : "";
      return static_cast<int>(tm.tm_gmtoff);
    }
  }
  return 0;
}

bool Zone::operator==(const Zone& o) const {
  if (kind_ != o.kind_) return false;
  // UTC and local zones carry no data, so equal kinds suffice.
  if (kind_ != Kind::kFixed) return true;
  return fixed_->name == o.fixed_->name && fixed_->offset == o.fixed_->offset;
}

}  // namespace wyrtime
