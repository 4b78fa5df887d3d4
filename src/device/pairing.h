// Whether the device trusts this computer, and pairing with it, without the handshake's own
// pairing: lockdownd_client_new_with_handshake sends Pair by itself when the host has no record,
// and so raises the Trust dialog; these natives open the handshake-less client and send Pair only
// when asked to. Each runs in a worker of its own, as every native does, and returns a TrustState
// number, or -1 after its console line and failure record.
//
//   jint state = trustHere(env, nullptr, judid);  // never raises the dialog
//   if (state == jint(TrustState::NotPaired)) state = pairOnce(env, nullptr, judid);
#pragma once

#include <jni.h>

namespace tw {

// The numbers reach Java (Trust.ofState): never renumber one.
enum class TrustState : jint {
  Trusted = 0,
  Locked = 1,
  NotPaired = 2,
  DialogPending = 3,
  Denied = 4,
};

// The host's record (read through usbmuxd), ValidatePair and StartSession; no Pair.
jint trustHere(JNIEnv* env, jclass, jstring udid);
// One Pair request with a record the stack generates and, once the device paired, saves through
// usbmuxd. DialogPending while the person has not answered.
jint pairOnce(JNIEnv* env, jclass, jstring udid);
// Pair, asked again while the dialog waits, until the person answers or the call's deadline
// (tarnwick.deadline.seconds) passes: the state it ends in. Each attempt runs in a worker of its
// own; the calling thread waits between them, and an interrupt ends the wait (-1, Interrupted).
jint pairUntilAnswered(JNIEnv* env, jclass type, jstring udid);
// Unpair, and the host's record removed: 0, or -1 on failure.
jint unpairHere(JNIEnv* env, jclass, jstring udid);

}  // namespace tw
