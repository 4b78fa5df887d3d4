package org.tarnwick.device;

/**
 * A device service could not be started or failed its request: the diagnostics relay, the
 * installation proxy, SpringBoard services, the file service, the crash report services; or the
 * call's worker process could not run it to its end (the service is then {@code tarnwick-worker}).
 * Immutable once thrown, as every exception of this API.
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

  /** The service that failed, by its name on the device. */
  private final String service;

  /** The device stack's error code; 0 when none was given. */
  private final int code;

  ServiceException(String udid, String message, String service, int code) {
    super(udid, message);
    this.service = service;
    this.code = code;
  }

  /**
   * The service that failed.
   *
   * @return its name on the device, such as {@code com.apple.mobile.installation_proxy}
   */
  public String service() {
    return service;
  }

  /**
   * The device stack's error code for the failure, of the service's own error type ({@code
   * lockdownd_error_t} for a service that lockdown did not start).
   *
   * @return the code; 0 when none was given
   */
  public int code() {
    return code;
  }
}
