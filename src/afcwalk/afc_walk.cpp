#include "afcwalk/afc_walk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/connection.h"
#include "bridge/service.h"

namespace tw {

AfcPtr openAfc(idevice_t device) {
  afc_error_t result = AFC_E_SUCCESS;
  AfcPtr afc = startServiceClient<AfcPtr>(afc_client_start_service, device, kAfcLabel, &result);
  if (!afc) std::printf("ERROR: Could not connect to afc, error code %d\n", result);
  return afc;
}

bool readPathFacts(afc_client_t afc, const char* path, PathFacts* facts) {
  char** rawInfo = nullptr;
  afc_get_file_info(afc, path, &rawInfo);  // unreadable exactly when no list came back
  AfcListPtr info(rawInfo);
  if (!info) {
    std::printf("Failed to read information for '%s'. Skipping...\n", path);
    return false;
  }
  *facts = PathFacts{};
  for (char** pair = info.get(); pair[0] && pair[1]; pair += 2) {
    if (std::strcmp(pair[0], "st_ifmt") == 0) {
      if (std::strcmp(pair[1], "S_IFDIR") == 0) facts->directory = true;
    } else if (std::strcmp(pair[0], "st_size") == 0) {
      facts->size = std::strtoll(pair[1], nullptr, 10);  // as atol: 0 without digits
    }
  }
  return true;
}

AfcListPtr listDirectory(afc_client_t afc, const char* path, afc_error_t* result) {
  char** rawEntries = nullptr;
  *result = afc_read_directory(afc, path, &rawEntries);
  AfcListPtr entries(rawEntries);
  if (*result != AFC_E_SUCCESS) {
    std::printf("ERROR: Could not read device directory '%s' %d\n", path, *result);
    entries.reset();
  }
  return entries;
}

DevicePath::DevicePath(const char* start) {
  length_ = std::strlen(start);
  // A start path from the caller may itself be longer than a child path may be; it is used as
  // given, and enter() then refuses every child.
  const size_t capacity = (length_ > kMaxChildPath ? length_ : kMaxChildPath) + 1;
  text_ = static_cast<char*>(std::malloc(capacity));
  if (!text_) {
    std::printf("ERROR: Out of memory for a device path\n");
    return;
  }
  std::memcpy(text_, start, length_ + 1);
}

DevicePath::~DevicePath() { std::free(text_); }

void printTooLong(const char* parent, const char* name, bool removal) {
  if (removal) {
    std::printf("ERROR: Could not remove '%s/%s': the path would be longer than %zu bytes\n",
                parent, name, DevicePath::kMaxChildPath);
  } else {
    std::printf("Skipping '%s/%s': the path would be longer than %zu bytes\n", parent, name,
                DevicePath::kMaxChildPath);
  }
}

}  // namespace tw
