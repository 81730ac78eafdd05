/*
 * Backs StandIns with an Impl that owns the fake servers, two threads and the state they share.
 * The handlers set on the agent's server work on that state: tier requests edit the set of tiered
 * volumes, job requests queue timed reports and stop requests remove them. The registrar thread
 * posts the agent's registration until the service answers 200, while the reporter thread posts
 * queued reports as they fall due. One mutex guards the set, the queue and the registered flag.
 * One condition variable serves all waiters, so each wait checks its own condition again after
 * waking.
 */
#include "tools/fakepeers/standins.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/wyrrec/wyrrec.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/restclient/restclient.h"
#include "tools/minttoken/minttoken.h"

namespace fakepeers {
namespace {

constexpr std::string_view kRegister = "/api/v1/policy/agents/register";
constexpr std::string_view kJobStatus = "/api/v1/policy/jobs/agent_update_job_status";

// What the stand-in reads of the service's requests; other keys are left.
struct JobRequest {
  // Zero counts as no run: OnJob answers 400 for it and queues nothing.
  std::uint64_t RunID = 0;
  std::uint32_t Instance = 0;
  std::uint32_t TierID = 0;
  std::string PrimaryVolume;
  WYR_RECORD(JobRequest, WYR_KEY(RunID, "runId"), WYR_KEY(Instance, "instance"),
             WYR_KEY(TierID, "tierId"), WYR_KEY(PrimaryVolume, "primaryVolume"));
};
struct StopRequest {
  std::uint64_t RunID = 0;
  WYR_RECORD(StopRequest, WYR_KEY(RunID, "runId"));
};
struct TierRequest {
  std::string Primary;
  std::string Secondary;
  std::string Suffix;
  bool IsDelete = false;
  WYR_RECORD(TierRequest, WYR_KEY(Primary, "primary"), WYR_KEY(Secondary, "secondary"),
             WYR_KEY(Suffix, "suffix"), WYR_KEY(IsDelete, "delete"));
};

// What the agent says back, in the agent protocol's forms.
struct Volume {
  std::string VolName;
  bool TierExists = false;
  std::string ShadowVolume;
  WYR_RECORD(Volume, WYR_FIELD(VolName), WYR_FIELD(TierExists), WYR_FIELD(ShadowVolume));
};
struct VolumeList {
  std::vector<Volume> Volumes;
  WYR_RECORD(VolumeList, WYR_KEY(Volumes, "volumes"));
};
struct TierReply {
  bool VolumeExists = true;
  std::string SecVolName;
  WYR_RECORD(TierReply, WYR_KEY(VolumeExists, "volumeExists"), WYR_KEY(SecVolName, "secVolName"));
};
struct Registration {
  std::string Name;
  std::string Host;
  std::string Fdn;
  std::vector<std::string> Capabilities;
  WYR_RECORD(Registration, WYR_KEY(Name, "name"), WYR_KEY(Host, "host"), WYR_KEY(Fdn, "fdn"),
             WYR_KEY(Capabilities, "capabilities"));
};
// OnJob sets the tier, run, instance and status; the other members go out with the defaults given
// here.
struct JobStatus {
  std::uint32_t TierID = 0;
  std::uint64_t ID = 0;
  std::uint32_t Instance = 0;
  std::string Status;
  std::string ErrorDetails;
  std::int64_t DeleteStatus = 0;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
  WYR_RECORD(JobStatus, WYR_KEY(TierID, "tierId"), WYR_KEY(ID, "id"), WYR_KEY(Instance, "instance"),
             WYR_KEY(Status, "status"), WYR_KEY(ErrorDetails, "errordetails"),
             WYR_KEY(DeleteStatus, "deletestatus"), WYR_KEY(EstimatedSpace, "estimatedspace"),
             WYR_KEY(EstimateForRecall, "estimateForRecall"));
};

fakepeer::FakeAgent::Options AgentOptions(const Options& o) {
  fakepeer::FakeAgent::Options a;
  a.tls = o.agent_tls;
  return a;
}

}  // namespace

struct StandIns::Impl {
  // Members are built in declaration order, so options already holds the moved value when
  // AgentOptions reads it; agent must stay declared after options.
  explicit Impl(Options o) : options(std::move(o)), agent(AgentOptions(options)) {}

