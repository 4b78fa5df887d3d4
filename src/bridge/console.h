// Console diagnostics: plain lines on standard output, never standard error, so that the host
// application sees them in its own log. Messages that the caller flushes say so at the call.
#pragma once

#include <cstdio>

namespace tw {

inline void flushConsole() { std::fflush(stdout); }

// A null object argument, or string characters the VM could not supply; the native then returns
// its failure result without touching a device.
void printMissingArgument(const char* native, const char* argument);

}  // namespace tw
