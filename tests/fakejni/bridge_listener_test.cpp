// The listener helpers that the reporting natives are built on, driven the way those natives use
// them: look the methods up, then report until a callback throws.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bridge/listener.h"
#include "fake_jvm.h"

namespace fakejni {
namespace {

using Sizes = std::vector<std::pair<std::string, int64_t>>;

// A size walk: the number of items reported, -1 when the listener lacks the method, -2 when a
// report left an exception pending.
int reportSizes(JNIEnv* env, jobject listener, const Sizes* items) {
  jmethodID record = nullptr;
  if (!tw::lookupListenerMethods(env, listener, {tw::kRecordSize}, &record)) return -1;
  int reported = 0;
  for (const auto& [path, size] : *items) {
    if (!tw::callWithTextAndSize(env, listener, record, path.c_str(), size)) return -2;
    ++reported;
  }
  return reported;
}

// A progress report: a message and a percentage per step, as the diagnostic transfer sends them.
int reportProgress(JNIEnv* env, jobject listener, int steps) {
  jmethodID methods[2] = {};
  if (!tw::lookupListenerMethods(env, listener, {tw::kProgressMessage, tw::kProgressPercent},
                                 methods)) {
    return -1;
  }
  for (int step = 1; step <= steps; ++step) {
    const std::string message = "step " + std::to_string(step);
    if (!tw::callWithText(env, listener, methods[0], message.c_str())) return -2;
    if (!tw::callWithDouble(env, listener, methods[1], 100.0 * step / steps)) return -2;
  }
  return steps;
}

jobject sizeListener(FakeJvm& jvm, int throwOn = 0) {
  return ListenerBuilder(jvm, "SizeListener")
      .method(tw::kRecordSize.name, tw::kRecordSize.signature)
      .throwOnCall(throwOn)
      .build();
}

jobject progressListener(FakeJvm& jvm, int throwOn = 0) {
  return ListenerBuilder(jvm, "ProgressListener")
      .method(tw::kProgressMessage.name, tw::kProgressMessage.signature)
      .method(tw::kProgressPercent.name, tw::kProgressPercent.signature)
      .throwOnCall(throwOn)
      .build();
}

const Sizes kThreeItems = {{"DCIM", 4096}, {"DCIM/100APPLE", int64_t(5) << 32}, {"Books", 0}};

TEST(FakeJniListener, ReportsReachTheMethodsWithTheirArguments) {
  FakeJvm jvm;
  const jobject sizes = sizeListener(jvm);
  EXPECT_EQ(jvm.invokeWithEnv(reportSizes, sizes, &kThreeItems), 3);
  EXPECT_TRUE(jvm.clean());
  const std::vector<CallRecord> calls = jvm.callsOf(sizes);
  ASSERT_EQ(calls.size(), kThreeItems.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, "recordSize");
    EXPECT_EQ(calls[i].args[0].text, kThreeItems[i].first);
    EXPECT_EQ(calls[i].args[1].integer, kThreeItems[i].second);
  }
}

TEST(FakeJniListener, ProgressAlternatesMessageAndPercent) {
  FakeJvm jvm;
  const jobject progress = progressListener(jvm);
  EXPECT_EQ(jvm.invokeWithEnv(reportProgress, progress, 2), 2);
  EXPECT_TRUE(jvm.clean());
  const std::vector<CallRecord> calls = jvm.callsOf(progress);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args[0].text, "step 1");
  EXPECT_EQ(calls[1].method, "progressCallbackPercent");
  EXPECT_EQ(calls[1].args[0].real, 50.0);
  EXPECT_EQ(calls[3].args[0].real, 100.0);
}

// Sizes and percentages pass through without narrowing.
TEST(FakeJniListener, ExtremeValuesArriveUnchanged) {
  FakeJvm jvm;
  const Sizes extremes = {{"max", std::numeric_limits<int64_t>::max()},
                          {"min", std::numeric_limits<int64_t>::min()},
                          {"above 32 bits", int64_t(1) << 33}};
  const jobject sizes = sizeListener(jvm);
  EXPECT_EQ(jvm.invokeWithEnv(reportSizes, sizes, &extremes), 3);
  const jobject progress = progressListener(jvm);
  jmethodID methods[2] = {};
  jvm.invokeWithEnv(
      tw::lookupListenerMethods, progress,
      std::initializer_list<tw::CallbackMethod>{tw::kProgressMessage, tw::kProgressPercent},
      methods);
  jvm.invokeWithEnv(tw::callWithDouble, progress, methods[1], 0.1);
  EXPECT_TRUE(jvm.clean());
  const std::vector<CallRecord> sizeCalls = jvm.callsOf(sizes);
  for (size_t i = 0; i < extremes.size(); ++i) {
    EXPECT_EQ(sizeCalls[i].args[1].integer, extremes[i].second);
  }
  EXPECT_EQ(jvm.callsOf(progress).at(0).args[0].real, 0.1);
}

