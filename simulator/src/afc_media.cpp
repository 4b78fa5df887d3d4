// "com.apple.afc": the device's media area, the tree under the device file's MediaTree key.
#include "afc_server.h"

namespace devicesim {

void register_media_service(Simulator& simulator) {
  register_afc_service(simulator, "com.apple.afc", kMediaTreeKey);
}

}  // namespace devicesim
