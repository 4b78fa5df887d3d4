package org.tarnwick.device;

import java.util.Optional;

/**
 * The library's entry points for this package. Each per-call native runs the same body as its
 * twin in {@code DeviceBattery} and gives the same result; the console lines it produced are then
 * taken with {@link #takeConsoleLines} instead of reaching standard output. The session natives
 * keep one device connection and one lockdown session behind a handle.
 *
 * <p>Every call of the API passes {@link #require} before its first native: the class loads the
 * library in its initialisation, which never fails, and keeps why it could not, so that each call
 * gets the whole story rather than a {@code NoClassDefFoundError}. Thread-safe: the VM runs the
 * initialisation once, and the natives keep no state of the class.
 */
final class Natives {
  // Set in the class initialisation, which the VM runs once while other threads wait: no lock of
  // this package is held while the loader calls buildIdentity, so no two threads can deadlock.
  private static final Optional<String> LOAD_FAILURE = NativeLibrary.load();

  private Natives() {}

  /** Returns when the library is loaded; else throws why, naming every place tried. */
  static void require() {
    if (LOAD_FAILURE.isPresent()) {
      throw new UnsatisfiedLinkError(LOAD_FAILURE.get());
    }
  }

  /** What the library was built as, in the form of {@link BuildIdentity#TEXT}. */
  static native String buildIdentity();

  static native String[] deviceUdids();

  static native byte[] deviceInfoForDomain(String udid, String domain);

  /** The default domain's DeviceName, read without a lockdown session; null when not given. */
  static native String deviceName(String udid);

  static native String appInfo(String udid);

  static native void appIcon(String udid, String bundleId, String outputPath);

  static native String appLayout(String udid);

  /** Its twin's walk and callbacks, and recordFile(path, size) of every file as well. */
  static native void mediaDirectorySizes(String udid, Object listener);

  static native int deletePath(String udid, String path, Object listener);

  static native int transferSysDiagnose(String udid, byte[] outputDirectory, Object listener);

  /**
   * Names the usbmuxd of this thread's next calls ({@link DeviceHost}), null for the process's
   * own; false for an address the library refuses.
   */
  static native boolean useHost(String usbmuxdAddress);

  /**
   * Where the device stands on trusting this computer ({@link Trust#ofState}), from the host's
   * pair record, ValidatePair and StartSession; never sends Pair. Negative when the call failed.
   */
  static native int trust(String udid);

  /**
   * Asks the device to pair (it shows its Trust dialog) and asks again while the dialog waits, up
   * to the call's deadline: the state it ends in, or negative when the call failed.
   */
  static native int pair(String udid);

  /** Removes the pairing on the device and the host's record: 0, or negative on failure. */
  static native int unpair(String udid);

  /**
   * Tells sink.deviceEvent(kind, udid, connection) the devices usbmuxd lists and then each change
   * until usbmuxd's connection ends, the sink throws or the thread is interrupted (see
   * DeviceWatch); usbmuxd's address, or null for this process's own.
   */
  static native int watchDevices(String address, Object sink);

  /** The console lines of this thread's calls since the last take, oldest first. */
  static native String[] takeConsoleLines();

  /**
   * What made this thread's last call fail, as the native noted it: its kind's number, the device
   * stack's code, the failed step, the service, the device path and usbmuxd's address (empty
   * where there is none); null when the call noted no failure.
   */
  static native String[] takeFailure();

  /** A session handle, or a negative value with the failure's console line. */
  static native long sessionOpen(String udid);

  static native byte[] sessionDomain(long session, String domain);

  static native String sessionGasGauge(long session);

  static native String sessionRegistry(long session, String entryName, String entryClass);

  static native String sessionApps(long session);

  static native void sessionIcon(long session, String bundleId, String outputPath);

  static native String sessionLayout(long session);

  static native void sessionMediaSizes(long session, Object listener);

  static native int sessionDelete(long session, String path, Object listener);

  static native int sessionTransfer(long session, byte[] outputDirectory, Object listener);

  static native void sessionClose(long session);

  /** What confines the library's worker processes (see {@link Devices#workerConfinement}). */
  static native String workerConfinement();
}
