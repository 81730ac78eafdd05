// The run history: one page of runs and one run.

#include <cstdint>
#include <string>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/runqueries.h"
#include "microservices/common/policy/runreports.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/qalmsg/runs.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/numtext/numtext.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

// Answers two questions about the run history in JSON: a page of runs, and the details of a single
// run. Each handler opens a PlainFrame, reads its input, asks the policy engine and writes the
// reply; a failure along the way is put in f.err and ends the handler early, while success ends
// with f.Clear(). The list handler checks and converts the text fields of the request itself,
// whereas the details handler passes the run's id on as the text it received.
constexpr std::string_view kJSONType = "application/json; charset=UTF-8";

using internal::Log;

// Numbers arrive as JSON strings, so ListJobRunHistory has to convert and range-check each one
// before it reaches the engine.
struct GetRunListRequestT {
  std::string TierID;
  std::string LastRunID;
  std::string Order;
  std::string MaxEntries;
  WYR_RECORD(GetRunListRequestT, WYR_KEY(TierID, "jobId"), WYR_KEY(LastRunID, "lastRunId"),
             WYR_KEY(Order, "order"), WYR_KEY(MaxEntries, "maxEntries"));
};

// Ids and counters go out as strings too. The tier's id is published under the key "jobId".
struct RunDetailsT {
  std::string ID;
  std::string TierID;
  std::string StartTime;
  std::string EndTime;
  std::string Status;
  std::string MigratedFileCount;
  std::string MigratedDataSize;
  WYR_RECORD(RunDetailsT, WYR_KEY(ID, "id"), WYR_KEY(TierID, "jobId"),
             WYR_KEY(StartTime, "startTime"), WYR_KEY(EndTime, "endTime"),
             WYR_KEY(Status, "status"), WYR_KEY(MigratedFileCount, "migratedFileCount"),
             WYR_KEY(MigratedDataSize, "migratedDataSize"));
};

// EOFReached is the text "TRUE" or "FALSE", not a JSON boolean; clients compare strings.
struct GetRunListResponseT {
  internal::BuiltList<RunDetailsT> Runs;
  std::string EOFReached;
  WYR_RECORD(GetRunListResponseT, WYR_KEY(Runs, "runs"), WYR_KEY(EOFReached, "eofReached"));
};

struct GetRunDetailsRequestT {
  std::string RunID;
  WYR_RECORD(GetRunDetailsRequestT, WYR_KEY(RunID, "id"));
};

// The keys are all lower case here ("jobid", "starttime"), unlike the list's "jobId" and
// "startTime". The two estimate fields are JSON numbers, the rest strings.
struct GetRunDetailsResponseT {
  std::string ID;
  std::string TierID;
  std::string StartTime;
  std::string EndTime;
  std::string Status;
  std::string FilesMigrated;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimatedType = 0;
  WYR_RECORD(GetRunDetailsResponseT, WYR_KEY(ID, "id"), WYR_KEY(TierID, "jobid"),
             WYR_KEY(StartTime, "starttime"), WYR_KEY(EndTime, "endtime"),
             WYR_KEY(Status, "status"), WYR_KEY(FilesMigrated, "filesmigrated"),
             WYR_KEY(EstimatedSpace, "estimatedspace"),
             WYR_KEY(EstimatedType, "estimatedspacetype"));
};

wyrerr::Err InputError(std::string msg, wyrerr::Err cause = nullptr) {
  return wyrerr::New(wyrerr::ErrInputError, std::move(msg), std::move(cause));
}

}  // namespace

