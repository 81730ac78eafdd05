#pragma once
// The process's limit on open files.

#include <cstdint>

namespace policymain {

struct OpenFiles {
  std::uint64_t was = 0;  // the soft limit the process inherited
  std::uint64_t now = 0;  // the soft limit in force
  int error = 0;          // errno of a raise that failed
};

// Raises the soft limit on open files to the hard one, as server runtimes
// do: service managers commonly start a service at 1,024, which a few
// hundred connections and their agent calls (about three descriptors each)
// use up, and the REST server takes its connection cap from the limit.
// First in main, before anything opens a descriptor.
OpenFiles RaiseOpenFilesLimit();

// Logs the limit at info (a raise that failed at warning); after the first
// log call, which sets the logger up.
void LogOpenFiles(const OpenFiles& files);

}  // namespace policymain
