package org.tarnwick.device;

/**
 * usbmuxd, through which every device is reached, cannot be reached: it is not running, or
 * listens elsewhere than where the device stack looked. Immutable once thrown, as every
 * exception of this API.
 *
 * <pre>{@code
 * try {
 *   Devices.udids();
 * } catch (UsbmuxdException e) {
 *   show("Start usbmuxd; it was looked for at " + e.address());
 * }
 * }</pre>
 */
public final class UsbmuxdException extends DeviceException {
  private static final long serialVersionUID = 1L;

  /** Where usbmuxd was looked for. */
  private final String address;

  UsbmuxdException(String udid, String message, String address) {
    super(udid, message);
    this.address = address;
  }

  /**
   * Where usbmuxd was looked for, as {@code USBMUXD_SOCKET_ADDRESS} writes it: {@code
   * UNIX:/var/run/usbmuxd} unless that variable chose another.
   *
   * @return the address tried
   */
  public String address() {
    return address;
  }
}
