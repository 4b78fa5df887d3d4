package org.tarnwick.device;

import java.util.Optional;

/**
 * The device's lockdown service refused the session (the device is locked, does not trust this
 * computer, waits for an answer to its Trust dialog...) or a request made in it. A refusal that
 * comes from the device's trust says which state in {@link #trust()}, and its message says what to
 * do, one of "the device is locked: unlock it", "the device does not trust this computer: pair it
 * and tap Trust on the device" and "waiting for Trust on the device". Immutable once thrown, as
 * every exception of this API.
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
   * Which trust state the refusal came from, when the code tells: {@link Trust#LOCKED}, {@link
   * Trust#NOT_PAIRED}, {@link Trust#DENIED} or {@link Trust#DIALOG_PENDING}; {@link Trust#TRUSTED}
   * for a request refused inside an open session.
   *
   * @return the trust; empty when the refusal does not tell (a broken handshake, say)
   */
  public Optional<Trust> trust() {
    return Optional.ofNullable(trust);
  }
}
