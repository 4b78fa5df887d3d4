/**
 * Entry points of the native library {@code libtarnwickdevice}.
 *
 * <p>Every method is synchronous: it opens its own connection to the device named by {@code udid},
 * does its work on the calling thread and releases everything before it returns. Failures are
 * printed on standard output and reported through the result (null, or a negative code).
 * Listener arguments need only declare the callback methods named in the listener interfaces;
 * the library looks them up by name and signature.
 */
public final class DeviceBattery {
  static {
    System.loadLibrary("tarnwickdevice");
  }

  private DeviceBattery() {}

  /** UDIDs of the attached devices, in the device stack's order; null if the list is unreadable. */
  public static native String[] getDeviceUDIDs();

  /** The default lockdown domain as a binary property list, or null. */
  public static native byte[] getDeviceInfo(String udid);

  /** A lockdown domain (the default domain when {@code domain} is null) as a binary property list. */
  public static native byte[] getDeviceInfoForDomain(String udid, String domain);

  /** The battery gas-gauge report as XML property list text, or a short failure text. */
  public static native String getBatteryInfo(String udid);

  /** Prints the total size of the media tree. */
  public static native void printMediaDirectory(String udid);

  /** Reports every media directory's total size to {@link SizeListener#recordSize}. */
  public static native void getMediaDirectorySizes(String udid, Object listener);

  /** Removes a media path recursively, reporting each removed path to {@link DeleteListener}. */
  public static native int deletePath(String udid, String path, Object listener);

  /** The installed applications as XML property list text, or null. */
  public static native String getAppInfo(String udid);

  /** Saves an application's icon as a PNG file at {@code outputPath}. */
  public static native void getAppIcon(String udid, String bundleId, String outputPath);

  /** The home-screen icon layout as XML property list text, or null. */
  public static native String getAppLayout(String udid);

  /**
   * Pulls the diagnostic archives into {@code outputDirectory} (the bytes of a host path),
   * reporting to {@link ProgressListener}; the number of archives copied, or a negative code.
   */
  public static native int transferSysDiagnose(String udid, byte[] outputDirectory, Object listener);
}
