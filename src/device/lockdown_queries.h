// The parts of the property, battery and application natives that run on an open device and
// lockdown client. A native opens its own connection and calls them once; a device session opens
// one connection and calls them many times, so the two share one body.
//
//   LockdownPtr lockdown = openLockdown(device.get(), kInfoLabel);
//   jbyteArray properties = domainBytes(env, lockdown.get(), "com.apple.mobile.battery");
#pragma once

#include <jni.h>

#include "bridge/handles.h"

namespace tw {

// A lockdown domain (nullptr: the default domain) as a binary property list in a new byte[].
// Null when lockdown refuses the request (its result through *result) or the answer cannot be
// converted (a console line says so).
jbyteArray domainBytes(JNIEnv* env, lockdownd_client_t lockdown, const char* domain,
                       lockdownd_error_t* result = nullptr);

// The diagnostics relay, started under its current name or, when that is refused, under the name
// older systems answer under. Empty when neither started; the result of the last try through
// *result.
ServiceDescriptorPtr startRelay(lockdownd_client_t lockdown, lockdownd_error_t* result = nullptr);

// The relay's GasGauge report as XML text, from a started relay: "no diag relay" when the relay
// client cannot be made, null when the relay answers with no report (console lines say which).
jstring gasGaugeReport(JNIEnv* env, idevice_t device, lockdownd_service_descriptor_t relay);

// One IORegistry entry, found by its name or by its class (either may be null), as the XML text
// of the relay's answer ({IORegistry: {...}}); null with a console line when the relay client
// cannot be made or the relay answers with no entry.
jstring ioRegistryReport(JNIEnv* env, idevice_t device, lockdownd_service_descriptor_t relay,
                         const char* entryName, const char* entryClass);

// The installed applications as an XML property list array, through the installation proxy
// started on lockdown; null with a console line when the proxy cannot be started or browsed.
jstring appInventoryOn(JNIEnv* env, idevice_t device, lockdownd_client_t lockdown);

}  // namespace tw
