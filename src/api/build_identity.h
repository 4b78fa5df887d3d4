// The build this library belongs to, which the jar checks once the library has loaded
// (Natives.buildIdentity), and which the library checks itself while the VM loads it, so that a
// loader can go on to its next place: a library whose JNI_OnLoad leaves an exception pending is
// unloaded again, and System.load throws that exception.
//
//   if (!tw::api::acceptsLoadingJar(env)) return JNI_VERSION_1_6;  // UnsatisfiedLinkError pending
#pragma once

#include <jni.h>

#include <string>

namespace tw::api {

// "version <project version>, worker protocol <kProtocolVersion>", as the jar's
// BuildIdentity.TEXT words it.
std::string buildIdentity();

// False, with an UnsatisfiedLinkError pending that names both builds, when the loading class's
// loader sees the jar of another build; true for this build's jar, and where no jar of the typed
// API is visible (an application of DeviceBattery alone).
bool acceptsLoadingJar(JNIEnv* env);

}  // namespace tw::api