// Device paths may be malformed UTF-8; the listener must still receive a valid string.
TEST(FakeJniListener, MalformedDeviceTextIsRepairedForTheCallback) {
  FakeJvm jvm;
  const Sizes items = {{"bad\xFFname", 1}, {"emoji\xF0\x9F\x98\x80", 2}};
  const jobject sizes = sizeListener(jvm);
  EXPECT_EQ(jvm.invokeWithEnv(reportSizes, sizes, &items), 2);
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(jvm.callsOf(sizes).at(0).args[0].text, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(jvm.callsOf(sizes).at(1).args[0].text, "emoji\xED\xA0\xBD\xED\xB8\x80");
}

// A missing method stops the lookup at once: JNI allows no further lookup with the
// NoSuchMethodError pending, and the ledger records any.
TEST(FakeJniListener, MissingMethodsFailTheLookup) {
  struct Case {
    const char* name;
    std::vector<tw::CallbackMethod> declared;
  };
  const Case cases[] = {
      {"none", {}},
      {"message only", {tw::kProgressMessage}},
      {"percent only", {tw::kProgressPercent}},
      {"wrong signature", {tw::kProgressMessage, {"progressCallbackPercent", "(F)V"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJvm jvm;
    ListenerBuilder builder(jvm, "ProgressListener");
    for (const tw::CallbackMethod& method : c.declared)
      builder.method(method.name, method.signature);
    const jobject listener = builder.build();
    EXPECT_EQ(jvm.invokeWithEnv(reportProgress, listener, 3), -1);
    EXPECT_EQ(jvm.pendingExceptionClass(), kNoSuchMethodError);
    EXPECT_TRUE(jvm.callsOf(listener).empty());
    EXPECT_TRUE(jvm.clean());
  }
}

// Whichever report throws, the walk stops there and leaves the exception for the Java caller.
TEST(FakeJniListener, ThrowingCallbackStopsTheWalk) {
  for (int throwOn = 1; throwOn <= int(kThreeItems.size()); ++throwOn) {
    SCOPED_TRACE(throwOn);
    FakeJvm jvm;
    const jobject sizes = sizeListener(jvm, throwOn);
    EXPECT_EQ(jvm.invokeWithEnv(reportSizes, sizes, &kThreeItems), -2);
    EXPECT_EQ(jvm.callsOf(sizes).size(), size_t(throwOn));
    EXPECT_EQ(jvm.pendingExceptionClass(), kRuntimeException);
    EXPECT_TRUE(jvm.clean());
  }
  for (int throwOn = 1; throwOn <= 4; ++throwOn) {
    SCOPED_TRACE(throwOn);
    FakeJvm jvm;
    const jobject progress = progressListener(jvm, throwOn);
    EXPECT_EQ(jvm.invokeWithEnv(reportProgress, progress, 2), -2);
    EXPECT_EQ(jvm.callsOf(progress).size(), size_t(throwOn));
    EXPECT_TRUE(jvm.clean());
  }
}

// Every allocation and lookup of a walk, failed in turn.
TEST(FakeJniListener, JniFaultSweep) {
  struct Walk {
    const char* name;
    std::function<jobject(FakeJvm&)> listener;
    std::function<int(FakeJvm&, jobject)> run;
    int expectedFallibleCalls;  // GetObjectClass, the lookups, a string per text callback
  };
  const Walk walks[] = {
      {"sizes", [](FakeJvm& jvm) { return sizeListener(jvm); },
       [](FakeJvm& jvm, jobject l) { return jvm.invokeWithEnv(reportSizes, l, &kThreeItems); },
       1 + 1 + 3},
      {"progress", [](FakeJvm& jvm) { return progressListener(jvm); },
       [](FakeJvm& jvm, jobject l) { return jvm.invokeWithEnv(reportProgress, l, 3); }, 1 + 2 + 3},
  };
  for (const Walk& walk : walks) {
    FakeJvm unfaulted;
    walk.run(unfaulted, walk.listener(unfaulted));
    const int n = unfaulted.fallibleCalls();
    EXPECT_EQ(n, walk.expectedFallibleCalls) << walk.name;
    for (int k = 1; k <= n; ++k) {
      SCOPED_TRACE(std::string(walk.name) + " k=" + std::to_string(k));
      FakeJvm jvm;
      const jobject listener = walk.listener(jvm);
      jvm.setFault({k});
      EXPECT_LT(walk.run(jvm, listener), 0);
      EXPECT_EQ(jvm.pendingExceptionClass(), jvm.injectedException());
      EXPECT_TRUE(jvm.clean());
    }
  }
}

// Each callback string is deleted after its call, so a long walk stays within the local
// references JNI guarantees.
TEST(FakeJniListener, LongWalkStaysWithinGuaranteedLocalRefs) {
  FakeJvm jvm;
  Sizes many;
  for (int i = 0; i < 1000; ++i) many.emplace_back("file" + std::to_string(i), i);
  const jobject sizes = sizeListener(jvm);
  EXPECT_EQ(jvm.invokeWithEnv(reportSizes, sizes, &many), 1000);
  EXPECT_TRUE(jvm.clean());
}

}  // namespace
}  // namespace fakejni
