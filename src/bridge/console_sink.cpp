#include "bridge/console_sink.h"

#include <cstdio>

namespace tw {
namespace {

void writeStandardOutput(void*, const char* bytes, size_t length, bool flushed) {
  std::fwrite(bytes, 1, length, stdout);
  if (flushed) std::fflush(stdout);
}

constexpr ConsoleSink kStandardOutput{writeStandardOutput, nullptr};
thread_local ConsoleSink threadSink = kStandardOutput;

}  // namespace

ConsoleSink consoleSink() { return threadSink; }

void setConsoleSink(const ConsoleSink* sink) { threadSink = sink ? *sink : kStandardOutput; }

bool consoleIsStandardOutput() { return threadSink.write == writeStandardOutput; }

void writeConsole(const char* bytes, size_t length, bool flushed) {
  threadSink.write(threadSink.context, bytes, length, flushed);
}

}  // namespace tw