  // Called from both threads and from the handlers, each time without mu held, so a slow callback
  // does not block the shared state. The callback must cope with concurrent calls.
  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Mints a token for each request, so its ten minutes cannot run out between posts. A failed mint
  // is returned like an unanswered request, and callers meet both through reply.ok().
  restclient::Result<restclient::Reply> Post(std::string_view path, const std::string& body) {
    auto token =
        minttoken::Mint("server", options.agent_name, options.master_key, std::chrono::minutes(10));
    if (!token.ok()) return restclient::Failed{token.err()->Error()};
    restclient::Client client(options.service_port, options.service_host);
    return client.Post(path, body, {{"Authorization", "Bearer " + *token}});
  }

  void Register(std::stop_token stop) {
    Registration r;
    r.Name = options.agent_name;
    r.Host = agent.Host();
    r.Fdn = options.agent_name + ".local";
    r.Capabilities = {"dryRun"};
    const std::string body = jsoncodec::Encode(r);
    std::string last;
    while (!stop.stop_requested()) {
      auto reply = Post(kRegister, body);
      std::string outcome = reply.ok() ? std::to_string(reply->status) + " " + reply->body
                                       : "not answered: " + reply.error();
      if (reply.ok() && reply->status == 200) {
        Log("agent " + options.agent_name + " registered at " + r.Host);
        std::lock_guard lock(mu);
        registered = true;
        cv.notify_all();
        return;
      }
      // Logs an outcome only when it differs from the last one, so a service that stays down gives
      // one line instead of one every half second.
      if (outcome != last) Log("registration: " + outcome + "; trying again");
      last = outcome;
      std::unique_lock lock(mu);
      // The predicate ignores notifications meant for other waiters, such as those from OnJob;
      // only a stop cuts the pause between attempts short.
      cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop.stop_requested(); });
    }
  }

  // Sends the queued reports when they fall due, in order.
  void Report(std::stop_token stop) {
    // Before the lock: a stop already requested runs the callback here,
    // and it takes the lock itself.
    std::stop_callback wake(stop, [this] {
      // Taking mu keeps the notification from falling between Report's check for a stop and its
      // wait, where it would be lost and the thread would sleep on.
      std::lock_guard l(mu);
      cv.notify_all();
    });
    // Declared after wake, so it is released first on return; wake's destructor may have to wait
    // for a callback that needs mu.
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (reports.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = reports.begin();
      // A copy: a stop may erase the entry while this waits.
      const auto due = first->first;
      if (std::chrono::steady_clock::now() < due) {
        // Wakes early for a stop or a new job; going round the loop then picks the earliest entry
        // afresh.
        cv.wait_until(lock, due);
        continue;
      }
      JobStatus status = first->second;
      // Removed before it is sent, so a report that fails is logged but not sent again, and OnStop
      // can no longer drop it.
      reports.erase(first);
      // Handlers need mu too, so it is not held while the service takes its time to answer.
      lock.unlock();
      auto reply = Post(kJobStatus, jsoncodec::Encode(status));
      Log("reported run " + std::to_string(status.ID) + " of tier " +
          std::to_string(status.TierID) + " \"" + status.Status + "\": " +
          (reply.ok() ? std::to_string(reply->status) + " " + reply->body
                      : "not answered: " + reply.error()));
      lock.lock();
    }
  }

  fakepeer::Reply OnVolumes() {
    VolumeList list;
    std::lock_guard lock(mu);
    // With prefix "v", a tier on v-1 and next_free at 2, the list is v-1 with a tier, then v-2
    // without one.
    for (const std::string& v : tiered) list.Volumes.push_back({v, true, ""});
    list.Volumes.push_back({FreeVolume(), false, ""});
    return fakepeer::Reply::Json(jsoncodec::Encode(list));
  }

  fakepeer::Reply OnTier(const fakepeer::Received& r) {
    TierRequest t;
    if (jsoncodec::Decode(r.body, t) != nullptr || t.Primary.empty()) {
      return fakepeer::Reply::Json(R"({"error":"unreadable tier request"})", 400);
    }
    TierReply reply;
    reply.SecVolName = !t.Secondary.empty() ? t.Secondary : t.Primary + t.Suffix;
    {
      std::lock_guard lock(mu);
      if (t.IsDelete) {
        // next_free does not go back, so a volume whose tier is removed drops out of the list
        // unless it is the current free one.
        tiered.erase(t.Primary);
      } else {
        // A request may name a volume ahead of the free one, hence the loop: after tiers on v-2
        // and then v-1, next_free goes from 1 past 2 to 3.
        tiered.insert(t.Primary);
        while (tiered.count(FreeVolume()) != 0) ++next_free;
      }
    }
    Log(std::string(t.IsDelete ? "tier removed from " : "tier set on ") + t.Primary);
    return fakepeer::Reply::Json(jsoncodec::Encode(reply));
  }

  fakepeer::Reply OnJob(const fakepeer::Received& r) {
    JobRequest job;
    if (jsoncodec::Decode(r.body, job) != nullptr || job.RunID == 0) {
      return fakepeer::Reply::Json(R"({"error":"unreadable job request"})", 400);
    }
    Log("job: run " + std::to_string(job.RunID) + " of tier " + std::to_string(job.TierID) +
        " on " + job.PrimaryVolume + "; reporting it running, then completed");
    JobStatus s;
    s.TierID = job.TierID;
    s.ID = job.RunID;
    s.Instance = job.Instance;
    auto at = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    for (const char* status : {"running", "completed"}) {
      // Delays add up: with 3000 ms, "running" is due after 3 s and "completed" after 6 s. With a
      // delay of 0 both share one key, and the multimap keeps them in insertion order.
      at += options.report_after;
      s.Status = status;
      reports.emplace(at, s);
    }
    cv.notify_all();
    return fakepeer::Reply{};
  }

  // A stopped run is not reported any further, as an agent that stopped
  // the job would not.
  fakepeer::Reply OnStop(const fakepeer::Received& r) {
    StopRequest stop;
    if (jsoncodec::Decode(r.body, stop) != nullptr || stop.RunID == 0) {
      return fakepeer::Reply::Json(R"({"error":"unreadable stop request"})", 400);
    }
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu);
      dropped =
          std::erase_if(reports, [&](const auto& due) { return due.second.ID == stop.RunID; });
    }
    Log("stop: run " + std::to_string(stop.RunID) + (dropped != 0 ? "; its reports dropped" : ""));
    return fakepeer::Reply{};
  }

  // Reads next_free, so the caller must hold mu.
  std::string FreeVolume() const { return options.volume_prefix + "-" + std::to_string(next_free); }

  Options options;
  fakepeer::FakeDataService data;
  fakepeer::FakeMetadataService metadata;
  fakepeer::FakeAgent agent;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool registered = false;
  std::set<std::string> tiered;
  int next_free = 1;
  std::multimap<std::chrono::steady_clock::time_point, JobStatus> reports;
  // Last: they stop and join before the members they use go.
  std::jthread reporter;
  std::jthread registrar;
};

