#include "support/crash_reports.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tw_test {
namespace {

namespace fs = std::filesystem;

plist_t parseXml(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &node);
  if (!node) throw std::runtime_error("unparsable plist: " + xml);
  return node;
}

plist_t dictOf(const std::string& content) {
  return parseXml("<plist version=\"1.0\"><dict>" + content + "</dict></plist>");
}

void listBelow(afc_client_t afc, const std::string& path, std::set<std::string>& paths) {
  char** names = nullptr;
  if (afc_read_directory(afc, path.c_str(), &names) != AFC_E_SUCCESS) return;
  for (char** name = names; name && *name; ++name) {
    const std::string entry = *name;
    if (entry == "." || entry == "..") continue;
    const std::string child = (path == "/" ? "/" : path + "/") + entry;
    paths.insert(child);
    char** info = nullptr;
    afc_get_file_info(afc, child.c_str(), &info);
    bool directory = false;
    for (char** pair = info; pair && pair[0] && pair[1]; pair += 2) {
      directory |= std::string(pair[0]) == "st_ifmt" && std::string(pair[1]) == "S_IFDIR";
    }
    afc_dictionary_free(info);
    if (directory) listBelow(afc, child, paths);
  }
  afc_dictionary_free(names);
}

}  // namespace

void CrashArea::file(const std::string& path, const std::string& content) {
  const fs::path full = fs::path(root()) / path;
  fs::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
}

void CrashArea::link(const std::string& path, const std::string& target) {
  const fs::path full = fs::path(root()) / path;
  fs::create_directories(full.parent_path());
  fs::create_symlink(target, full);
}

void CrashArea::directory(const std::string& path) {
  fs::create_directories(fs::path(root()) / path);
}

std::string pattern(size_t size, const std::string& tag) {
  std::string content;
  for (size_t line = 0; content.size() < size; ++line) {
    content += tag + " " + std::to_string(line) + "\n";
  }
  content.resize(size);
  return content;
}

devicesim::DeviceDescription crashReportDevice(const std::string& root,
                                               const std::string& pathRules,
                                               const std::string& moverSettings) {
  devicesim::DeviceDescription device =
      devicesim::load_device_file(TW_SIM_DEVICES_DIR "/sample-iphone.plist");
  device.extensions["CrashReportTree"].reset(dictOf("<key>Root</key><string>" + root +
                                                    "</string><key>Paths</key><dict>" + pathRules +
                                                    "</dict>"));
  if (!moverSettings.empty()) device.extensions["CrashReportMover"].reset(dictOf(moverSettings));
  return device;
}

std::set<std::string> deviceCrashReports(const std::string& udid) {
  std::set<std::string> paths;
  idevice_t device = nullptr;
  if (idevice_new(&device, udid.c_str()) != IDEVICE_E_SUCCESS) {
    throw std::runtime_error("no device " + udid);
  }
  lockdownd_client_t lockdown = nullptr;
  lockdownd_service_descriptor_t service = nullptr;
  afc_client_t afc = nullptr;
  if (lockdownd_client_new_with_handshake(device, &lockdown, "test") == LOCKDOWN_E_SUCCESS &&
      lockdownd_start_service(lockdown, "com.apple.crashreportcopymobile", &service) ==
          LOCKDOWN_E_SUCCESS &&
      afc_client_new(device, service, &afc) == AFC_E_SUCCESS) {
    listBelow(afc, "/", paths);
  }
  if (afc) afc_client_free(afc);
  if (service) lockdownd_service_descriptor_free(service);
  if (lockdown) lockdownd_client_free(lockdown);
  idevice_free(device);
  return paths;
}

std::map<std::string, std::string> hostTree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const std::string relative = fs::relative(it->path(), dir).string();
    if (it->is_directory(ignored)) {
      tree[relative] = "/";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      tree[relative] = content.str();
    }
  }
  return tree;
}

}  // namespace tw_test
