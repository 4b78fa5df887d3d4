#include "bridge/console.h"

namespace tw {

void printMissingArgument(const char* native, const char* argument) {
  std::printf("ERROR: %s called without %s\n", native, argument);
  flushConsole();
}

}  // namespace tw
