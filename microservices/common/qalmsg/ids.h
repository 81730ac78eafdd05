#pragma once
// Identifier types shared by the database layer, the engine and the REST
// handlers.

#include <cstdint>

namespace qalmsg {

using TierIDT = std::uint32_t;
using PolicyIDT = std::uint32_t;
using CloudAccountIDT = std::uint32_t;
using RunIDT = std::uint64_t;

}  // namespace qalmsg
