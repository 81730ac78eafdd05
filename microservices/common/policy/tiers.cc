/*
 * Checks and converts cloud tier data as it passes between requests, database rows and the records
 * handed back. Text from a request is parsed into a bounded number or, for a creation request,
 * into a whole row, where the first failing step decides the error. Rows go the other way through
 * templates that serve both a copying and a moving overload. No function here keeps state between
 * calls, and only the global policy look-up is handed an engine.
 */
#include "microservices/common/policy/tiers.h"

#include <cstdint>
#include <string>

#include "microservices/common/db/wyrsql/columns.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/policy/agents.h"
#include "microservices/common/policy/cloudaccounts.h"
#include "microservices/common/policy/policies.h"
#include "microservices/common/policy/storedtext.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/numtext/numtext.h"
#include "shared/vfmt/vfmt.h"

namespace policy {

// Parses into 64 bits first, so a number that is merely out of range gets its own message:
// 2147483648 is "too big", while 18446744073709551616 does not fit 64 bits and counts as incorrect
// input. Only the parse failure wraps the parser's error.
wyrerr::Result<qalmsg::TierIDT> ConvertTierIDFromStr(std::string_view text) {
  auto v = numtext::Uint<std::uint64_t>(text);
  if (!v.ok()) {
    return wyrerr::New(wyrerr::ErrUnknownClTier,
                       vfmt::Sprintf("Incorrect input for cloud tier ID: %s", text), v.err());
  }
  // The bound is checked on the 64-bit value, ahead of the cast to TierIDT: 2147483647 passes,
  // 2147483648 does not.
  if (*v >= (std::uint64_t{1} << 31)) {
    return wyrerr::New(wyrerr::ErrUnknownClTier,
                       vfmt::Sprintf("Cloud tier ID too big, incorrect ID: %d", *v));
  }
  return static_cast<qalmsg::TierIDT>(*v);
}

wyrerr::Result<std::uint8_t> ConvertPolicyTypeFromString(std::string_view text) {
  if (text.empty()) return std::uint8_t{0};
  // Parsing into eight bits splits the failures: 256 does not fit and is reported here, while 4 to
  // 255 parse and are refused by the level check below.
  auto v = numtext::ParseUint<std::uint8_t>(text);
  if (!v) {
    return wyrerr::New(wyrerr::ErrInputError,
                       vfmt::Sprintf("Invalid input data for boolean setting: %s", text));
  }
  if (*v > 3) {
    return wyrerr::New(wyrerr::ErrInputError,
                       vfmt::Sprintf("Invalid input for bool level: %s", text));
  }
  return *v;
}

namespace {

// A 0/1 setting: `empty` for "", else a number no greater than 1.
wyrerr::Result<std::uint8_t> Setting(std::string_view text, std::uint8_t empty,
                                     const char* unreadable, const char* tooHigh) {
  // The caller's default is returned as it is, without the range check below.
  if (text.empty()) return empty;
  auto v = numtext::ParseUint<std::uint8_t>(text);
  // Each message must hold exactly one %s, which takes the text. With eight bits, "256" ends up
  // here and "2" at the next check.
  if (!v) return wyrerr::New(wyrerr::ErrInputError, vfmt::Sprintf(unreadable, text));
  if (*v > 1) return wyrerr::New(wyrerr::ErrInputError, vfmt::Sprintf(tooHigh, text));
  return *v;
}

}  // namespace

// The order of the steps is visible to callers: a request with several bad fields reports the one
// checked first here, and the length checks on bucket, region and shadow volume come after
// everything else.
wyrerr::Err ConvertCreateTierRequestToDbFormat(qalmsg::DbTier& dst,
                                               const qalmsg::CreateTierRequestT& req) {
  // Overwrites any id the row held before, since a request carries none.
  dst.ID = 0;
  auto agent = ConvertAgentIDFromStr(req.AgentID);
  if (!agent.ok()) return agent.err();
  dst.AgentID = agent->String();
  // size() counts bytes, not characters, and the limit is inclusive: 16 bytes pass, 17 fail. An
  // empty name passes too.
  if (req.PrimaryVolume.size() > kMaxVolumeName) {
    return wyrerr::New(
        wyrerr::ErrVolumeNameTooBig,
        vfmt::Sprintf("Primary volume name too big to fit: Name: %s", req.PrimaryVolume));
  }
  dst.PrimaryVolume = req.PrimaryVolume;
  if (req.SecondaryVolume.size() > kMaxVolumeName) {
    return wyrerr::New(
        wyrerr::ErrVolumeNameTooBig,
        vfmt::Sprintf("Secondary volume name too big to fit: Name: %s", req.SecondaryVolume));
  }
  dst.SecondaryVolume = req.SecondaryVolume;
  auto account = ConvertCloudAccountIDFromStr(req.CloudAccountID);
  if (!account.ok()) return account.err();
  dst.CloudAccountID = *account;
  dst.CloudStorageResrcName = req.CloudStorageResrcName;
  dst.Region = req.Region;
  // An empty encryption setting means 0.
  auto encryption = Setting(req.Encryption, 0, "Invalid input data for encryption setting: %s",
                            "Invalid input for encryption level: %s");
  if (!encryption.ok()) return encryption.err();
  dst.Encryption = *encryption;
  // The default differs from encryption: an empty text gives 1, so a request that says nothing
  // creates an active tier.
  auto active = Setting(req.Active, 1, "Invalid input data for cloud tier active setting: %s",
                        "Invalid input for cloud tier active setting: %s");
  if (!active.ok()) return active.err();
  dst.Active = *active;
  auto policy = ConvertPolicyIDFromStr(req.PolicyID);
  if (!policy.ok()) return policy.err();
  dst.PolicyID = *policy;
  // The request's flag yields only 0 or 1 here, not the levels 2 and 3 that
  // ConvertPolicyTypeFromString accepts.
  dst.IsRecall = req.IsRecall ? 1 : 0;
  // The decoded schedule serves only as a verdict and is dropped; the row gets the original text.
  // The message names the agent as the request spelled it, not in canonical form.
  if (auto s = schedule::ValidateAndGetScheduleFromStr(req.Schedule); !s.ok()) {
    return wyrerr::New(
        wyrerr::ErrInputError,
        vfmt::Sprintf("Error decoding schedule from JSON format for tier create request: %s/%s",
                      req.AgentID, req.PrimaryVolume),
        s.err());
  }
  dst.Schedule = req.Schedule;
  dst.ShadowVolume = req.ShadowVol;
  // The first string of each entry is the name used in the error, as in "region is too long: 65
  // characters, at most 64". By now every field is assigned, so a failure here leaves a fully
  // filled row.
  return CheckStoredTexts({{"bucketname", dst.CloudStorageResrcName, wyrsql::columns::kTierBucket},
                           {"region", dst.Region, wyrsql::columns::kTierRegion},
                           {"shadowvolume", dst.ShadowVolume, wyrsql::columns::kTierShadowVolume}});
}

namespace {

// Both forms of the view conversion: copying from a row the caller keeps,
// moving out of one it gives up.
template <class Row>
wyrerr::Err ViewFromRow(TierView& dst, Row&& row) {
  // Decoding goes into a local and comes before any write to dst, so a failing row leaves dst as
  // it was.
  schedule::ScheduleT s;
  if (wyrerr::Err err = jsoncodec::DecodeStream(row.Schedule, s)) {
    return wyrerr::New(
        wyrerr::ErrDBCorrupted,
        vfmt::Sprintf("Error decoding schedule for cloudtier: %d, DB seems to be corrupted",
                      row.ID),
        std::move(err));
  }
  dst.ID = std::to_string(row.ID);
  // Forwarding the row and then naming a member moves at most that one member, so the repeated
  // forwards are fine as long as no text is read again after its own line.
  dst.AgentName = std::forward<Row>(row).AgentName;
  dst.PrimaryVolume = std::forward<Row>(row).PrimaryVolume;
  dst.SecondaryVolume = std::forward<Row>(row).SecondaryVolume;
  dst.CloudAccountName = std::forward<Row>(row).TargetName;
  dst.CloudStorageResrcName = std::forward<Row>(row).CloudStorageResrcName;
  dst.Region = std::forward<Row>(row).Region;
  dst.Encryption = std::to_string(row.Encryption);
  dst.Active = std::to_string(row.Active);
  dst.PolicyName = std::forward<Row>(row).PolicyName;
  dst.IsRecall = std::to_string(row.IsRecall);
  dst.Schedule = std::move(s);
  dst.ShadowVolume = std::forward<Row>(row).ShadowVol;
  return nullptr;
}

}  // namespace

wyrerr::Err ConvertTierViewFromDbFormat(TierView& dst, const qalmsg::DbTierView& row) {
  return ViewFromRow(dst, row);
}

wyrerr::Err ConvertTierViewFromDbFormat(TierView& dst, qalmsg::DbTierView&& row) {
  // The named parameter is an lvalue, so without std::move the template would bind to it as one
  // and copy the texts.
  return ViewFromRow(dst, std::move(row));
}

namespace {

// Texts are forwarded, hence moved when the row is given up; numbers and times are plainly
// assigned in both forms.
template <class Row>
void StatusFromRow(qalmsg::TierStatusView& dst, Row&& row) {
  dst.ID = row.ID;
  dst.AgentName = std::forward<Row>(row).AgentName;
  dst.PrimaryVolume = std::forward<Row>(row).PrimaryVolume;
  dst.ShadowVolume = std::forward<Row>(row).ShadowVolume;
  dst.Active = row.Active;
  dst.NextRun = row.NextRun;
  dst.NextStopRun = row.NextStopRun;
  dst.LastRunID = row.LastRunID;
  dst.LastRunStatus = std::forward<Row>(row).LastRunStatus;
  dst.LastErrorDetails = std::forward<Row>(row).LastErrorDetails;
  dst.StartTime = row.StartTime;
  dst.EndTime = row.EndTime;
  dst.LastUpdateTime = row.LastUpdateTime;
  dst.FilesMigrated = row.FilesMigrated;
  dst.DataSize = row.DataSize;
  dst.FilesDeleted = row.FilesDeleted;
  dst.DataSizeDeleted = row.DataSizeDeleted;
  dst.EstimatedSpace = row.EstimatedSpace;
  // The one field whose name differs between row and record.
  dst.EstimationType = row.EstimateForRecall;
}

}  // namespace

void ConvertTierStatusViewFromDbFormat(qalmsg::TierStatusView& dst,
                                       const qalmsg::DbTierStatusView& row) {
  StatusFromRow(dst, row);
}

void ConvertTierStatusViewFromDbFormat(qalmsg::TierStatusView& dst,
                                       qalmsg::DbTierStatusView&& row) {
  StatusFromRow(dst, std::move(row));
}

wyrerr::Result<std::string> GetGlobalFilesPolicyID(const Engine& e) {
  // The policy is found by its fixed name, and its id is read afresh on each call.
  auto p = wyrsql::FindByPolicyNameInPoliciesJournal(e.db(), wyrsql::kMasterPolicyName);
  if (!p.ok()) return p.err();
  return std::to_string(p->PolicyID);
}

}  // namespace policy
