#include "rogue_requests.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "rogue_channel.h"
#include "worker/native_entry.h"

using namespace tw::worker;

namespace rogue {
namespace {

constexpr char kRecordDelete[] = "(Ljava/lang/String;)V";

uint64_t listenerClass(MessageReader& replies, uint64_t listener) {
  return ask(replies, Op::GetObjectClass, Writer().put64(newHandle()).put64(listener));
}

using Case = std::function<void(MessageReader&)>;

// The calls are deletePath(udid 1, path 2, listener 3), getDeviceInfo(udid 1),
// getDeviceUDIDs() and transferSysDiagnose(udid 1, outputDirectory 2, listener 3).
const std::map<std::string, Case>& cases() {
  static const std::map<std::string, Case> all = {
      {"UndeclaredMethod",
       [](MessageReader& replies) {
         ask(replies, Op::GetMethodID,
             Writer().put64(listenerClass(replies, 3)).putText("secret").putText("()V"));
         resultOfKind(ResultKind::Int);
       }},
      {"WaitOnTheListener",
       [](MessageReader& replies) {
         ask(replies, Op::GetMethodID,
             Writer().put64(listenerClass(replies, 3)).putText("wait").putText("()V"));
         resultOfKind(ResultKind::Int);
       }},
      {"DeclaredNameOtherSignature",
       [](MessageReader& replies) {
         ask(replies, Op::GetMethodID,
             Writer()
                 .put64(listenerClass(replies, 3))
                 .putText("recordDelete")
                 .putText("(Ljava/lang/Object;)V"));
         resultOfKind(ResultKind::Int);
       }},
      {"ConstructorOfAnArgument",
       [](MessageReader& replies) {
         // String.<init> would rewrite the caller's udid, an interned literal.
         const uint64_t type =
             ask(replies, Op::GetObjectClass, Writer().put64(newHandle()).put64(1));
         ask(replies, Op::GetMethodID,
             Writer().put64(type).putText("<init>").putText("(Ljava/lang/String;)V"));
         resultOfKind(ResultKind::Int);
       }},
      {"ArbitraryClass",
       [](MessageReader& replies) {
         ask(replies, Op::FindClass, Writer().put64(newHandle()).putText("java/lang/Runtime"));
         resultOfKind(ResultKind::Int);
       }},
      {"StringClassWhereNoneIsDeclared",
       [](MessageReader& replies) {
         ask(replies, Op::FindClass, Writer().put64(newHandle()).putText("java/lang/String"));
         resultOfKind(ResultKind::Int);
       }},
      {"DeleteAStringWhoseCharsAreHeld",
       [](MessageReader& replies) {
         const uint64_t text =
             ask(replies, Op::NewStringUTF, Writer().put64(newHandle()).putText("held"));
         ask(replies, Op::GetStringUTFChars, Writer().put64(text));
         tell(Op::DeleteLocalRef, Writer().put64(text));
         resultOfKind(ResultKind::Int);
       }},
      // A failure record is data the calling side checks like any other message.
      {"FailureOfAnUnknownKind",
       [](MessageReader&) {
         tell(Op::Failure,
              Writer().put64(99).put64(0).putText("").putText("").putText("").putText(""));
         resultOfKind(ResultKind::Reference);
       }},
      {"FailureWithAnOverlongText",
       [](MessageReader&) {
         const std::string step(kMaxFailureText + 1, 's');
         tell(Op::Failure,
              Writer().put64(2).put64(0).putText(step.c_str()).putText("").putText("").putText(""));
         resultOfKind(ResultKind::Reference);
       }},
      {"DeleteAnArgument",
       [](MessageReader&) {
         tell(Op::DeleteLocalRef, Writer().put64(1));
         resultOfKind(ResultKind::Int);
       }},
      {"WriteIntoTheArgumentArray",
       [](MessageReader&) {
         tell(Op::SetByteArrayRegion, Writer().put64(2).put64(0).putText("/etc"));
         resultOfKind(ResultKind::Int);
       }},
      {"ReadPastTheArgumentLimit",
       [](MessageReader& replies) {
         ask(replies, Op::GetByteArrayRegion, Writer().put64(2).put64(0).put64(256u << 20));
         resultOfKind(ResultKind::Int);
       }},
      {"HugeByteArray",
       [](MessageReader& replies) {
         ask(replies, Op::NewByteArray, Writer().put64(newHandle()).put64(uint64_t(INT32_MAX)));
         resultOfKind(ResultKind::Reference);
       }},
      {"HugeStringArray",
       [](MessageReader& replies) {
         const uint64_t type =
             ask(replies, Op::FindClass, Writer().put64(newHandle()).putText("java/lang/String"));
         ask(replies, Op::NewObjectArray,
             Writer().put64(newHandle()).put64(uint64_t(INT32_MAX)).put64(type).put64(0));
         resultOfKind(ResultKind::Reference);
       }},
      {"HugeConsoleMessage",
       [](MessageReader& replies) {
         const std::string text(2u << 20, 'x');
         ask(replies, Op::Console, Writer().putBytes(text.data(), text.size()));
         resultOfKind(ResultKind::Int);
       }},
      {"ManyReferences",
       [](MessageReader& replies) {
         for (int i = 0; i < 1000; ++i) {
           ask(replies, Op::NewStringUTF, Writer().put64(newHandle()).putText("kept"));
         }
         resultOfKind(ResultKind::Int);
       }},
      {"RequestsWhileAnExceptionIsPending",
       [](MessageReader& replies) {
         // The listener lacks recordDelete: its lookup leaves NoSuchMethodError pending.
         ask(replies, Op::GetMethodID,
             Writer()
                 .put64(listenerClass(replies, 3))
                 .putText("recordDelete")
                 .putText(kRecordDelete));
         ask(replies, Op::NewStringUTF, Writer().put64(newHandle()).putText("after the exception"));
         resultOfKind(ResultKind::Int);
       }},
      {"StringAheadWhileAnExceptionIsPending",
       [](MessageReader& replies) {
         ask(replies, Op::GetMethodID,
             Writer()
                 .put64(listenerClass(replies, 3))
                 .putText("recordDelete")
                 .putText(kRecordDelete));
         tell(Op::NewStringUTFAhead, Writer().put64(newHandle()).putText("after the exception"));
         resultOfKind(ResultKind::Int);
       }},
      // Run where the listener's class cannot be made: the worker, not waiting, learns of it at
      // its method lookup; a request past that pattern is refused as while any exception.
      {"RequestsAfterAFailedClassAhead",
       [](MessageReader&) {
         const uint64_t type = newHandle();
         tell(Op::GetObjectClassAhead, Writer().put64(type).put64(3));
         tell(Op::GetStringUTFChars, Writer().put64(1));
         resultOfKind(ResultKind::Int);
       }},
      {"ResultIsAnArgument",
       [](MessageReader&) {
         tell(Op::Result, Writer().put64(uint64_t(ResultKind::Reference)).put64(1));
       }},
      // Not refused: chars and references held at a successful result, which the parent releases.
      {"CharsHeldAtTheResult",
       [](MessageReader& replies) {
         ask(replies, Op::GetStringUTFChars, Writer().put64(1));
         ask(replies, Op::NewStringUTF, Writer().put64(newHandle()).putText("left behind"));
         resultOfKind(ResultKind::Reference);
         _exit(0);
       }},
  };
  return all;
}

}  // namespace

bool sendHostileRequests(const std::string& rogue, MessageReader& replies) {
  const auto found = cases().find(rogue);
  if (found == cases().end()) return false;
  found->second(replies);
  return true;
}

}  // namespace rogue
