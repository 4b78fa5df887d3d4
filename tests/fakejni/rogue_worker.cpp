// A worker that breaks the protocol on purpose, as a worker whose device stack was subverted
// might: started by the library like the real one (TARNWICK_WORKER), it takes the call and then
// sends what TW_ROGUE_CASE names. The calling process must end the call, not act on it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rogue_channel.h"
#include "rogue_holds.h"
#include "rogue_host_requests.h"
#include "rogue_requests.h"
#include "worker/protocol.h"

using namespace tw::worker;

namespace {

constexpr int fd = kWorkerSocketFd;

// The call is watchDevices(address, sink): the sink's event that TW_ROGUE_WATCH_EVENT names as
// "KIND UDID CONNECTION" (UDID "-" for an empty one), its numbers as the worker sends them.
void tellWatchEvent(MessageReader& replies) {
  const char* event = std::getenv("TW_ROGUE_WATCH_EVENT");
  long kind = 0, connection = 0;
  char udid[128] = {};
  if (!event || std::sscanf(event, "%ld %127s %ld", &kind, udid, &connection) != 3) return;
  const uint64_t type =
      rogue::ask(replies, Op::GetObjectClass, Writer().put64(rogue::newHandle()).put64(2));
  const uint64_t method =
      rogue::ask(replies, Op::GetMethodID,
                 Writer().put64(type).putText("deviceEvent").putText("(ILjava/lang/String;I)V"));
  const uint64_t text = rogue::ask(
      replies, Op::NewStringUTF,
      Writer().put64(rogue::newHandle()).putText(std::strcmp(udid, "-") == 0 ? "" : udid));
  rogue::tell(Op::CallVoidMethod, Writer()
                                      .put64(2)
                                      .put64(method)
                                      .put64(uint64_t(uint32_t(kind)))
                                      .put64(text)
                                      .put64(uint64_t(uint32_t(connection))));
  rogue::ask(replies, Op::ExceptionCheck, Writer());
}

// The call is deletePath(udid, path, listener): its arguments are handles 1, 2 and 3.
void misbehave(const std::string& rogue, MessageReader& replies, std::vector<int>& descriptors) {
  if (rogue::sendHostileRequests(rogue, replies) ||
      rogue::sendHostRequests(rogue, replies, descriptors) || rogue::holdTheCall(rogue)) {
  } else if (rogue == "UnknownHandle") {
    rogue::ask(replies, Op::GetStringUTFChars, Writer().put64(99));
  } else if (rogue == "StringCharsOfAClass") {
    const uint64_t type =
        rogue::ask(replies, Op::GetObjectClass, Writer().put64(rogue::newHandle()).put64(3));
    rogue::ask(replies, Op::GetStringUTFChars, Writer().put64(type));
  } else if (rogue == "MethodOnAnotherObject") {
    const uint64_t type =
        rogue::ask(replies, Op::GetObjectClass, Writer().put64(rogue::newHandle()).put64(3));
    const uint64_t method =
        rogue::ask(replies, Op::GetMethodID,
                   Writer().put64(type).putText("recordDelete").putText("(Ljava/lang/String;)V"));
    // The listener's method on the path string.
    sendMessage(fd, Op::CallVoidMethod, Writer().put64(2).put64(method).put64(1).bytes());
  } else if (rogue == "HandleOfAnArgument") {
    rogue::ask(replies, Op::NewStringUTF, Writer().put64(1).putText("over the udid"));
  } else if (rogue == "HandleInUse") {
    const uint64_t text = rogue::newHandle();
    rogue::ask(replies, Op::NewStringUTF, Writer().put64(text).putText("first"));
    rogue::tell(Op::NewStringUTFAhead, Writer().put64(text).putText("second"));
  } else if (rogue == "HandleBeyondTheTable") {
    // Above as many handles as the call may hold references, with room for them all.
    rogue::tell(Op::NewStringUTFAhead, Writer().put64(3 + 17).putText("far"));
  } else if (rogue == "OverlongMessage") {
    const uint32_t length = kMaxPayload + 1;
    std::string header(reinterpret_cast<const char*>(&length), sizeof length);
    header.push_back(char(Op::NewStringUTF));
    sendBytes(fd, header);
  } else if (rogue == "CutMessage") {
    std::string message;
    appendMessage(&message, Op::NewStringUTF,
                  Writer().put64(rogue::newHandle()).putText("a text cut short").bytes());
    sendBytes(fd, message.substr(0, message.size() / 2));
    close(fd);
  } else if (rogue == "MalformedDeviceBytes") {
    sendMessage(fd, Op::DeviceBytes, Writer().putText("many").bytes());
  } else if (rogue == "WatchEvent") {
    tellWatchEvent(replies);
  } else if (rogue == "ResultOfAnotherKind") {
    sendMessage(fd, Op::Result, Writer().put64(2).put64(1).bytes());  // a reference, not an int
  }
  pause();  // until the parent ends the call
}

}  // namespace

int main() {
  std::vector<int> descriptors;
  MessageReader replies(fd, &descriptors);
  Op op{};
  std::string call;
  if (replies.next(&op, &call) != Received::Message || op != Op::Call) return 1;
  rogue::takeCall(call);
  const char* rogue = std::getenv("TW_ROGUE_CASE");
  misbehave(rogue ? rogue : "", replies, descriptors);
  return 0;
}
