#pragma once
// The widths of the text columns that the write routes store from their
// requests, in characters, as the schema makes them (VARCHAR on MariaDB and
// NVARCHAR on SQL Server both count characters). A longer text would fail
// its statement, or be cut, in the database; callers refuse it first.

#include <cstddef>

namespace wyrsql::columns {

inline constexpr std::size_t kAccountName = 64;
inline constexpr std::size_t kAccountType = 32;
inline constexpr std::size_t kAccountURI = 64;
inline constexpr std::size_t kAccountRegion = 64;
inline constexpr std::size_t kAccountStorageName = 64;
inline constexpr std::size_t kAccountSecKeyID = 256;
inline constexpr std::size_t kAccountProjectID = 64;

inline constexpr std::size_t kPolicyName = 64;
inline constexpr std::size_t kPolicyDescription = 512;

inline constexpr std::size_t kTierVolume = 16;  // primary and secondary
inline constexpr std::size_t kTierBucket = 64;
inline constexpr std::size_t kTierRegion = 64;
inline constexpr std::size_t kTierShadowVolume = 256;

inline constexpr std::size_t kAgentName = 128;
inline constexpr std::size_t kAgentHost = 512;
inline constexpr std::size_t kAgentFdn = 512;

}  // namespace wyrsql::columns
