#include "bridge/console.h"

#include <cstdarg>
#include <string>

#include "bridge/console_sink.h"

namespace tw {

void consolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (consoleIsStandardOutput()) {
    std::vprintf(format, args);
    va_end(args);
    return;
  }
  char line[1024];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length >= 0 && size_t(length) < sizeof line) {
    writeConsole(line, size_t(length), false);
  } else if (length > 0) {
    std::string longer(size_t(length) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    writeConsole(longer.data(), size_t(length), false);
  }
  va_end(again);
}

void flushConsole() {
  if (consoleIsStandardOutput()) std::fflush(stdout);
}

void printMissingArgument(const char* native, const char* argument) {
  consolePrintf("ERROR: %s called without %s\n", native, argument);
  flushConsole();
}

bool requireText(const UtfChars& text, const char* native, const char* argument) {
  if (text) return true;
  if (text.absent()) printMissingArgument(native, argument);
  return false;
}

bool requireText(const StandardUtf8& text, const char* native, const char* argument) {
  if (text) return true;
  if (text.absent()) printMissingArgument(native, argument);
  return false;
}

}  // namespace tw