StandIns::StandIns(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& m = *impl_;
  // Set before the handlers and threads exist, since FreeVolume reads it later and nothing changes
  // it afterwards.
  if (m.options.volume_prefix.empty()) m.options.volume_prefix = "vol";
  auto& s = m.agent.server();
  s.On(std::string(fakepeer::kVolumes),
       fakepeer::Script([&m](const fakepeer::Received&) { return m.OnVolumes(); }));
  s.On(std::string(fakepeer::kTiers),
       fakepeer::Script([&m](const fakepeer::Received& r) { return m.OnTier(r); }));
  s.On(std::string(fakepeer::kJobs),
       fakepeer::Script([&m](const fakepeer::Received& r) { return m.OnJob(r); }));
  s.On(std::string(fakepeer::kStopJob),
       fakepeer::Script([&m](const fakepeer::Received& r) { return m.OnStop(r); }));
  m.reporter = std::jthread([&m](std::stop_token st) { m.Report(st); });
  // Started last, so the handlers are in place before the service learns the agent's address.
  m.registrar = std::jthread([&m](std::stop_token st) { m.Register(st); });
}

StandIns::~StandIns() {
  // Both stops are requested before either join, so the threads wind down side by side.
  impl_->registrar.request_stop();
  impl_->reporter.request_stop();
  {
    std::lock_guard lock(impl_->mu);
    // Register has no stop callback of its own; this wakes it from its pause between attempts.
    impl_->cv.notify_all();
  }
  // Assigning an empty jthread joins the old one, which can wait for a post still under way.
  impl_->registrar = {};
  impl_->reporter = {};
}

std::string StandIns::EnvText() const {
  std::string out = "WYR_DATA_URL=" + impl_->data.URL() + "\n" +
                    "WYR_METADATA_URL=" + impl_->metadata.URL() + "\n" +
                    "WYR_AGENT_NAME=" + impl_->options.agent_name + "\n" +
                    "WYR_AGENT_HOST=" + impl_->agent.Host() + "\n";
  std::lock_guard lock(impl_->mu);
  if (impl_->registered) out += "WYR_AGENT_REGISTERED=yes\n";
  return out;
}

bool StandIns::WaitRegistered(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Returns at once if registration is already done; on time-out the result is the flag's value at
  // that moment.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->registered; });
}

}  // namespace fakepeers
