#include "native_floors.h"

#include <fcntl.h>
#include <libimobiledevice/diagnostics_relay.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/sbservices.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tw_bench {
namespace {

constexpr char kInfoLabel[] = "ideviceinfo";
constexpr char kDiagnosticsLabel[] = "idevicediagnostics";
constexpr char kSpringBoardLabel[] = "Tarnwick Vantry";

// The characters of a string argument, released when the floor returns, as every native does.
class Chars {
 public:
  Chars(JNIEnv* env, jstring text)
      : env_(env), text_(text), chars_(env->GetStringUTFChars(text, nullptr)) {}
  ~Chars() {
    if (chars_) env_->ReleaseStringUTFChars(text_, chars_);
  }
  Chars(const Chars&) = delete;
  Chars& operator=(const Chars&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_;
};

jstring xmlString(JNIEnv* env, plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  jstring text = xml ? env->NewStringUTF(xml) : nullptr;
  std::free(xml);
  return text;
}

jbyteArray binaryBytes(JNIEnv* env, plist_t node) {
  char* buffer = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &buffer, &length);
  jbyteArray bytes = nullptr;
  if (buffer && length > 0) {
    bytes = env->NewByteArray(jsize(length));
    if (bytes) {
      env->SetByteArrayRegion(bytes, 0, jsize(length), reinterpret_cast<const jbyte*>(buffer));
    }
  }
  std::free(buffer);
  return bytes;
}

jstring gasGaugeXml(JNIEnv* env, idevice_t device, lockdownd_service_descriptor_t service) {
  diagnostics_relay_client_t relay = nullptr;
  if (diagnostics_relay_client_new(device, service, &relay) != DIAGNOSTICS_RELAY_E_SUCCESS) {
    return nullptr;
  }
  jstring text = nullptr;
  plist_t report = nullptr;
  if (diagnostics_relay_request_diagnostics(relay, "GasGauge", &report) ==
          DIAGNOSTICS_RELAY_E_SUCCESS &&
      report) {
    text = xmlString(env, report);
    plist_free(report);
  }
  diagnostics_relay_client_free(relay);
  return text;
}

jstring browseXml(JNIEnv* env, idevice_t device, lockdownd_service_descriptor_t service) {
  instproxy_client_t proxy = nullptr;
  if (instproxy_client_new(device, service, &proxy) != INSTPROXY_E_SUCCESS) return nullptr;
  plist_t options = instproxy_client_options_new();
  instproxy_client_options_set_return_attributes(options, "CFBundleIdentifier",
                                                 "CFBundleDisplayName", "StaticDiskUsage",
                                                 "DynamicDiskUsage", "ApplicationType", nullptr);
  plist_t apps = nullptr;
  instproxy_browse(proxy, options, &apps);
  jstring text = nullptr;
  if (apps && plist_get_node_type(apps) == PLIST_ARRAY) text = xmlString(env, apps);
  plist_free(apps);
  instproxy_client_options_free(options);
  instproxy_client_free(proxy);
  return text;
}

// A safe write follows no link planted at the path.
void writeIcon(const char* path, const char* png, uint64_t length) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    close(fd);
    return;
  }
  std::fwrite(png, 1, length, file);
  std::fclose(file);
}

}  // namespace

jbyteArray bareDeviceInfo(JNIEnv* env, jstring judid) {
  const Chars udid(env, judid);
  idevice_t device = nullptr;
  if (!udid.get() || idevice_new(&device, udid.get()) != IDEVICE_E_SUCCESS) return nullptr;
  jbyteArray bytes = nullptr;
  lockdownd_client_t lockdown = nullptr;
  if (lockdownd_client_new_with_handshake(device, &lockdown, kInfoLabel) == LOCKDOWN_E_SUCCESS) {
    plist_t node = nullptr;
    if (lockdownd_get_value(lockdown, nullptr, nullptr, &node) == LOCKDOWN_E_SUCCESS && node) {
      bytes = binaryBytes(env, node);
      plist_free(node);
    }
    lockdownd_client_free(lockdown);
  }
  idevice_free(device);
  return bytes;
}

