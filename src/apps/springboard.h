// The SpringBoard services client of the icon and layout natives, started in one step on the
// device handle with the library's SpringBoard label.
//
//   SpringBoardPtr springBoard = openSpringBoard(device.get());
//   if (!springBoard) return nullptr;  // "Could not start com.apple.springboardservices!" printed
#pragma once

#include <jni.h>
#include <libimobiledevice/sbservices.h>

#include "bridge/handles.h"

namespace tw {

inline constexpr char kSpringBoardService[] = "com.apple.springboardservices";

using SpringBoardPtr = Owned<sbservices_client_t, sbservices_client_free>;

SpringBoardPtr openSpringBoard(idevice_t device);
// The same client, started through an open lockdown session (a device session's).
SpringBoardPtr openSpringBoardOn(idevice_t device, lockdownd_client_t lockdown);

// The work of the icon and layout natives on an open client (device sessions share them).
// saveIconOn prints the two lines of getAppIcon and writes the PNG to path; layoutOn gives the
// layout as XML text, or null.
void saveIconOn(sbservices_client_t springBoard, const char* bundleId, const char* path);
jstring layoutOn(JNIEnv* env, sbservices_client_t springBoard);

}  // namespace tw