void ListJobRunHistory(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "ListJobRunHistory");
  qalmsg::GetRunListRequestT query;
  // Only reads the bytes. Decoding waits until the empty body, which is a valid request here, has
  // been told apart.
  internal::BodyRead in = internal::ReadBody(r);
  if (!in.ok()) {
    constexpr std::string_view kMsg = "Error reading input data for run history request";
    Log(qlog::kOpCreate, in.cause).Debug(kMsg);
    f.err = InputError(std::string(kMsg), in.cause);
    return;
  }
  // No body at all means ascending order and up to 5000 entries, with the tier and last run left
  // at the query's own defaults. A body of "{}" is not empty and gets none of this.
  if (in.body.empty()) {
    query.AscOrder = true;
    query.MaxEntries = 5000;
    Log(qlog::kOpCreate).Debugf("Empty data for order, taking default for order: %v\n", true);
  } else {
    GetRunListRequestT req;
    if (wyrerr::Err e = jsoncodec::Decode(in.body, req)) {
      Log(qlog::kOpCreate, e)
          .Debugf("Error decoding(JSON) run history request details, data: %s", in.body);
      f.err = wyrerr::New(wyrerr::ErrInvalidInputFormat,
                          "Error decoding run history request details", std::move(e));
      return;
    }
    std::string order = req.Order;
    // Upper-cases ASCII letters only and independently of the locale, so "asc" and "Asc" both
    // match "ASC".
    for (char& c : order) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (order == "ASC") {
      // The only place a decoded request sets the order. "DESC" and an empty order both leave
      // AscOrder at the default of the query type.
      query.AscOrder = true;
    } else if (!order.empty() && order != "DESC") {
      f.err = wyrerr::New(wyrerr::ErrInvalidInputFormat, "Invalid input setting for order");
      return;
    }
    auto tier = policy::ConvertTierIDFromStr(req.TierID);
    if (!tier.ok()) {
      Log(qlog::kOpRead, tier.err())
          .Debugf("Error converting cloud tier id from string, id-string: %s", req.TierID);
      f.err = InputError("Error reading input data for cloud tier details request", tier.err());
      return;
    }
    auto last = policy::ConvertRunIDFromStr(req.LastRunID);
    if (!last.ok()) {
      Log(qlog::kOpRead, last.err())
          .Debugf("Error converting last run id from string, id-string: %s", req.LastRunID);
      f.err = InputError("Error reading input data for last run id from get runs list request",
                         last.err());
      return;
    }
    // Parsed at 64 bits although the query holds 16, so that a value that is too big can be
    // recognized below instead of being cut down.
    auto max = numtext::Uint<std::uint64_t>(req.MaxEntries);
    if (!max.ok()) {
      Log(qlog::kOpRead, max.err())
          .Debugf("Error converting max-entries from string, id-string: %s", req.MaxEntries);
      f.err = InputError("Error reading input data for maximum entries from get runs list request",
                         max.err());
      return;
    }
    // Without this bound the cast below would wrap: 65536 would become 0 and 70000 would become
    // 4464. 65535 itself is accepted.
    if (*max > 65535) {
      constexpr std::string_view kMsg = "Invalid value passed for maximum entries(too big)";
      Log(qlog::kOpRead).Debugf("%s, data: %s", kMsg, req.MaxEntries);
      f.err = InputError(std::string(kMsg));
      return;
    }
    // Reached only when each field has passed its check.
    query.ClTierID = *tier;
    query.LastRunID = *last;
    query.MaxEntries = static_cast<std::uint16_t>(*max);
  }
  Log(qlog::kOpExecute).Infof("Fetching RUN History : %v\n", jsoncodec::Encode(query));
  // An engine error is passed on unchanged, with its own code.
  auto page = policy::GetPartlyFromRunHistory(policy::Instance(), query);
  if (!page.ok()) {
    f.err = page.err();
    return;
  }
  GetRunListResponseT resp;
  resp.EOFReached = page->EOFReached ? "TRUE" : "FALSE";
  for (const qalmsg::RunDetailsT& run : page->Runs) {
    // The members are filled by position and are all strings, so a changed order would still
    // compile and put values under the wrong keys. Keep it in step with RunDetailsT.
    internal::Append(
        resp.Runs,
        RunDetailsT{std::to_string(run.ID), std::to_string(run.ClTierID),
                    internal::TimeText(run.StartTime), internal::TimeText(run.EndTime), run.Status,
                    std::to_string(run.MigratedFileCount), std::to_string(run.MigratedDataSize)});
  }
  (void)internal::WriteJSON(w, resp, kJSONType);
  // Comes after the write, whose result is dropped on purpose: a failed write is not turned into
  // an error of the request.
  f.Clear();
  Log(qlog::kOpExecute).Infof("Obtained RUN History : %v\n", page->Runs.size());
}

void GetJobRunDetails(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetJobRunDetails");
  GetRunDetailsRequestT req;
  // Reads and decodes in one step, so in.failure is needed afterwards to tell an unreadable body
  // from one that isn't valid JSON. An empty body gets no special treatment here.
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    // Built once because both the log line and the error may need it.
    const std::string decodeMsg =
        vfmt::Sprintf("Error decoding get run details request, data: %s", in.body);
    Log(qlog::kOpRead, in.cause)
        .Debug(in.failure == internal::BodyRead::Failure::kRead
                   ? "Error reading input data for get run details request"
                   : decodeMsg);
    f.err = in.Coded("Error reading input data for policy details", decodeMsg);
    return;
  }
  Log(qlog::kOpRead).Infof("Fetching RUN status for run: %v\n", req.RunID);
  // The result holds its ids and times as text already, so nothing is converted below.
  auto run = policy::GetRunDetails(policy::Instance(), req.RunID);
  if (!run.ok()) {
    f.err = run.err();
    return;
  }
  (void)internal::WriteJSON(
      w,
      GetRunDetailsResponseT{run->ID, run->TierID, run->StartTime, run->EndTime, run->Status,
                             run->FilesMigrated, run->EstimatedSpace, run->EstimatedType},
      kJSONType);
  f.Clear();
}

}  // namespace prest
