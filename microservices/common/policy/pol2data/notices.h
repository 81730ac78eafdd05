#pragma once
// The notices to the sibling services on the message queue: a cloud account
// added, changed or newly used by a tier ("CloudAccounts"), and a new
// encryption policy ("EncryptionPolicy"). One producer of their own, made
// on the first notice and closed by the shutdown sequence.

#include "microservices/common/qalmsg/ids.h"
#include "shared/mq/mq.h"
#include "shared/wyrerr/wyrerr.h"

namespace pol2data {

inline constexpr char kCloudAccountsTopic[] = "CloudAccounts";
inline constexpr char kEncryptionPolicyTopic[] = "EncryptionPolicy";

// {"isAdd","cloudAccountId","tierId"} on "CloudAccounts", no key.
wyrerr::Err AddModifyCloudAccount(bool isAdd, qalmsg::CloudAccountIDT clAcID,
                                  qalmsg::TierIDT tierID);
// A present, empty value on "EncryptionPolicy", no key.
wyrerr::Err UpdateEncryptionPolToDS();

// Closes the notice producer when one was made. Later notices fail with
// "ErrInternalError" and make no producer.
void Close();

// Tests: a fresh notice producer, not yet made, that will be made with
// `options` (a mock cluster, short pauses).
void SetProducerOptionsForTest(mq::Options options);

}  // namespace pol2data
