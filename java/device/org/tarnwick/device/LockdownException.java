package org.tarnwick.device;

/**
 * The device's lockdown service refused the session (the device is locked and was never trusted,
 * the pairing was lost...) or a request made in it.
 *
 * <pre>{@code
 * try {
 *   device.properties("com.apple.mobile.battery");
 * } catch (LockdownException e) {
 *   log("lockdown said " + e.code());  // -17: the device is passcode protected, for instance
 * }
 * }</pre>
 */
public final class LockdownException extends DeviceException {
  private static final long serialVersionUID = 1L;

  private final int code;

  LockdownException(String udid, String message, int code) {
    super(udid, message);
    this.code = code;
  }

  /** The device stack's lockdown error code ({@code lockdownd_error_t}); 0 when none was given. */
  public int code() {
    return code;
  }
}
