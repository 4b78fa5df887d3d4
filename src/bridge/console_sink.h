// Where the console lines of a native end up in the calling process. The worker's lines reach
// the calling thread as bytes, with whether the worker flushed them; by default they go to the
// process's standard output (fwrite, and fflush for flushed bytes), so that they keep their place
// among the lines of the process's own printf. A host that wants a call's lines elsewhere (a
// logger, an exception message) sets its own sink for the thread that makes the call.
#pragma once

#include <cstddef>

namespace tw {

struct ConsoleSink {
  void (*write)(void* context, const char* bytes, size_t length, bool flushed);
  void* context;
};

// The calling thread's sink; the default one writes to standard output.
ConsoleSink consoleSink();
// Null restores the default.
void setConsoleSink(const ConsoleSink* sink);

// Whether the calling thread's lines go to standard output (no sink of its own is set).
bool consoleIsStandardOutput();

void writeConsole(const char* bytes, size_t length, bool flushed);

}  // namespace tw
