// Starting the run's helper threads: each with a small stack of its own,
// and none that anybody must join.
#pragma once

#include <functional>

namespace direvive {

// Starts `work` on a new, detached thread. False when the system could not
// start one (no memory, a thread limit): the caller goes on with fewer
// threads, never with an error. Whatever `work` throws ends with it.
bool startThread(std::function<void()> work);

// For tests: called before each thread is started, with how many were
// started before it; true makes that start fail as the system's would.
// Empty: every start is tried.
void setThreadStartFailures(std::function<bool(unsigned started)> fails);

}  // namespace direvive
