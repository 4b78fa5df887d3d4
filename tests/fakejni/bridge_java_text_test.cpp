// Device text reaches Java through newJavaString; whatever bytes the device sent, the VM must be
// handed well-formed modified UTF-8 (the fake records anything else as a violation).
#include <gtest/gtest.h>

#include "bridge/java_text.h"
#include "fake_jvm.h"

namespace fakejni {
namespace {

struct TextCase {
  const char* name;
  const char* deviceText;
  const char* javaBytes;
};

const TextCase kTexts[] = {
    {"Ascii", "iPhone", "iPhone"},
    {"TwoAndThreeByte", "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},
    {"Empty", "", ""},
    {"FourByteBecomesSurrogatePair", "a\xF0\x9F\x98\x80z", "a\xED\xA0\xBD\xED\xB8\x80z"},
    {"HighestCodePoint", "\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},
    {"StrayContinuation",
     "a\x80"
     "b",
     "a\xEF\xBF\xBD"
     "b"},
    {"TruncatedAtEnd", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Overlong", "\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"BeyondUnicode", "\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Latin1Byte", "Andr\xE9", "Andr\xEF\xBF\xBD"},
};

class FakeJniJavaText : public testing::TestWithParam<TextCase> {};

TEST_P(FakeJniJavaText, VmReceivesWellFormedModifiedUtf8) {
  FakeJvm jvm;
  const jstring text = jvm.invokeWithEnv(tw::newJavaString, GetParam().deviceText);
  EXPECT_TRUE(jvm.clean());
  EXPECT_EQ(jvm.stringValue(text), GetParam().javaBytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, FakeJniJavaText, testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Long ASCII runs are checked eight bytes at a time: a character that needs converting is found
// wherever it falls against those words, also in the last few bytes before the end.
TEST(FakeJniJavaTextRuns, ConversionAtEveryOffsetOfALongText) {
  const std::string run(20, 'x');
  struct Inner {
    const char* device;
    const char* java;
  };
  for (const Inner inner : {Inner{"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
                            Inner{"\xE9", "\xEF\xBF\xBD"}, Inner{"\xC3\xA9", "\xC3\xA9"}}) {
    for (size_t at = 0; at <= run.size(); ++at) {
      SCOPED_TRACE("at " + std::to_string(at));
      const std::string device = run.substr(0, at) + inner.device + run.substr(at);
      FakeJvm jvm;
      const jstring text = jvm.invokeWithEnv(tw::newJavaString, device.c_str());
      EXPECT_TRUE(jvm.clean());
      EXPECT_EQ(jvm.stringValue(text), run.substr(0, at) + inner.java + run.substr(at));
    }
  }
}

TEST(FakeJniJavaTextFault, AllocationFailureLeavesOutOfMemoryPending) {
  for (const char* text : {"plain", "a\xF0\x9F\x98\x80z"}) {
    FakeJvm jvm;
    jvm.setFault({1});
    EXPECT_EQ(jvm.invokeWithEnv(tw::newJavaString, text), nullptr);
    EXPECT_EQ(jvm.pendingExceptionClass(), kOutOfMemoryError);
    EXPECT_TRUE(jvm.clean());
  }
}

// Text that leaves the VM to name a file or an application goes out as standard UTF-8.
struct OutgoingCase {
  const char* name;
  const char* javaBytes;
  const char* standardBytes;
};

const OutgoingCase kOutgoing[] = {
    {"Ascii", "/tmp/icon.png", "/tmp/icon.png"},
    {"TwoAndThreeByte", "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},
    {"SurrogatePairBecomesFourBytes", "a\xED\xA0\xBD\xED\xB8\x80z.png", "a\xF0\x9F\x98\x80z.png"},
    {"HighestCodePoint", "\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"TwoPairsInARow", "\xED\xA0\xBD\xED\xB8\x80\xED\xA0\xBD\xED\xB8\x81",
     "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
    // A lone surrogate has no standard UTF-8 form; it is passed on as the VM wrote it.
    {"LoneHighSurrogateKept", "a\xED\xA0\xBDz", "a\xED\xA0\xBDz"},
    {"LowBeforeHighKept", "\xED\xB8\x80\xED\xA0\xBD", "\xED\xB8\x80\xED\xA0\xBD"},
    {"Empty", "", ""},
};

class FakeJniOutgoingText : public testing::TestWithParam<OutgoingCase> {};

TEST_P(FakeJniOutgoingText, LeavesAsStandardUtf8) {
  FakeJvm jvm;
  const jstring jtext = jvm.newString(GetParam().javaBytes);
  std::string standard;
  jvm.invokeWithEnv(
      [&standard](JNIEnv* env, jstring text) {
        tw::StandardUtf8 chars(env, text);
        standard = chars ? chars.get() : "(null)";
      },
      jtext);
  EXPECT_EQ(standard, GetParam().standardBytes);
  EXPECT_TRUE(jvm.clean());
}

INSTANTIATE_TEST_SUITE_P(Texts, FakeJniOutgoingText, testing::ValuesIn(kOutgoing),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FakeJniOutgoingTextFault, NullAndUnsuppliedCharactersGiveNoText) {
  FakeJvm jvm;
  std::pair<bool, bool> absentAndEmpty;
  const auto convert = [&absentAndEmpty](JNIEnv* env, jstring text) {
    tw::StandardUtf8 chars(env, text);
    absentAndEmpty = {chars.absent(), chars.get() == nullptr};
  };
  jvm.invokeWithEnv(convert, jstring{nullptr});
  EXPECT_EQ(absentAndEmpty, std::make_pair(true, true));
  const jstring jtext = jvm.newString("x");
  jvm.setFault({1});
  jvm.invokeWithEnv(convert, jtext);
  EXPECT_EQ(absentAndEmpty, std::make_pair(false, true));
  EXPECT_EQ(jvm.pendingExceptionClass(), kOutOfMemoryError);
  EXPECT_TRUE(jvm.clean());
}

}  // namespace
}  // namespace fakejni
