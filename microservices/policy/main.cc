// The policy service's process entry.
#include <cstdio>
#include <cstdlib>

#include "microservices/policy/pprof.h"
#include "microservices/policy/process.h"
#include "microservices/policy/signals.h"
#include "microservices/policy/standins.h"
#include "shared/qlog/qlog.h"

int main() {
  // Before any library starts a thread, so that every thread inherits it.
  policymain::BlockStopSignals();
  const policymain::Settings settings = policymain::SettingsFromEnv();
  qlog::SetLevelSource([level = settings.log_level] {
    return wyrerr::Result<std::string>(level);
  });

  if (wyrerr::Err err = policymain::PeerClientsLoad()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Fatalf(
        "Failed to initialize HTTPs client.");
    std::_Exit(1);  // the line was dropped at level panic
  }

  policymain::Profiling pprof(":" + std::to_string(settings.pprof_port));
  policymain::RestStandIn rest(settings.rest_port);
  policymain::Hooks hooks;
  hooks.pprof_start = [&] { pprof.Start(); };
  hooks.pprof_shutdown = [&] { pprof.Shutdown(); };
  hooks.read_public_key = [&] {
    return policymain::ReadPublicKeyStandIn(settings.cert_dirs);
  };
  hooks.rest_do = [&] { return rest.Do(); };
  hooks.rest_shutdown = [&] { rest.Shutdown(); };
  policymain::Process process(std::move(hooks));

  qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, nullptr}.Debug(
      "Registered signal handlers (Interrupt only for now)..");
  policymain::SignalWaiter waiter([&] { process.Shutdown(); });

  int status = process.Run();
  waiter.Stop();
  std::fflush(nullptr);
  // Threads of other libraries may still run: end without static clean-up.
  std::_Exit(status);
}
