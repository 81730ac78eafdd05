#pragma once
// Reads over the tiers: the view policy_tiers_view (names in place of ids),
// the status list (each tier with its latest run), the use counts and the
// stored YBR epochs. Nothing here writes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/tierviews.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

wyrerr::Result<qalmsg::DbTierView> FindByIDInTiersView(const SqlDB& db, qalmsg::TierIDT id);
wyrerr::Result<qalmsg::DbTierView> FindByTierNameInTiersView(const SqlDB& db,
                                                             std::string_view agentName,
                                                             std::string_view primaryVolume);
// Newest created first. Cloud tiers have an empty shadow volume (ShadowVol
// is not read), YBR tiers a set one (SecondaryVolume is not read); a NULL
// shadow volume is in neither list.
wyrerr::Result<std::vector<qalmsg::DbTierView>> GetAllInTiersView(const SqlDB& db);
wyrerr::Result<std::vector<qalmsg::DbTierView>> GetCloudInTiersView(const SqlDB& db);
wyrerr::Result<std::vector<qalmsg::DbTierView>> GetYBRInTiersView(const SqlDB& db);
// One of those lists row by row, for a caller that keeps the rows in
// records of its own (no second list of them): `expect` is told first at
// most how many rows to expect (0 when that is not known), then `each`
// gets every row to move from; an error it returns ends the read and comes
// back as it is.
enum class TiersViewList { kAll, kCloud, kYBR };
wyrerr::Err ForEachInTiersView(const SqlDB& db, TiersViewList list,
                               const std::function<void(std::size_t)>& expect,
                               const std::function<wyrerr::Err(qalmsg::DbTierView&&)>& each);

inline constexpr std::chrono::milliseconds kTierStatusDeadline{10'000};
// One entry per tier, in the database's order. The deadline covers the
// query and the rows: passed before the answer it is ErrDBAccessFailed,
// passed while the rows are read the list holds those read until then.
wyrerr::Result<std::vector<qalmsg::DbTierStatusView>> GetAllInTiersStatusView(
    const SqlDB& db, std::chrono::milliseconds deadline = kTierStatusDeadline);
// The same read row by row, as ForEachInTiersView reads its lists; the
// errors and the deadline as above.
wyrerr::Err ForEachInTiersStatusView(
    const SqlDB& db, std::chrono::milliseconds deadline,
    const std::function<void(std::size_t)>& expect,
    const std::function<wyrerr::Err(qalmsg::DbTierStatusView&&)>& each);
// The statement of the status read in one dialect.
std::string TierStatusViewSQL(DatastoreType type);

// True when a tier uses it; the SQL client's error as it came.
wyrerr::Result<bool> IsCloudAccountUsedByTiers(const SqlDB& db, qalmsg::CloudAccountIDT id);
wyrerr::Result<bool> IsPolicyUsedByTiers(const SqlDB& db, qalmsg::PolicyIDT id);
// True when a tier uses any row that deleting `id` marks: the row itself
// and, for a later version, every version of its policy.
wyrerr::Result<bool> IsPolicyFamilyUsedByTiers(const SqlDB& db, qalmsg::PolicyIDT id);

// Every tier whose epoch is set, with its agent; the SQL client's error as
// it came. A NULL column leaves its field and those after it empty.
wyrerr::Result<std::vector<qalmsg::PingEpochsDBResp>> GetAllEpochs(const SqlDB& db);

}  // namespace wyrsql
