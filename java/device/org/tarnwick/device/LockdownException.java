package org.tarnwick.device;

import java.util.Optional;

/**
 * The device's lockdown service refused the session (the device is locked and was never trusted,
 * the pairing was lost...) or a request made in it. Immutable once thrown, as every exception of
 * this API.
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

  /** The lockdown error code; 0 when none was given. */
  private final int code;

  /** The trust the code tells; null when it tells none. */
  private final Trust trust;

  LockdownException(String udid, String message, int code, Trust trustOrNull) {
    super(udid, message);
    this.code = code;
    this.trust = trustOrNull;
  }

  /**
   * The device stack's lockdown error code.
   *
   * @return a {@code lockdownd_error_t} value; 0 when none was given
   */
  public int code() {
    return code;
  }

  /**
   * Where the device stands on trusting this computer, when the code tells.
   *
   * @return the trust; empty when the refusal does not tell (a broken handshake, say)
   */
  public Optional<Trust> trust() {
    return Optional.ofNullable(trust);
  }
}
