package org.tarnwick.device;

/**
 * Where a device stands on trusting this computer, as far as its lockdown refusal tells. A value
 * of {@link LockdownException#trust()}. Immutable, as every enum, and so safe on any thread.
 *
 * <pre>{@code
 * catch (LockdownException e) {
 *   switch (e.trust().orElse(Trust.TRUSTED)) {
 *     case LOCKED -> show("Unlock the device, then try again.");
 *     case NOT_PAIRED, DENIED -> show("Unlock the device and answer Trust when it asks.");
 *     case DIALOG_PENDING -> show("Answer the dialog on the device.");
 *     case TRUSTED -> show(e.getMessage());
 *   }
 * }
 * }</pre>
 */
public enum Trust {
  /** The device trusts this computer: the session was open when lockdown refused a request. */
  TRUSTED,
  /** Paired, but refused until the device is unlocked (it is passcode protected). */
  LOCKED,
  /** Not paired with this computer, or the pairing was lost: the host is not known to it. */
  NOT_PAIRED,
  /** The device shows "Trust this computer?" and waits for an answer. */
  DIALOG_PENDING,
  /** The user answered "Don't Trust" on the device. */
  DENIED;

  /**
   * The trust that a lockdown error code ({@code lockdownd_error_t}) tells, or null when the code
   * tells none.
   */
  static Trust ofLockdownCode(int code, boolean sessionOpen) {
    return switch (code) {
      case -17 -> LOCKED; // LOCKDOWN_E_PASSWORD_PROTECTED
      case -18 -> DENIED; // LOCKDOWN_E_USER_DENIED_PAIRING
      case -19 -> DIALOG_PENDING; // LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING
      // missing or invalid host id, missing or invalid pair record
      case -20, -21, -29, -31 -> NOT_PAIRED;
      default -> sessionOpen ? TRUSTED : null;
    };
  }
}