jstring bareBatteryInfo(JNIEnv* env, jstring judid) {
  const Chars udid(env, judid);
  if (!udid.get()) return nullptr;
  std::printf("battery udid: %s\n", udid.get());
  idevice_t device = nullptr;
  if (idevice_new(&device, udid.get()) != IDEVICE_E_SUCCESS) return nullptr;
  jstring text = nullptr;
  lockdownd_client_t lockdown = nullptr;
  if (lockdownd_client_new_with_handshake(device, &lockdown, kDiagnosticsLabel) ==
      LOCKDOWN_E_SUCCESS) {
    lockdownd_service_descriptor_t service = nullptr;
    const lockdownd_error_t started =
        lockdownd_start_service(lockdown, "com.apple.mobile.diagnostics_relay", &service);
    lockdownd_client_free(lockdown);
    if (started == LOCKDOWN_E_SUCCESS && service) text = gasGaugeXml(env, device, service);
    lockdownd_service_descriptor_free(service);
  }
  idevice_free(device);
  return text;
}

jstring bareAppInfo(JNIEnv* env, jstring judid) {
  const Chars udid(env, judid);
  idevice_t device = nullptr;
  if (!udid.get() || idevice_new(&device, udid.get()) != IDEVICE_E_SUCCESS) return nullptr;
  jstring text = nullptr;
  lockdownd_client_t lockdown = nullptr;
  if (lockdownd_client_new_with_handshake(device, &lockdown, kInfoLabel) == LOCKDOWN_E_SUCCESS) {
    lockdownd_service_descriptor_t service = nullptr;
    if (lockdownd_start_service(lockdown, "com.apple.mobile.installation_proxy", &service) ==
            LOCKDOWN_E_SUCCESS &&
        service) {
      text = browseXml(env, device, service);
    }
    lockdownd_service_descriptor_free(service);
    lockdownd_client_free(lockdown);
  }
  idevice_free(device);
  return text;
}

void bareAppIcon(JNIEnv* env, jstring judid, jstring jbundleId, jstring jpath) {
  const Chars udid(env, judid);
  const Chars bundleId(env, jbundleId);
  const Chars path(env, jpath);
  idevice_t device = nullptr;
  if (!udid.get() || !bundleId.get() || !path.get() ||
      idevice_new(&device, udid.get()) != IDEVICE_E_SUCCESS) {
    return;
  }
  sbservices_client_t springBoard = nullptr;
  if (sbservices_client_start_service(device, &springBoard, kSpringBoardLabel) ==
      SBSERVICES_E_SUCCESS) {
    std::printf("getting icon for %s\n", bundleId.get());
    std::fflush(stdout);
    char* png = nullptr;
    uint64_t length = 0;
    if (sbservices_get_icon_pngdata(springBoard, bundleId.get(), &png, &length) ==
            SBSERVICES_E_SUCCESS &&
        png && length > 0) {
      writeIcon(path.get(), png, length);
    }
    std::printf("icon for %s is %s\n", bundleId.get(), path.get());
    std::fflush(stdout);
    std::free(png);
    sbservices_client_free(springBoard);
  }
  idevice_free(device);
}

jstring bareAppLayout(JNIEnv* env, jstring judid) {
  const Chars udid(env, judid);
  idevice_t device = nullptr;
  if (!udid.get() || idevice_new(&device, udid.get()) != IDEVICE_E_SUCCESS) return nullptr;
  jstring text = nullptr;
  sbservices_client_t springBoard = nullptr;
  if (sbservices_client_start_service(device, &springBoard, kSpringBoardLabel) ==
      SBSERVICES_E_SUCCESS) {
    plist_t layout = nullptr;
    // An error dictionary is no layout: any implementation must tell the two apart.
    if (sbservices_get_icon_state(springBoard, &layout, "2") == SBSERVICES_E_SUCCESS && layout &&
        plist_get_node_type(layout) == PLIST_ARRAY) {
      text = xmlString(env, layout);
    }
    plist_free(layout);
    sbservices_client_free(springBoard);
  }
  idevice_free(device);
  return text;
}

}  // namespace tw_bench
