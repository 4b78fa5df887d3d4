// The JNI requests of a forwarded call's worker, served on the calling thread against the real
// JNIEnv: each one checked against the call's tables and the native's grants before it is made.
#pragma once

#include <jni.h>

#include <string>

#include "worker/call_tables.h"
#include "worker/host_requests.h"
#include "worker/native_entry.h"
#include "worker/protocol.h"

namespace tw::worker {

// Where a request's answer goes; false when it could not be sent.
class ReplyChannel {
 public:
  virtual bool reply(const Writer& message) = 0;
  // The reply with a descriptor for the worker, which the caller still closes.
  virtual bool replyWithDescriptor(const Writer& message, int descriptor) = 0;

 protected:
  ~ReplyChannel() = default;
};

struct RequestContext {
  JNIEnv* env;
  const NativeEntry& native;
  CallTables& tables;
  ReplyChannel& channel;
  // The call's host file steps, and the host path it read for them from its argument.
  HostRequests& host;
  // Set by a JNI call that left an exception pending: from then on only the exception check,
  // releases, deletes and the result are served, as JNI allows.
  bool exceptionPending = false;
  // Set by an allocation the worker did not wait for, which failed, until the worker's next
  // answered request: in-process the native would have stopped at its null check, so its worker
  // learns of the failure there (an exception check true, a method lookup null), and the callback
  // between, on the string that was never made, is not made.
  bool failureUnseen = false;
  // Why a well-formed request was refused (for the call's line); empty for a malformed one.
  std::string refusal;
};

// False when the request is malformed, refused or could not be answered: the call ends.
bool serveRequest(RequestContext& call, Op op, Reader& in);

// Device and worker text in a line: control characters, backslashes and bytes above 0x7e shown
// as escapes, at most a few hundred bytes of it.
std::string printable(const std::string& text);

}  // namespace tw::worker
