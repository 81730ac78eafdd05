// The configuration push to agents and the tasks that run it.

#include "microservices/policy/api/prest/internal/push.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "microservices/common/policy/agents.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/qor2agent/agentupdates.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/agentconfig.h"

namespace prest::internal {

namespace {

qlog::LogFields PushLog(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModConfig, qlog::kOpModify, std::move(err)};
}

// The mutex guards both fields; cv is signalled whenever a task ends. running counts tasks that
// were admitted, including those whose thread has not begun yet.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool stopping = false;
};

Tasks& T() {
  static Tasks t;
  return t;
}

// The record of an agent is named after its host without port and, for an
// IPv6 address, without brackets.
std::string RecordName(const std::string& host) {
  // A host that does not parse is cut at its first colon, so "h:8000" gives "h"; without a colon
  // the whole text is kept.
  auto parsed = qor2agent::ParseAgentHost(host);
  if (parsed.ok()) return parsed->host;
  return host.substr(0, host.find(':'));
}

}  // namespace

// Sends the stored configuration of name to the agent at uri, or, when uri is empty, at the host
// that the database holds for id. The configuration is read first, so without one no agent is
// contacted.
wyrerr::Err UpdateConfig2SpecificAgent(std::string_view name, std::string_view id,
                                       std::string_view uri) {
  auto config = qzk::GetAgentConfig(name);
  if (!config.ok()) {
    PushLog(config.err())
        .Errorf("Error while getting agent configuration from config store for name %s id %s", name,
                id);
    return config.err();
  }
  std::string host(uri);
  if (host.empty()) {
    auto agent = policy::GetAgent(policy::Instance(), id);
    if (!agent.ok()) {
      PushLog(agent.err())
          .Errorf("Error while getting agent info from database for name %s id %s", name, id);
      return agent.err();
    }
    host = agent->Host;
  }
  PushLog().Debugf("Updating for agent %s", name);
  return qor2agent::SetAgentConfig(host, *config);
}

// Only a failure to read the agent list is returned. A failed push does not keep the remaining
// agents from getting theirs, and nullptr is also the answer when stopping cut the loop short.
wyrerr::Err UpdateConfig2AllAgents() {
  auto agents = policy::GetAllAgents(policy::Instance());
  if (!agents.ok()) {
    PushLog(agents.err()).Errorf("Error while getting all agents info from database");
    return agents.err();
  }
  for (const qalmsg::AgentT& a : *agents) {
    if (PushTasksStopping()) break;
    (void)UpdateConfig2SpecificAgent(RecordName(a.Host), a.ID, a.Host);
  }
  return nullptr;
}

// The test of stopping and the count share one lock, so StopPushTasks either sees this task and
// waits for it, or the task is refused with false and fn never runs.
bool StartPushTask(std::function<void()> fn) {
  Tasks& t = T();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.stopping) return false;
    ++t.running;
  }
  std::thread([fn = std::move(fn)] {
    // fn must not throw: an exception leaving a thread's function ends the process.
    fn();
    Tasks& t = T();
    std::lock_guard<std::mutex> lock(t.mu);
    --t.running;
    t.cv.notify_all();
  }).detach();
  return true;
}

bool PushTasksStopping() {
  Tasks& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.stopping;
}

// Waiting releases the mutex, so running tasks can still read stopping and count themselves out.
// Calling this from inside a task would never return, as that task keeps running above zero. New
// tasks stay refused afterwards.
void StopPushTasks() {
  Tasks& t = T();
  std::unique_lock<std::mutex> lock(t.mu);
  t.stopping = true;
  t.cv.wait(lock, [&] { return t.running == 0; });
}

void ResetPushTasksForTest() {
  Tasks& t = T();
  std::unique_lock<std::mutex> lock(t.mu);
  t.cv.wait(lock, [&] { return t.running == 0; });
  t.stopping = false;
}

}  // namespace prest::internal
