// The signal set of the server and the description texts of signals.
#pragma once

#include <signal.h>

#include <string>

namespace tavmira::frame {

// Every asynchronous signal but SIGPROF (the profiler's) and the fault signals.
sigset_t ServerSignals();
// Blocks the set in the calling thread; main calls it once the command line chose the server
// and before any thread starts, so that every thread inherits it and only the signal task
// takes them. The tools never call it: their signals keep the usual handling.
void BlockServerSignals();
// The signal's description in the runtime's words ("interrupt", "terminated", ...).
std::string SignalText(int sig);

}  // namespace tavmira::frame
