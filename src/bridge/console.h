// Console diagnostics: plain lines on standard output, never standard error, so that the host
// application sees them in its own log. Messages that the caller flushes say so at the call.
#pragma once

#include <cstdio>

#include "bridge/java_text.h"
#include "bridge/jni_guards.h"

namespace tw {

// A native's console output: printf on standard output, unless the calling thread has a sink of
// its own (a typed call's collector), which then gets the formatted bytes instead. The format is
// checked as printf's.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes standard output; a thread's own sink keeps what it got in order anyway.
void flushConsole();

// A null object argument; the native then returns its failure result without touching a device.
void printMissingArgument(const char* native, const char* argument);

// False when the native must return its failure result at once: the argument is null (a console
// line says so) or the VM could not supply its characters (its exception is then pending).
bool requireText(const UtfChars& text, const char* native, const char* argument);
bool requireText(const StandardUtf8& text, const char* native, const char* argument);

}  // namespace tw
