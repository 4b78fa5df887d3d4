// The harness must catch what a real VM punishes, or every sweep that trusts it proves nothing:
// each misuse below is one a native could plausibly make.
#include "fake_jvm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fake_jvm_internal.h"
#include "modified_utf8.h"

namespace fakejni {
namespace {

using testing::HasSubstr;

struct Misuse {
  const char* name;
  std::function<jobject(FakeJvm&, JNIEnv*)> frame;  // the frame's result
  const char* expectedViolation;
};

jobject leakString(FakeJvm&, JNIEnv* env) {
  env->NewStringUTF("leaked");
  return nullptr;
}

jobject keepChars(FakeJvm& jvm, JNIEnv* env) {
  env->GetStringUTFChars(jvm.newString("kept"), nullptr);
  return nullptr;
}

jobject releaseTwice(FakeJvm& jvm, JNIEnv* env) {
  jstring text = jvm.newString("twice");
  const char* chars = env->GetStringUTFChars(text, nullptr);
  env->ReleaseStringUTFChars(text, chars);
  env->ReleaseStringUTFChars(text, chars);
  return nullptr;
}

jobject releaseOnOtherString(FakeJvm& jvm, JNIEnv* env) {
  const char* chars = env->GetStringUTFChars(jvm.newString("mine"), nullptr);
  env->ReleaseStringUTFChars(jvm.newString("other"), chars);
  return nullptr;
}

jobject lookupAfterMissingMethod(FakeJvm& jvm, JNIEnv* env) {
  jclass type = env->GetObjectClass(jvm.newObjectArgument("Empty"));
  env->GetMethodID(type, "missing", "()V");
  env->GetMethodID(type, "alsoMissing", "()V");
  env->DeleteLocalRef(type);
  return nullptr;
}

jobject useDeleted(FakeJvm&, JNIEnv* env) {
  jstring text = env->NewStringUTF("gone");
  env->DeleteLocalRef(text);
  env->GetStringUTFLength(text);
  return nullptr;
}

jobject deleteTwice(FakeJvm&, JNIEnv* env) {
  jstring text = env->NewStringUTF("gone");
  env->DeleteLocalRef(text);
  env->DeleteLocalRef(text);
  return nullptr;
}

jobject storePastEnd(FakeJvm&, JNIEnv* env) {
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray array = env->NewObjectArray(2, stringClass, nullptr);
  env->SetObjectArrayElement(array, 2, nullptr);
  env->DeleteLocalRef(stringClass);
  return array;
}

jobject readByteBeforeStart(FakeJvm&, JNIEnv* env) {
  jbyteArray array = env->NewByteArray(4);
  jbyte byte = 0;
  env->GetByteArrayRegion(array, -1, 1, &byte);
  return array;
}

jobject writeBytesPastEnd(FakeJvm&, JNIEnv* env) {
  jbyteArray array = env->NewByteArray(4);
  const jbyte bytes[5] = {};
  env->SetByteArrayRegion(array, 0, 5, bytes);
  return array;
}

jobject storeClassInStringArray(FakeJvm&, JNIEnv* env) {
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray array = env->NewObjectArray(1, stringClass, nullptr);
  env->SetObjectArrayElement(array, 0, stringClass);
  env->DeleteLocalRef(stringClass);
  return array;
}

jobject fourByteUtf8(FakeJvm&, JNIEnv* env) { return env->NewStringUTF("\xF0\x9F\x98\x80"); }

jobject resultWithPendingException(FakeJvm& jvm, JNIEnv* env) {
  jvm.throwNew(kRuntimeException, "from a callback");
  return env->ExceptionCheck() ? jvm.newString("result") : nullptr;
}

jobject swallowException(FakeJvm& jvm, JNIEnv* env) {
  jvm.throwNew(kRuntimeException, "from a callback");
  env->ExceptionClear();
  return nullptr;
}

jobject seventeenLiveRefs(FakeJvm&, JNIEnv* env) {
  jstring refs[kGuaranteedLocalRefs + 1];
  for (jstring& ref : refs) ref = env->NewStringUTF("many");
  for (jstring ref : refs) env->DeleteLocalRef(ref);
  return nullptr;
}

jobject returnDeleted(FakeJvm&, JNIEnv* env) {
  jstring text = env->NewStringUTF("gone");
  env->DeleteLocalRef(text);
  return text;
}

jobject classForStringParameter(FakeJvm& jvm, JNIEnv* env) {
  jvm.defineMethod("Listener", "recordDelete", "(Ljava/lang/String;)V", {});
  jobject listener = jvm.newObjectArgument("Listener");
  jclass type = env->GetObjectClass(listener);
  env->CallVoidMethod(listener, env->GetMethodID(type, "recordDelete", "(Ljava/lang/String;)V"),
                      type);
  env->DeleteLocalRef(type);
  return nullptr;
}

jobject keepThrowable(FakeJvm& jvm, JNIEnv* env) {
  jvm.throwNew(kRuntimeException, "from a callback");
  env->ExceptionOccurred();
  return nullptr;
}

jobject bogusReference(FakeJvm&, JNIEnv* env) {
  int notAnObject = 0;
  env->GetStringUTFLength(reinterpret_cast<jstring>(&notAnObject));
  return nullptr;
}

jobject otherThread(FakeJvm& jvm, JNIEnv* env) {
  jstring text = jvm.newString("x");
  std::thread([&] { env->GetStringUTFLength(text); }).join();
  return nullptr;
}

jobject callMethodOfOtherClass(FakeJvm& jvm, JNIEnv* env) {
  jvm.defineMethod("A", "run", "()V", {});
  jvm.defineMethod("B", "run", "()V", {});
  jobject a = jvm.newObjectArgument("A");
  jobject b = jvm.newObjectArgument("B");
  jclass type = env->GetObjectClass(a);
  env->CallVoidMethod(b, env->GetMethodID(type, "run", "()V"));
  env->DeleteLocalRef(type);
  return nullptr;
}

const Misuse kMisuses[] = {
    {"LeakedLocalRef", leakString, "local reference from NewStringUTF leaked"},
    {"CharsNeverReleased", keepChars, "GetStringUTFChars of \"kept\" never released"},
    {"CharsReleasedTwice", releaseTwice, "already released"},
    {"CharsReleasedOnOtherString", releaseOnOtherString, "released on another string"},
    {"CallWithExceptionPending", lookupAfterMissingMethod,
     "GetMethodID called with java/lang/NoSuchMethodError pending"},
    {"UseOfDeletedRef", useDeleted, "use of a deleted local reference (made by NewStringUTF)"},
    {"DeletedTwice", deleteTwice, "reference already deleted"},
    {"ObjectArrayIndexPastEnd", storePastEnd, "range [2, +1) outside an array of 2"},
    {"ByteRegionBeforeStart", readByteBeforeStart, "range [-1, +1) outside an array of 4"},
    {"ByteRegionPastEnd", writeBytesPastEnd, "range [0, +5) outside an array of 4"},
    {"ArrayStoreOfWrongType", storeClassInStringArray, "stored in an array of java/lang/String"},
    {"MalformedModifiedUtf8", fourByteUtf8, "malformed modified UTF-8 at byte 0"},
    {"ResultWithPendingException", resultWithPendingException, "non-null result returned"},
    {"NativeClearsException", swallowException, "discarded java/lang/RuntimeException"},
    {"TooManyLiveLocalRefs", seventeenLiveRefs, "more than 16 local references live at once"},
    {"ReturnsDeletedRef", returnDeleted, "returned a deleted reference"},
    {"WrongArgumentType", classForStringParameter, "passed for a String parameter"},
    {"LeakedThrowableRef", keepThrowable, "local reference from ExceptionOccurred leaked"},
    {"ForeignReference", bogusReference, "no reference this VM handed out"},
    {"CallOnOtherThread", otherThread, "on a thread other than the env's"},
    {"MethodOfOtherClass", callMethodOfOtherClass, "method of A called on a B"},
};

class FakeJniLedgerMisuse : public testing::TestWithParam<Misuse> {};

TEST_P(FakeJniLedgerMisuse, IsRecorded) {
  FakeJvm jvm;
  const Misuse& misuse = GetParam();
  jvm.invokeWithEnv([&](JNIEnv* env) { return misuse.frame(jvm, env); });
  const testing::AssertionResult verdict = jvm.clean();
  ASSERT_FALSE(verdict);
  EXPECT_THAT(verdict.message(), HasSubstr(misuse.expectedViolation));
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeJniLedgerMisuse, testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

// The same acquisitions, properly paired, leave nothing behind; this includes what JNI permits
// with an exception pending.
TEST(FakeJniLedger, PairedAcquisitionsAreClean) {
  FakeJvm jvm;
  jstring argument = jvm.newString("udid");
  jobject result = jvm.invokeWithEnv([&](JNIEnv* env) -> jobject {
    const char* chars = env->GetStringUTFChars(argument, nullptr);
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray array = env->NewObjectArray(1, stringClass, nullptr);
    jstring element = env->NewStringUTF(chars);
    env->SetObjectArrayElement(array, 0, element);
    env->DeleteLocalRef(element);
    env->DeleteLocalRef(stringClass);
    jvm.throwNew(kRuntimeException, "from a callback");
    jthrowable thrown = env->ExceptionOccurred();
    if (env->ExceptionCheck()) env->DeleteLocalRef(thrown);
    env->ReleaseStringUTFChars(argument, chars);
    env->DeleteLocalRef(array);
    return nullptr;
  });
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(jvm.pendingExceptionClass(), kRuntimeException);
}

TEST(FakeJniLedger, ReturnedResultIsTheCallersAndReadable) {
  FakeJvm jvm;
  jobject result = jvm.invokeWithEnv([](JNIEnv* env) -> jobject {
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray array = env->NewObjectArray(2, stringClass, nullptr);
    jstring element = env->NewStringUTF("second");
    env->SetObjectArrayElement(array, 1, element);
    env->DeleteLocalRef(element);
    env->DeleteLocalRef(stringClass);
    return array;
  });
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(jvm.stringArray(result),
            (std::vector<std::optional<std::string>>{std::nullopt, std::string("second")}));
}

// What the natives that take a byte[] and walk arrays will do: read the caller's data back.
TEST(FakeJniLedger, ArgumentArraysReadBack) {
  FakeJvm jvm;
  const jbyteArray path = jvm.newByteArrayArgument({'/', 't', 'm', 'p'});
  std::string read;
  jvm.invokeWithEnv([&](JNIEnv* env) {
    const jsize length = env->GetArrayLength(path);
    std::vector<jbyte> buffer(size_t(length), 0);
    env->GetByteArrayRegion(path, 0, length, buffer.data());
    read.assign(buffer.begin(), buffer.end());
    jclass stringClass = env->FindClass("java/lang/String");
    jstring first = env->NewStringUTF("first");
    jobjectArray array = env->NewObjectArray(1, stringClass, first);
    jobject element = env->GetObjectArrayElement(array, 0);
    EXPECT_EQ(env->GetStringUTFLength(static_cast<jstring>(element)), 5);
    for (jobject ref : {jobject(stringClass), jobject(first), jobject(array), element}) {
      env->DeleteLocalRef(ref);
    }
  });
  EXPECT_EQ(read, "/tmp");
  EXPECT_TRUE(jvm.clean());
}

// A fault makes the k-th fallible call fail as the VM would; the counter covers exactly the calls
// that can fail, so that a sweep over 1..N reaches each of them once.
TEST(FakeJniFaults, FailTheChosenCallWithTheVmsException) {
  struct Case {
    int failAt;
    const char* exception;
  };
  for (const Case& c : {Case{1, kOutOfMemoryError}, Case{2, kNoSuchMethodError},
                        Case{3, kOutOfMemoryError}, Case{4, kOutOfMemoryError}}) {
    SCOPED_TRACE(c.failAt);
    FakeJvm jvm;
    jvm.defineMethod("L", "run", "()V", {});
    jobject listener = jvm.newObjectArgument("L");
    jvm.setFault({c.failAt});
    int reached = 0;
    jvm.invokeWithEnv([&](JNIEnv* env) {
      jclass type = env->GetObjectClass(listener);
      if (!type) return;
      ++reached;
      jmethodID run = env->GetMethodID(type, "run", "()V");
      env->DeleteLocalRef(type);
      if (!run) return;
      ++reached;
      jstring text = env->NewStringUTF("x");
      if (!text) return;
      ++reached;
      env->DeleteLocalRef(text);
      jbyteArray bytes = env->NewByteArray(1);
      if (!bytes) return;
      ++reached;
      env->DeleteLocalRef(bytes);
    });
    EXPECT_EQ(reached, c.failAt - 1);
    EXPECT_EQ(jvm.pendingExceptionClass(), c.exception);
    EXPECT_EQ(jvm.fallibleCalls(), c.failAt);
    EXPECT_TRUE(jvm.clean());
  }
}

TEST(FakeJniFaults, UnknownClassAndMethodFailWithoutAFault) {
  FakeJvm jvm;
  jvm.invokeWithEnv([&](JNIEnv* env) { EXPECT_EQ(env->FindClass("no/Such"), nullptr); });
  EXPECT_EQ(jvm.pendingExceptionClass(), kNoClassDefFoundError);
  EXPECT_TRUE(jvm.clean());
}

// Variadic arguments arrive promoted; the array form does not. Both must give the Java method
// what the native passed.
TEST(FakeJniCalls, ArgumentsAreDecodedBySignature) {
  FakeJvm jvm;
  const std::string signature = "(ZBCSIJFD[BLjava/lang/String;)V";
  jvm.defineMethod("Mixed", "take", signature, {});
  jobject receiver = jvm.newObjectArgument("Mixed");
  jbyteArray bytes = jvm.newByteArrayArgument({1, 2});
  jstring text = jvm.newString("t\xC3\xA9xt");
  jvm.invokeWithEnv([&](JNIEnv* env) {
    jclass type = env->GetObjectClass(receiver);
    jmethodID take = env->GetMethodID(type, "take", signature.c_str());
    // The C++ wrapper reaches the va_list slot; a C caller reaches the variadic one.
    env->CallVoidMethod(receiver, take, JNI_TRUE, jbyte(-2), jchar(0x263A), jshort(-300),
                        jint(-70000), jlong(1) << 40, jfloat(1.5f), 2.25, bytes, text);
    env->functions->CallVoidMethod(env, receiver, take, JNI_TRUE, jbyte(-2), jchar(0x263A),
                                   jshort(-300), jint(-70000), jlong(1) << 40, jfloat(1.5f), 2.25,
                                   bytes, text);
    jvalue values[10];
    values[0].z = JNI_TRUE;
    values[1].b = -2;
    values[2].c = 0x263A;
    values[3].s = -300;
    values[4].i = -70000;
    values[5].j = jlong(1) << 40;
    values[6].f = 1.5f;
    values[7].d = 2.25;
    values[8].l = bytes;
    values[9].l = text;
    env->CallVoidMethodA(receiver, take, values);
    env->DeleteLocalRef(type);
  });
  EXPECT_TRUE(jvm.clean());
  const std::vector<CallRecord> calls = jvm.callsOf(receiver);
  ASSERT_EQ(calls.size(), 3u);
  for (const CallRecord& call : calls) {
    ASSERT_EQ(call.args.size(), 10u);
    EXPECT_EQ(call.args[0].integer, 1);
    EXPECT_EQ(call.args[1].integer, -2);
    EXPECT_EQ(call.args[2].integer, 0x263A);
    EXPECT_EQ(call.args[3].integer, -300);
    EXPECT_EQ(call.args[4].integer, -70000);
    EXPECT_EQ(call.args[5].integer, int64_t(1) << 40);
    EXPECT_EQ(call.args[6].real, 1.5);
    EXPECT_EQ(call.args[7].real, 2.25);
    EXPECT_FALSE(call.args[8].isNull);
    EXPECT_EQ(call.args[9].text, "t\xC3\xA9xt");
  }
}

TEST(FakeJniCalls, ListenerThrowsOnTheChosenCall) {
  FakeJvm jvm;
  std::vector<std::string> seen;
  jobject listener = ListenerBuilder(jvm, "DeleteListener")
                         .method("recordDelete", "(Ljava/lang/String;)V",
                                 [&](const CallRecord& call) { seen.push_back(call.args[0].text); })
                         .throwOnCall(2)
                         .build();
  jvm.invokeWithEnv([&](JNIEnv* env) {
    jclass type = env->GetObjectClass(listener);
    jmethodID record = env->GetMethodID(type, "recordDelete", "(Ljava/lang/String;)V");
    env->DeleteLocalRef(type);
    for (const char* path : {"a", "b", "c"}) {
      jstring jpath = env->NewStringUTF(path);
      env->CallVoidMethod(listener, record, jpath);
      env->DeleteLocalRef(jpath);
      if (env->ExceptionCheck()) return;
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(jvm.pendingExceptionClass(), kRuntimeException);
  EXPECT_TRUE(jvm.clean());
}

// The VM reads NewStringUTF input as modified UTF-8; these are the forms it misreads.
TEST(FakeJniModifiedUtf8, FirstMalformedByte) {
  struct Case {
    const char* bytes;
    std::optional<size_t> malformedAt;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC0\x80", std::nullopt},                  // the encoded NUL
      {"caf\xC3\xA9", std::nullopt},               // two bytes
      {"\xE2\x82\xAC", std::nullopt},              // three bytes
      {"\xED\xA0\xBD\xED\xB8\x80", std::nullopt},  // a surrogate pair
      {"\xF0\x9F\x98\x80", 0},                     // four-byte UTF-8
      {"ab\x80", 2},                               // stray continuation byte
      {"a\xC3", 1},                                // truncated
      {"\xE2\x82", 0},                             // truncated
      {"\xC1\xBF", 0},                             // overlong
      {"x\xE0\x80\x80", 1},                        // overlong
      {"\xC3\x28", 0},                             // lead without continuation
      {"\xFF", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstMalformedByte(c.bytes), c.malformedAt) << escapeBytes(c.bytes);
  }
}

// Each slot traps with its own name, so an unimplemented function is named when a native uses it.
TEST(FakeJniTrapsDeathTest, UnimplementedFunctionsAbortNamingTheSlot) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  EXPECT_DEATH(env->GetVersion(), "#4 GetVersion is not implemented");
  EXPECT_DEATH(env->NewGlobalRef(nullptr), "#21 NewGlobalRef is not implemented");
  // The C++ wrappers of the variadic calls go to the va_list slot; C callers reach the other.
  EXPECT_DEATH(env->CallIntMethod(nullptr, nullptr), "#50 CallIntMethodV is not implemented");
  EXPECT_DEATH(env->functions->CallIntMethod(env, nullptr, nullptr),
               "#49 CallIntMethod is not implemented");
  EXPECT_DEATH(env->GetStringChars(nullptr, nullptr), "GetStringChars is not implemented");
  EXPECT_DEATH(env->ExceptionDescribe(), "ExceptionDescribe is not implemented");
}

TEST(FakeJniTraps, SlotNamesFollowJniH) {
  EXPECT_STREQ(jniSlotName(0), "reserved0");
  EXPECT_STREQ(jniSlotName(4), "GetVersion");
  EXPECT_STREQ(jniSlotName(167), "NewStringUTF");
  EXPECT_EQ(jniSlotName(sizeof(JNINativeInterface_) / sizeof(void*)), nullptr);
}

}  // namespace
}  // namespace fakejni
