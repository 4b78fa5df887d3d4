#include "bridge/console.h"

namespace tw {

void printMissingArgument(const char* native, const char* argument) {
  std::printf("ERROR: %s called without %s\n", native, argument);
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
