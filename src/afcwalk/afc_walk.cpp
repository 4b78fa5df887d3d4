#include "afcwalk/afc_walk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/connection.h"
#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/printable.h"
#include "bridge/service.h"

namespace tw {

AfcPtr openAfc(idevice_t device) {
  afc_error_t result = AFC_E_SUCCESS;
  AfcPtr afc = startServiceClient<AfcPtr>(afc_client_start_service, device, kAfcLabel, &result);
  if (!afc) {
    consolePrintf("ERROR: Could not connect to afc, error code %d\n", result);
    noteFailure(result == AFC_E_MUX_ERROR ? FailureKind::DeviceNotFound : FailureKind::Service,
                "afc_client_start_service", result, kAfcService);
  }
  return afc;
}

AfcPtr openAfcOn(idevice_t device, lockdownd_client_t lockdown) {
  lockdownd_error_t started = LOCKDOWN_E_SUCCESS;
  ServiceDescriptorPtr service = startService(lockdown, kAfcService, &started);
  if (!service) {
    consolePrintf("ERROR: Could not connect to afc, error code %d\n", started);
    noteLockdownFailure("lockdownd_start_service", started, kAfcService);
    return nullptr;
  }
  afc_error_t made = AFC_E_SUCCESS;
  AfcPtr afc = newServiceClient<AfcPtr>(afc_client_new, device, service.get(), &made);
  if (!afc) {
    consolePrintf("ERROR: Could not connect to afc, error code %d\n", made);
    noteAfcFailure("afc_client_new", made, nullptr);
  }
  return afc;
}

void noteAfcFailure(const char* step, int status, const char* path, const char* service) {
  FailureKind kind = FailureKind::Service;
  if (status == AFC_E_OBJECT_NOT_FOUND) kind = FailureKind::DevicePath;
  if (status == AFC_E_MUX_ERROR) kind = FailureKind::DeviceNotFound;
  noteFailure(kind, step, status, service, path);
}

AfcListPtr readAttributes(afc_client_t afc, const char* path) {
  char** rawInfo = nullptr;
  const int status = afc_get_file_info(afc, path, &rawInfo);  // a device's: any value
  AfcListPtr info(rawInfo);  // unreadable exactly when no list came back
  if (!info) {
    consolePrintf("Failed to read information for '%s'. Skipping...\n", Printable(path).get());
    noteAfcFailure("afc_get_file_info", status == AFC_E_SUCCESS ? AFC_E_UNKNOWN_ERROR : status,
                   path);
  }
  return info;
}

bool readPathFacts(afc_client_t afc, const char* path, PathFacts* facts) {
  AfcListPtr info = readAttributes(afc, path);
  if (!info) return false;
  *facts = PathFacts{};
  forEachAttribute(info.get(), [facts](const char* key, const char* value) {
    if (std::strcmp(key, "st_ifmt") == 0) {
      if (std::strcmp(value, "S_IFDIR") == 0) facts->directory = true;
    } else if (std::strcmp(key, "st_size") == 0) {
      facts->size = std::strtoll(value, nullptr, 10);  // as atol: 0 without digits
    }
  });
  return true;
}

AfcListPtr readDirectory(afc_client_t afc, const char* path, int* status) {
  char** rawEntries = nullptr;
  *status = afc_read_directory(afc, path, &rawEntries);
  AfcListPtr entries(rawEntries);
  if (*status != AFC_E_SUCCESS) entries.reset();
  return entries;
}

AfcListPtr listDirectory(afc_client_t afc, const char* path, int* status) {
  AfcListPtr entries = readDirectory(afc, path, status);
  if (*status != AFC_E_SUCCESS) {
    consolePrintf("ERROR: Could not read device directory '%s' %d\n", Printable(path).get(),
                  *status);
    noteAfcFailure("afc_read_directory", *status, path);
  }
  return entries;
}

PathBuffer::PathBuffer(const char* start, size_t maxLength, Join join)
    : maxLength_(maxLength), join_(join) {
  length_ = std::strlen(start);
  // A start path from the caller may itself be longer than a child path may be; it is used as
  // given, and enter() then refuses every child.
  const size_t capacity = (length_ > maxLength_ ? length_ : maxLength_) + 1;
  text_ = static_cast<char*>(std::malloc(capacity));
  if (!text_) {
    consolePrintf("ERROR: Out of memory for a device path\n");
    return;
  }
  std::memcpy(text_, start, length_ + 1);
}

PathBuffer::~PathBuffer() { std::free(text_); }

void printTooLong(const PathBuffer& parent, std::string_view name, bool removal) {
  const char* separator = parent.needsSeparator() ? "/" : "";
  const Printable shownParent(parent.text());
  const Printable shownName(name);
  if (removal) {
    consolePrintf("ERROR: Could not remove '%s%s%.*s': the path would be longer than %zu bytes\n",
                  shownParent.get(), separator, shownName.width(), shownName.get(),
                  parent.maxLength());
  } else {
    consolePrintf("Skipping '%s%s%.*s': the path would be longer than %zu bytes\n",
                  shownParent.get(), separator, shownName.width(), shownName.get(),
                  parent.maxLength());
  }
}

}  // namespace tw
