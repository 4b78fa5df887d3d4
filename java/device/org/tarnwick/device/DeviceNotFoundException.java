package org.tarnwick.device;

/**
 * No device with the UDID is attached (usbmuxd does not know it), or it went away during the call
 * or the session. Immutable once thrown, as every exception of this API.
 *
 * <pre>{@code
 * try {
 *   device.apps();
 * } catch (DeviceNotFoundException e) {
 *   log("unplugged: " + e.udid());
 * }
 * }</pre>
 */
public final class DeviceNotFoundException extends DeviceException {
  private static final long serialVersionUID = 1L;

  DeviceNotFoundException(String udid, String message) {
    super(udid, message);
  }
}
