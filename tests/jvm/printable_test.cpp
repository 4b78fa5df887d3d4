// How tarnwick escapes the text it prints (its Printable class), code unit by code unit: Java
// strings hold UTF-16, so a lone surrogate, which no device text the library hands over holds,
// is escaped like a control character, while a surrogate pair (an emoji) prints as it is.
#include <string>
#include <vector>

#include "jvm/jvm_fixture.h"

namespace tw_test {
namespace {

class PrintableText : public JvmTest {
 protected:
  std::u16string shown(const std::u16string& text) {
    jclass printable = env->FindClass("org/tarnwick/cli/Printable");
    jmethodID of =
        env->GetStaticMethodID(printable, "of", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring argument = javaStringOfUtf16(env, text);
    auto result = static_cast<jstring>(env->CallStaticObjectMethod(printable, of, argument));
    std::u16string copy = u"(threw " + toUtf16(takeException(env)) + u")";
    if (result) {
      const jchar* units = env->GetStringChars(result, nullptr);
      copy.assign(reinterpret_cast<const char16_t*>(units), size_t(env->GetStringLength(result)));
      env->ReleaseStringChars(result, units);
    }
    for (jobject local : {jobject(printable), jobject(argument), jobject(result)}) {
      env->DeleteLocalRef(local);
    }
    return copy;
  }

  static std::u16string toUtf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }
};

struct Case {
  const char* what;
  std::u16string text;
  std::u16string shown;
};

TEST_F(PrintableText, EscapesControlsAndLoneSurrogatesOnly) {
  const std::vector<Case> cases = {
      {"empty", u"", u""},
      {"non-ASCII, unchanged", u"Fotos \u2013 \u00dc \u7167\u7247 \u00a0",
       u"Fotos \u2013 \u00dc \u7167\u7247 \u00a0"},
      {"a surrogate pair, unchanged", u"smile \U0001F600", u"smile \U0001F600"},
      {"a backslash alone, not doubled", u"C:\\dir", u"C:\\dir"},
      {"named controls", u"a\nb\tc\rd", u"a\\nb\\tc\\rd"},
      {"other C0 controls and DEL", std::u16string(1, u'\0') + u"\u0007\u001b\u001f \u007f",
       u"\\x00\\x07\\x1b\\x1f \\x7f"},
      {"C1 controls, and the first character after them", u"\u0080\u0085\u009b\u009f\u00a0",
       u"\\u0080\\u0085\\u009b\\u009f\u00a0"},
      {"a backslash beside a control, doubled", u"C:\\dir\n", u"C:\\\\dir\\n"},
      {"a lone high surrogate", u"a" + std::u16string(1, char16_t(0xd800)) + u"b", u"a\\ud800b"},
      {"a lone low surrogate at the end", u"a" + std::u16string(1, char16_t(0xdc00)), u"a\\udc00"},
      {"a pair in the wrong order", std::u16string{char16_t(0xde00), char16_t(0xd83d)},
       u"\\ude00\\ud83d"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(shown(c.text) == c.shown) << c.what;
  }
}

}  // namespace
}  // namespace tw_test
