#include "rogue_channel.h"

#include <unistd.h>

using namespace tw::worker;

namespace rogue {
namespace {

uint64_t lastHandle = 0;

}  // namespace

std::string askPayload(MessageReader& replies, Op op, const Writer& message) {
  tell(op, message);
  Op answer{};
  std::string payload;
  if (replies.next(&answer, &payload) != Received::Message) _exit(1);
  return payload;
}

uint64_t ask(MessageReader& replies, Op op, const Writer& message) {
  const std::string payload = askPayload(replies, op, message);
  Reader reader(payload);
  return reader.get64();
}

void tell(Op op, const Writer& message) {
  if (!sendMessage(kWorkerSocketFd, op, message.bytes())) _exit(1);
}

void resultOfKind(ResultKind kind) { tell(Op::Result, Writer().put64(uint64_t(kind)).put64(0)); }

}  // namespace rogue

namespace rogue {

void takeCall(const std::string& call) {
  Reader reader(call);
  for (int field = 0; field < 4; ++field) reader.get64();  // version, native, console mode, size
  lastHandle = reader.get64();                             // the argument count
}

uint64_t newHandle() { return ++lastHandle; }

}  // namespace rogue
