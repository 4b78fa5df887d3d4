#include "native_calls.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "support/jvm.h"
#include "support/virtual_device.h"

namespace tw_bench {
namespace {

namespace fs = std::filesystem;

constexpr char kBatteryDomain[] = "com.apple.mobile.battery";
constexpr char kMissingPath[] = "/no such path";

jobject newObject(JNIEnv* env, const char* className) {
  jclass type = env->FindClass(className);
  if (!type) throw std::runtime_error(std::string(className) + " is not on the class path");
  jobject object = env->NewObject(type, env->GetMethodID(type, "<init>", "()V"));
  env->DeleteLocalRef(type);
  return object;
}

jbyteArray pathBytes(JNIEnv* env, const std::string& path) {
  jbyteArray bytes = env->NewByteArray(jsize(path.size()));
  env->SetByteArrayRegion(bytes, 0, jsize(path.size()),
                          reinterpret_cast<const jbyte*>(path.data()));
  return bytes;
}

// The call, then what it wrote below path removed; false also when it wrote nothing there.
Call thenRemoved(Call call, const std::string& path) {
  return [call, path] {
    const bool ok = call();
    std::error_code failed;
    const bool written = fs::exists(path, failed);
    fs::remove_all(path, failed);
    return ok && written;
  };
}

}  // namespace

Call deviceInfoCall(JNIEnv* env, const std::string& udid) {
  return staticObjectCall(env, "getDeviceInfo", "(Ljava/lang/String;)[B",
                          tw_test::javaString(env, udid.c_str()));
}

Call directorySizesCall(JNIEnv* env, const std::string& udid) {
  return staticVoidCall(env, "getMediaDirectorySizes", "(Ljava/lang/String;Ljava/lang/Object;)V",
                        tw_test::javaString(env, udid.c_str()), newObject(env, "WalkProbe$Quiet"));
}

Call transferCall(JNIEnv* env, const std::string& udid, const std::string& scratch) {
  const std::string output = scratch + "/archives";
  return thenRemoved(
      staticIntCall(env, "transferSysDiagnose", "(Ljava/lang/String;[BLjava/lang/Object;)I",
                    tw_test::javaString(env, udid.c_str()), pathBytes(env, output),
                    newObject(env, "SilentProgressListener")),
      output);
}

std::vector<NativeCall> everyNative(JNIEnv* env, const std::string& udid,
                                    const std::string& scratch) {
  const auto text = [env](const std::string& value) {
    return tw_test::javaString(env, value.c_str());
  };
  const char* oneText = "(Ljava/lang/String;)Ljava/lang/String;";
  const std::string icon = scratch + "/icon.png";
  return {
      {"getDeviceUDIDs", staticObjectCall(env, "getDeviceUDIDs", "()[Ljava/lang/String;")},
      {"getDeviceInfo", deviceInfoCall(env, udid)},
      {"getDeviceInfoForDomain",
       staticObjectCall(env, "getDeviceInfoForDomain", "(Ljava/lang/String;Ljava/lang/String;)[B",
                        text(udid), text(kBatteryDomain))},
      {"getBatteryInfo", staticObjectCall(env, "getBatteryInfo", oneText, text(udid))},
      {"printMediaDirectory",
       staticVoidCall(env, "printMediaDirectory", "(Ljava/lang/String;)V", text(udid))},
      {"getMediaDirectorySizes", directorySizesCall(env, udid)},
      {"deletePath",
       staticIntCall(env, "deletePath", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/Object;)I",
                     text(udid), text(kMissingPath), newObject(env, "WalkProbe$Quiet"))},
      {"getAppInfo", staticObjectCall(env, "getAppInfo", oneText, text(udid))},
      {"getAppIcon",
       thenRemoved(staticVoidCall(env, "getAppIcon",
                                  "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
                                  text(udid), text(tw_test::kSampleIconBundle), text(icon)),
                   icon)},
      {"getAppLayout", staticObjectCall(env, "getAppLayout", oneText, text(udid))},
      {"transferSysDiagnose", transferCall(env, udid, scratch)},
  };
}

}  // namespace tw_bench
