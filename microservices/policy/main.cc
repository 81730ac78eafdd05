// The policy service's process entry.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/encryption.h"
#include "microservices/common/policy/enginestart.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/testperiods.h"
#include "microservices/common/policy/watchdogs.h"
#include "microservices/policy/allocator.h"
#include "microservices/policy/api/prest/prest.h"
#include "microservices/policy/openfiles.h"
#include "microservices/policy/pprof.h"
#include "microservices/policy/pqal/pqal.h"
#include "microservices/policy/process.h"
#include "microservices/policy/signals.h"
#include "microservices/policy/standins.h"
#include "microservices/policy/throttle/throttle.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"

namespace {

// A broken invariant ends the step it hit, as a failed step.
template <class F>
wyrerr::Err Guarded(F&& step) {
  try {
    return step();
  } catch (const wyrerr::InvariantError& e) {
    // The exception becomes an ordinary error value, so the caller of a hook handles it like any
    // other failed step. Exceptions of other types pass through.
    return wyrerr::Plain(e.what());
  }
}

// An empty string or a zero means that the setting was not given, and the library's own default
// then stays. The root prefix is the exception and is set in any case.
void ApplySettings(const policymain::Settings& settings) {
  qzk::SetRootPrefix(settings.zk_root);
  if (!settings.cert_dirs.empty()) {
    // Read, change and write back: only key_dirs is replaced, so the other paths stay as GetPaths
    // returned them.
    wyrcrypt::Paths paths = wyrcrypt::GetPaths();
    paths.key_dirs = settings.cert_dirs;
    wyrcrypt::SetPaths(paths);
  }
  // One given setting is enough to build the options, and the others keep their InitOptions
  // defaults: with db_max_open 20 alone, only poolMaxOpen changes.
  if (!settings.db_name.empty() || settings.db_max_open > 0 || settings.db_wait_ms > 0) {
    wyrsql::InitOptions options;
    if (!settings.db_name.empty()) options.database = settings.db_name;
    if (settings.db_max_open > 0) options.poolMaxOpen = settings.db_max_open;
    if (settings.db_wait_ms > 0) options.poolWait = std::chrono::milliseconds(settings.db_wait_ms);
    wyrsql::SetInitOptions(options);
  }
  if (!settings.data_url.empty()) pol2data::SetForTest(settings.data_url);
  if (!settings.metadata_url.empty()) pol2metadata::SetForTest(settings.metadata_url);
}

}  // namespace

int main() {
  policymain::LimitMallocArenas();
  // The result is kept until LogOpenFiles further down, because the logger is not set up yet.
  const policymain::OpenFiles open_files = policymain::RaiseOpenFilesLimit();
  // Before any library starts a thread, so that every thread inherits it.
  policymain::BlockStopSignals();
  const policymain::Settings settings = policymain::SettingsFromEnv();
  ApplySettings(settings);
  // From the first log call on, the level is the store's loglevel node.
  qzk::InstallLogLevelSource();

  if (wyrerr::Err err = qor2agent::Load()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Fatalf(
        "Failed to initialize HTTPs client.");
    std::_Exit(qlog::kDroppedFatalStatus);  // only reached where the line was dropped
  }

  policymain::Profiling pprof(":" + std::to_string(settings.pprof_port));
  prest::SetServerOptions({.address = ":" + std::to_string(settings.rest_port)});
  // Empty until the new_qal hook fills it. rest_do and qal_stop reach the same object by
  // reference, so new_qal has to run before them.
  pqal::QAL qal;

  // Filling in the hooks runs none of them; the Process built from them below makes the calls.
  policymain::Hooks hooks;
  hooks.pprof_start = [&] { pprof.Start(); };
  hooks.pprof_shutdown = [&] { pprof.Shutdown(); };
  // The key is handed to the token client only after a successful read; a read error is returned
  // as the step's result.
  hooks.read_public_key = [&] {
    return Guarded([&]() -> wyrerr::Err {
      auto key = wyrcrypt::ReadPublicFromKeyFiles("");
      if (!key.ok()) return key.err();
      qjwtclient::InitPublicKey(*key);
      return nullptr;
    });
  };
  hooks.init_qor_keys = [] { return Guarded([] { return wyrcrypt::InitQORKeys(); }); };
  hooks.db_init = [] { return Guarded([] { return wyrsql::Instance().Init(); }); };
  hooks.db_cancel = [] { wyrsql::Instance().CancelInit(); };
  hooks.db_fini = [] {
    // The backup refreshes of the encryption tables use the handle.
    policy::WaitBackupTasks();
    wyrsql::Instance().Fini();
  };
  hooks.engine_init = [] {
    // The periods are set on the engine before its Init, and only when the environment gives some.
    if (auto periods = policy::TestPeriodsFromEnv()) {
      policy::SetWatchdogPeriods(policy::Instance(), *periods);
    }
    return policy::Init(policy::Instance());
  };
  hooks.engine_fini = [] { policy::Fini(policy::Instance()); };
  hooks.throttle_init = [] { throttle::Init(); };
  hooks.throttle_fini = [] { throttle::Fini(); };
  hooks.new_qal = [&] { qal = pqal::NewQAL(); };
  hooks.qal_stop = [&] { qal.Stop(); };
  // The REST object is a temporary that lives until Do returns, which is why rest_shutdown goes
  // through a free function instead.
  hooks.rest_do = [&] { return prest::NewHTTPRest(qal)->Do(); };
  hooks.rest_shutdown = [] { prest::Shutdown(); };
  hooks.producer_close = [] { pol2data::Close(); };
  // The hooks are moved away here and must not be used in main afterwards.
  policymain::Process process(std::move(hooks));

  qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, nullptr}.Debug(
      "Registered signal handlers (Interrupt only for now)..");
  policymain::LogOpenFiles(open_files);
  // Set up before Run, so that the callback is in place for the whole run.
  policymain::SignalWaiter waiter([&] { process.Shutdown(); });

  int status = process.Run();
  waiter.Stop();
  // _Exit does not flush stdio buffers, so output still held in them would be lost without this
  // call.
  std::fflush(nullptr);
  // Threads of other libraries may still run: end without static clean-up.
  std::_Exit(status);
}
