package org.tarnwick.device;

/**
 * A call on a device failed. Every failure of this API is one of the six subclasses, so a {@code
 * switch} over them, or one {@code catch} of this class, covers all of them. The cause comes as
 * data (the subclass and its fields); the message is one sentence that says what failed and, where
 * there is something to do, what. Immutable once thrown, so it may be handed to any thread.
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
        DeviceTimeoutException,
        UsbmuxdException,
        DevicePathNotFoundException {
  private static final long serialVersionUID = 1L;

  /** The device the call was made on; null for the device list. */
  private final String udid;

  DeviceException(String udid, String message) {
    super(message);
    this.udid = udid;
  }

  /**
   * The device the call was made on.
   *
   * @return its UDID; null for the device list
   */
  public String udid() {
    return udid;
  }
}
