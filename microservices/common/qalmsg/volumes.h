#pragma once
// A volume of an agent's file server, as the agent lists it.

#include <string>

#include "shared/wyrrec/wyrrec.h"

namespace qalmsg {

// Travels under its field names; replies are read case-folded.
struct VolumeInfoT {
  std::string VolName;
  bool TierExists = false;
  std::string ShadowVolume;  // "" when the volume has none
  bool operator==(const VolumeInfoT&) const = default;
  WYR_RECORD(VolumeInfoT, WYR_FIELD(VolName), WYR_FIELD(TierExists), WYR_FIELD(ShadowVolume));
};

}  // namespace qalmsg
