// An IORegistry entry through the diagnostics relay: where a battery keeps its capacities in mAh
// on every system version (the gas gauge reports a percentage from 12.2 on).
#include <libimobiledevice/diagnostics_relay.h>

#include <cstdio>

#include "bridge/console.h"
#include "bridge/failure.h"
#include "bridge/handles.h"
#include "bridge/printable.h"
#include "bridge/service.h"
#include "bridge/xml_result.h"
#include "device/lockdown_queries.h"

namespace tw {
namespace {

using DiagnosticsRelayPtr = Owned<diagnostics_relay_client_t, diagnostics_relay_client_free>;

constexpr char kRelayServiceName[] = "com.apple.mobile.diagnostics_relay";

const char* shown(const char* text) { return text ? text : "-"; }

}  // namespace

jstring ioRegistryReport(JNIEnv* env, idevice_t device, lockdownd_service_descriptor_t relay,
                         const char* entryName, const char* entryClass) {
  auto client = newServiceClient<DiagnosticsRelayPtr>(diagnostics_relay_client_new, device, relay);
  if (!client) {
    consolePrintf("Could not connect to diagnostics_relay!\n");
    noteFailure(FailureKind::Service, "diagnostics_relay_client_new", 0, kRelayServiceName);
    return nullptr;
  }
  plist_t rawEntry = nullptr;
  const diagnostics_relay_error_t answered =
      diagnostics_relay_query_ioregistry_entry(client.get(), entryName, entryClass, &rawEntry);
  PlistPtr entry(rawEntry);
  if (answered != DIAGNOSTICS_RELAY_E_SUCCESS || !entry) {
    consolePrintf(
        "Unable to retrieve the IORegistry entry %s of class %s from device, error code %d\n",
        Printable(shown(entryName)).get(), Printable(shown(entryClass)).get(), answered);
    noteFailure(FailureKind::Service, "diagnostics_relay_query_ioregistry_entry", answered,
                kRelayServiceName);
    return nullptr;
  }
  return xmlJavaString(env, entry.get());
}

}  // namespace tw
