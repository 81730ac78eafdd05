#pragma once
// A caller about to wait on a peer that may not answer for minutes (an
// agent, another service, the broker) says so here first, so that whoever
// bounds such waits can count it: the REST service installs the HTTP
// server core's turn, which keeps handlers held by peers apart from the
// others. The layers that call peers do not know who listens.

namespace peerturn {

// True when the caller may go on to wait on the peer; false when it must
// not (its request was refused, or its client has gone).
using Hook = bool (*)();

// Process-wide; nullptr removes it.
void Install(Hook hook);

// The installed hook's answer; true without one.
bool Await();

}  // namespace peerturn
