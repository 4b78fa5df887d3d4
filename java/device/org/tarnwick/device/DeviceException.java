package org.tarnwick.device;

/**
 * A call on a device failed. Every failure of this API is one of the four subclasses, so a
 * {@code switch} over them, or one {@code catch} of this class, covers all of them. The message is
 * the library's own console line for the failure.
 *
 * <pre>{@code
 * try {
 *   Map<String, Object> info = Devices.device(udid).properties();
 * } catch (DeviceNotFoundException e) {
 *   show("Plug the device in: " + e.udid());
 * } catch (DeviceException e) {
 *   show(e.getMessage());
 * }
 * }</pre>
 */
public abstract sealed class DeviceException extends Exception
    permits DeviceNotFoundException,
        LockdownException,
        ServiceException,
        DeviceTimeoutException {
  private static final long serialVersionUID = 1L;

  private final String udid;

  DeviceException(String udid, String message) {
    super(message);
    this.udid = udid;
  }

  /** The UDID of the device the call was made on; null for the device list. */
  public String udid() {
    return udid;
  }
}
