// What a worker may ask of the calling side is what its native declares: a worker that asks for
// anything else (a method, class or argument the native does not use, an allocation past its
// limit, a JNI call where JNI forbids it) ends its call with one line naming the native and what
// was refused, and the native's failure result; nothing the call obtained is left behind, and
// nothing outside the call changes.
#include <DeviceBattery.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "support/stdout_capture.h"
#include "support/temp_directory.h"
#include "support/virtual_device.h"
#include "worker_probe.h"

namespace fakejni {
namespace {

using Lines = std::vector<std::string>;

constexpr char kRecordDelete[] = "(Ljava/lang/String;)V";
constexpr char kProgressMessage[] = "(Ljava/lang/String;)V";
constexpr char kProgressPercent[] = "(D)V";

// One call of a native, made with arguments a Java caller would pass; whether its result is the
// native's failure result.
using NativeCall = std::function<bool(FakeJvm& jvm, jobject listener)>;

const NativeCall kDeletePath = [](FakeJvm& jvm, jobject listener) {
  return jvm.invoke(Java_DeviceBattery_deletePath, jvm.newString(tw_test::kSampleUdid),
                    jvm.newString("/DCIM"), listener) == -1;
};
const NativeCall kDeviceInfo = [](FakeJvm& jvm, jobject) {
  return jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid)) ==
         nullptr;
};
const NativeCall kDeviceUdids = [](FakeJvm& jvm, jobject) {
  return jvm.invoke(Java_DeviceBattery_getDeviceUDIDs) == nullptr;
};
const NativeCall kTransfer = [](FakeJvm& jvm, jobject listener) {
  static const std::string output = "/nonexistent-output";
  return jvm.invoke(Java_DeviceBattery_transferSysDiagnose, jvm.newString(tw_test::kSampleUdid),
                    jvm.newByteArrayArgument({output.begin(), output.end()}), listener) == -3;
};

struct Refusal {
  const char* rogue;
  const char* native;
  NativeCall call;
  const char* refused;  // what the line says was asked for
  int failAt = 0;       // the fallible JNI call that fails (FakeJvm::setFault), 0 for none
};

jobject listenerFor(FakeJvm& jvm, const std::string& native, bool withMethods) {
  if (native == "transferSysDiagnose") {
    return ListenerBuilder(jvm, "ProgressListener")
        .method("progressCallbackMessage", kProgressMessage)
        .method("progressCallbackPercent", kProgressPercent)
        .build();
  }
  ListenerBuilder builder(jvm, "DeleteListener");
  if (withMethods) builder.method("recordDelete", kRecordDelete);
  return builder.build();
}

class RefusedRequest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedRequest, EndsTheCallWithItsLineAndTheFailureResult) {
  const Refusal& refusal = GetParam();
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  Setting worker("TARNWICK_WORKER", TW_ROGUE_WORKER);
  Setting misbehaviour("TW_ROGUE_CASE", refusal.rogue);
  FakeJvm jvm;
  const bool lookupFails =
      std::string(refusal.rogue).find("WhileAnExceptionIsPending") != std::string::npos;
  const bool pendingCase = lookupFails || refusal.failAt > 0;
  jobject listener = listenerFor(jvm, refusal.native, !lookupFails);
  jvm.setFault({refusal.failAt});
  bool failed;
  Lines lines;
  {
    tw_test::StdoutCapture capture;
    failed = refusal.call(jvm, listener);
    lines = capture.lines();
  }
  EXPECT_TRUE(failed) << "the native's failure result";
  EXPECT_EQ(lines, Lines{std::string("ERROR: ") + refusal.native +
                         " failed: its worker process asked for " + refusal.refused +
                         ", which the call does not allow"});
  EXPECT_TRUE(jvm.callsOf(listener).empty());
  EXPECT_TRUE(jvm.clean()) << "what the call obtained is given back: "
                           << testing::PrintToString(jvm.violations());
  EXPECT_EQ(jvm.exceptionPending(), pendingCase);
}

