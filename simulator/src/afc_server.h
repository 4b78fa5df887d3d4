// The AFC file protocol over one device-file tree, for every service that speaks it: the media
// service, the crash report copy service. Each serves the tree under its own device-file key,
// kept per device across connections, so removals last. The services are named in the table of
// builtin_services.cpp, e.g. {"com.apple.afc", afc_service(kMediaTreeKey)}.
#pragma once

#include <memory>
#include <string>

#include "builtin_services.h"

namespace devicesim {

// The device-file key of the media tree that "com.apple.afc" serves.
inline constexpr char kMediaTreeKey[] = "MediaTree";

class AfcTree;
// The tree that the AFC service of device_key serves on the tunnel's device: one per device,
// lasting across connections and shared with whatever else changes it (the crash report mover).
std::shared_ptr<AfcTree> lasting_afc_tree(Tunnel& tunnel, const std::string& device_key);

}  // namespace devicesim
