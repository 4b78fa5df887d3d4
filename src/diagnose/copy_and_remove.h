// The copy-and-remove walk of the crash report copy service: diagnostic archives are copied into
// a host directory tree and removed from the device once their whole copy is durable on the host.
// This walk holds the rules of the device's entries (".synced" names, unfinished archives, links);
// the host side (the output folder, the folders beneath it, the durable copy) is host_output.h's.
//
//   const int copied = afc_client_copy_and_remove_crash_reports(
//       {afc.get(), kDiagnosticFolder, outputDirectory, 0, env, listener, message, percent});
//   if (env->ExceptionCheck()) return kStopped;  // a callback threw: the walk stopped at once
#pragma once

#include <jni.h>
#include <libimobiledevice/afc.h>

#include <cstddef>
#include <cstdint>

namespace tw {

// The one path limit of a transfer: the output directory and every host and device path built
// under it are at most this many bytes long; an entry whose path would be longer is passed over.
inline constexpr size_t kTransferPathLimit = 2048;

// An archive is written under its host name with this ending, beside the final name, and renamed
// to the final name once whole and on the disk: a file under a final name is always a whole copy.
// A stale one (from a run that was killed) is replaced by the next copy of its archive.
inline constexpr char kTemporarySuffix[] = ".partial";

// 1 when lstat succeeds on the host path (a dangling symbolic link exists), else 0.
int file_exists(const char* path);

// The typed API's callbacks of each archive, beside the messages and percentages: each on the
// walk's listener, none made when the walk has no events (DeviceBattery's transfer).
struct ArchiveEvents {
  jmethodID started;   // archiveStarted(String name, long size)
  jmethodID progress;  // archiveProgress(String name, long copied, long size)
  jmethodID saved;     // archiveSaved(String name, String hostPath, long size)
  jmethodID skipped;   // archiveSkipped(String name, String reason)
};

struct CopyAndRemove {
  afc_client_t afc;
  const char* deviceDirectory;
  const char* hostDirectory;
  int depth;  // 0 for the top directory
  JNIEnv* env;
  jobject listener;
  jmethodID messageMethod;  // progressCallbackMessage (Ljava/lang/String;)V
  jmethodID percentMethod;  // progressCallbackPercent (D)V
  const ArchiveEvents* events = nullptr;
};

// Mirrors the device directory into the host directory depth-first and returns the number of
// files copied whole, never negative. Once a callback returns with an exception pending the walk
// stops at once: the partial copy is removed, no further request or callback is made, and the
// exception is still pending when it returns.
int afc_client_copy_and_remove_crash_reports(const CopyAndRemove& walk);

// The "%.2f" text of bytes / 1048576.0, as printf writes it, into text (at least 32 bytes); its
// length. Faster than printf for the sizes that archives have.
size_t formatMegabytes(int64_t bytes, char* text);

}  // namespace tw
