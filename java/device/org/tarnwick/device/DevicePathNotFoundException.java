package org.tarnwick.device;

/**
 * A path of the device's media tree that does not exist, such as the path given to {@link
 * Device#delete}. Immutable once thrown, as every exception of this API.
 *
 * <pre>{@code
 * try {
 *   device.delete("/Recordings", removed -> {});
 * } catch (DevicePathNotFoundException e) {
 *   show("Nothing to remove at " + e.path());
 * }
 * }</pre>
 */
public final class DevicePathNotFoundException extends DeviceException {
  private static final long serialVersionUID = 1L;

  /** The device path that does not exist. */
  private final String path;

  DevicePathNotFoundException(String udid, String message, String path) {
    super(udid, message);
    this.path = path;
  }

  /**
   * The device path that does not exist.
   *
   * @return the path, as the call named it on the device
   */
  public String path() {
    return path;
  }
}
