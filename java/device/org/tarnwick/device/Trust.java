package org.tarnwick.device;

/**
 * Where a device stands on trusting this computer: what {@link Device#trust()} finds, what {@link
 * Device#pair()} ends in, and what a lockdown refusal tells ({@link LockdownException#trust()}).
 * Immutable, as every enum, and so safe on any thread.
 *
 * <pre>{@code
 * catch (LockdownException e) {
 *   switch (e.trust().orElse(Trust.TRUSTED)) {
 *     case LOCKED -> show("Unlock the device, then try again.");
 *     case NOT_PAIRED, DENIED -> offerToPair(device);  // device.pair() raises the dialog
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
   * The trust a trust or pair native gives, by its number (src/device/pairing.h); null for a
   * failed call's negative result or a number it never gives.
   */
  static Trust ofState(int state) {
    return switch (state) {
      case 0 -> TRUSTED;
      case 1 -> LOCKED;
      case 2 -> NOT_PAIRED;
      case 3 -> DIALOG_PENDING;
      case 4 -> DENIED;
      default -> null;
    };
  }

  /**
   * What to do about a refusal of this kind, as the exception's message says it; null for {@link
   * #TRUSTED}, which refuses nothing.
   */
  String advice() {
    return switch (this) {
      case LOCKED -> "the device is locked: unlock it";
      case NOT_PAIRED, DENIED -> "the device does not trust this computer: pair it and tap Trust "
          + "on the device";
      case DIALOG_PENDING -> "waiting for Trust on the device";
      case TRUSTED -> null;
    };
  }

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
