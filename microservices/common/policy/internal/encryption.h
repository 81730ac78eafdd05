#pragma once
// The key pool's steps below SetEncryptPolicy, for the package's tests.

#include <cstdint>
#include <functional>
#include <string>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/engine.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy::internal {

// The key of `index` in pool `version`: 2 << 56 | version << 40 | index << 24.
std::uint64_t EncryptKeyID(std::uint16_t version, std::uint16_t index);

// One transaction: `poolSize` fresh keys of `keySize` bits with the ids of
// `version`, then the policy, then the commit. Any failure rolls all of it
// back; a key size the key source refuses throws its InvariantError after
// the rollback.
wyrerr::Err generateKeyPool(const Engine& e, std::uint8_t encMgmtType, std::uint16_t version,
                            std::uint16_t keySize, std::uint16_t poolSize);

// The backup refresh of the policy table, then of the pool table.
void updateBkEncryptPool(const wyrsql::SqlDB& db);

// Tests: where the data keys come from (wyrcrypt::GenerateEncryptKey unless
// set; an empty key stands for a failed random source). nullptr restores it.
void SetKeySourceForTest(std::function<std::string(std::uint16_t bits)> source);

}  // namespace policy::internal
