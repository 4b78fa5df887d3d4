package org.tarnwick.device;

/**
 * The device did not answer before the call's deadline (the setting {@code
 * tarnwick.deadline.seconds}); the work was abandoned and nothing of it is left in the
 * application's process. Immutable once thrown, as every exception of this API.
 *
 * <pre>{@code
 * try {
 *   device.mediaUsage();
 * } catch (DeviceTimeoutException e) {
 *   log("no answer from " + e.udid());
 * }
 * }</pre>
 */
public final class DeviceTimeoutException extends DeviceException {
  private static final long serialVersionUID = 1L;

  DeviceTimeoutException(String udid, String message) {
    super(udid, message);
  }
}
