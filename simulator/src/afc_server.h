// The AFC file protocol over one device-file tree, for every service that speaks it: the media
// service, the crash report copy service. Each instance serves the tree under its own device-file
// key, kept per device across connections, so removals last.
//
//   register_afc_service(simulator, "com.apple.afc", "MediaTree");
#pragma once

#include <string>

#include "devicesim/devicesim.h"

namespace devicesim {

// Registers service_name as an AFC server over the tree that device_key describes (format in
// simulator/README.md) and claims device_key.
void register_afc_service(Simulator& simulator, const std::string& service_name,
                          const std::string& device_key);

// The device-file key of the media tree that "com.apple.afc" serves.
inline constexpr char kMediaTreeKey[] = "MediaTree";
void register_media_service(Simulator& simulator);

}  // namespace devicesim
