/*
 * Numbers and functions for building a server's reply out of tokens. Each Put function appends one
 * token to the Writer it is given, so a result set is PutColMetadata, then PutRow for each row,
 * then a PutDone. SettleColumns has to run before PutColMetadata and PutRow: both read the settled
 * column sizes, and PutRow indexes and unpacks the cells without checking them again.
 */
#pragma once
// The response tokens the stand-in sends (MS-TDS 2.2.7).

#include <cstdint>
#include <string_view>
#include <vector>

#include "testing/tdsfake/internal/packets.h"
#include "testing/tdsfake/tdsfake.h"

namespace tdsfake::internal {

// DONE status bits.
inline constexpr std::uint16_t kDoneMore = 0x0001;
inline constexpr std::uint16_t kDoneError = 0x0002;
inline constexpr std::uint16_t kDoneCount = 0x0010;
inline constexpr std::uint16_t kDoneAttn = 0x0020;

// Tokens the stand-in sends.
enum Token : std::uint8_t {
  kTokenReturnStatus = 0x79,
  kTokenColMetadata = 0x81,
  kTokenError = 0xAA,
  kTokenInfo = 0xAB,
  kTokenReturnValue = 0xAC,
  kTokenLoginAck = 0xAD,
  kTokenRow = 0xD1,
  kTokenEnvChange = 0xE3,
  kTokenDone = 0xFD,
  kTokenDoneProc = 0xFE,
  kTokenDoneInProc = 0xFF,
};

// ENVCHANGE types.
enum EnvType : std::uint8_t {
  kEnvDatabase = 1,
  kEnvLanguage = 2,
  kEnvPacketSize = 4,
  kEnvCollation = 7,
  kEnvBeginTx = 8,
  kEnvCommitTx = 9,
  kEnvRollbackTx = 10,
};

// SQL_Latin1_General_CP1_CI_AS.
inline constexpr std::uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// `count` is written whether or not `status` carries kDoneCount, so the caller must set that bit
// itself for the count to mean something.
void PutDone(Writer& w, std::uint8_t token, std::uint16_t status, std::uint64_t count);
void PutMessage(Writer& w, std::uint8_t token, std::int32_t number, std::uint8_t state,
                std::uint8_t cls, std::string_view message);
void PutEnvChange(Writer& w, std::uint8_t type, std::string_view now, std::string_view was);
// Unlike PutEnvChange, copies both values as raw bytes behind one-byte byte counts, so each may be
// 255 bytes at most.
void PutEnvChangeBytes(Writer& w, std::uint8_t type, std::string_view now, std::string_view was);
void PutLoginAck(Writer& w, std::uint32_t tds_version);
void PutReturnStatus(Writer& w, std::int32_t status);
void PutReturnValueInt(Writer& w, std::uint16_t ordinal, std::string_view name, std::int32_t v);
void PutColMetadata(Writer& w, const std::vector<Column>& columns);
void PutRow(Writer& w, const std::vector<Column>& columns, const std::vector<Value>& row);

// Settles the sizes of `columns` (0 -> the default or kMax) and checks
// every cell against its column; throws std::invalid_argument.
void SettleColumns(std::vector<Column>& columns, const std::vector<std::vector<Value>>& rows);

}  // namespace tdsfake::internal