const Refusal kRefusals[] = {
    {"UndeclaredMethod", "deletePath", kDeletePath, "the method secret ()V"},
    {"WaitOnTheListener", "deletePath", kDeletePath, "the method wait ()V"},
    {"DeclaredNameOtherSignature", "deletePath", kDeletePath,
     "the method recordDelete (Ljava/lang/Object;)V"},
    {"ConstructorOfAnArgument", "deletePath", kDeletePath,
     "the class of an object not its listener"},
    {"ArbitraryClass", "deletePath", kDeletePath, "FindClass of java/lang/Runtime"},
    {"StringClassWhereNoneIsDeclared", "deletePath", kDeletePath, "FindClass of java/lang/String"},
    {"DeleteAStringWhoseCharsAreHeld", "deletePath", kDeletePath,
     "the deletion of a string whose chars it holds"},
    {"DeleteAnArgument", "deletePath", kDeletePath, "the deletion of an argument"},
    {"WriteIntoTheArgumentArray", "transferSysDiagnose", kTransfer,
     "a write into an argument array"},
    {"ReadPastTheArgumentLimit", "transferSysDiagnose", kTransfer,
     "268435456 bytes of its argument (at most 2048)"},
    {"HugeByteArray", "getDeviceInfo", kDeviceInfo,
     "a byte[] of 2147483647 bytes (at most 67108864)"},
    {"HugeStringArray", "getDeviceUDIDs", kDeviceUdids,
     "a String[] of 2147483647 elements (at most 4096)"},
    {"HugeConsoleMessage", "deletePath", kDeletePath, "a console message of 2097152 bytes"},
    {"ManyReferences", "deletePath", kDeletePath, "more than 16 references at once"},
    {"RequestsWhileAnExceptionIsPending", "deletePath", kDeletePath,
     "NewStringUTF while an exception is pending"},
    {"StringAheadWhileAnExceptionIsPending", "deletePath", kDeletePath,
     "NewStringUTF while an exception is pending"},
    {"RequestsAfterAFailedClassAhead", "deletePath", kDeletePath,
     "GetStringUTFChars while an exception is pending", 1},
};

INSTANTIATE_TEST_SUITE_P(Rogue, RefusedRequest, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.rogue); });

// Refused or not, the call's end gives back everything: chars and references the worker still
// holds at a successful result are released and deleted, its result kept.
TEST(WorkerGrants, WhatAWorkerHoldsAtItsResultIsReleased) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice()});
  Setting worker("TARNWICK_WORKER", TW_ROGUE_WORKER);
  Setting misbehaviour("TW_ROGUE_CASE", "CharsHeldAtTheResult");
  FakeJvm jvm;
  jbyteArray info;
  Lines lines;
  {
    tw_test::StdoutCapture capture;
    info = jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid));
    lines = capture.lines();
  }
  EXPECT_EQ(info, nullptr);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(jvm.clean());
}

// A message that no native's worker sends breaks the call: a result that names one of the
// caller's own arguments, a failure record of a kind the calling side does not know or with a
// text over the limit.
TEST(WorkerGrants, AMessageNoNativeSendsBreaksTheCall) {
  for (const char* rogue :
       {"ResultIsAnArgument", "FailureOfAnUnknownKind", "FailureWithAnOverlongText"}) {
    SCOPED_TRACE(rogue);
    tw_test::VirtualDevices devices({tw_test::sampleDevice()});
    Setting worker("TARNWICK_WORKER", TW_ROGUE_WORKER);
    Setting misbehaviour("TW_ROGUE_CASE", rogue);
    FakeJvm jvm;
    Lines lines;
    jbyteArray info;
    {
      tw_test::StdoutCapture capture;
      info = jvm.invoke(Java_DeviceBattery_getDeviceInfo, jvm.newString(tw_test::kSampleUdid));
      lines = capture.lines();
    }
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(lines, Lines{"ERROR: getDeviceInfo failed: its worker process broke off the call"});
    EXPECT_TRUE(jvm.clean());
  }
}

}  // namespace
}  // namespace fakejni
