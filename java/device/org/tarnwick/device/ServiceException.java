package org.tarnwick.device;

/**
 * A device service could not be started or failed its request: the diagnostics relay, the
 * installation proxy, SpringBoard services, the file service, the crash report services.
 *
 * <pre>{@code
 * try {
 *   byte[] png = device.icon("com.example.app");
 * } catch (ServiceException e) {
 *   log(e.service() + ": " + e.getMessage());
 * }
 * }</pre>
 */
public final class ServiceException extends DeviceException {
  private static final long serialVersionUID = 1L;

  private final String service;
  private final int code;

  ServiceException(String udid, String message, String service, int code) {
    super(udid, message);
    this.service = service;
    this.code = code;
  }

  /** The service's name on the device, such as {@code com.apple.mobile.installation_proxy}. */
  public String service() {
    return service;
  }

  /** The device stack's error code for the failure; 0 when none was given. */
  public int code() {
    return code;
  }
}
