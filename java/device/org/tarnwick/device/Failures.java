package org.tarnwick.device;

/**
 * The exception for a failed native call, from the failure record the native noted where it
 * failed (src/bridge/failure.h): its kind, the device stack's step and code, the service, the
 * device path and usbmuxd's address. The message is made here from those facts, one sentence
 * that says what to do where there is something to do.
 */
final class Failures {
  static final String RELAY = "com.apple.mobile.diagnostics_relay";
  static final String INSTALLATION_PROXY = "com.apple.mobile.installation_proxy";
  static final String SPRINGBOARD = "com.apple.springboardservices";
  static final String AFC = "com.apple.afc";
  static final String CRASH_REPORT_COPY = "com.apple.crashreportcopymobile";
  static final String LOCKDOWN = "com.apple.mobile.lockdown";
  static final String WORKER = "tarnwick-worker";

  // The kinds' numbers, as bridge/failure.h gives them.
  static final int USBMUXD = 1;
  static final int DEVICE_NOT_FOUND = 2;
  static final int LOCKDOWN_REFUSED = 3;
  static final int SERVICE = 4;
  static final int DEVICE_PATH = 5;
  static final int TIMEOUT = 6;
  static final int INTERRUPTED = 7;
  static final int WORKER_ENDED = 8;

  private static final String HANDSHAKE = "lockdownd_client_new_with_handshake";
  private static final String OPEN_DEVICE = "idevice_new";
  // A call for another host in the in-process mode (src/bridge/failure.h, kInProcessStep).
  private static final String IN_PROCESS = "in-process mode";
  // lockdownd_start_service, and the one-step starts such as afc_client_start_service.
  private static final String START_SERVICE = "start_service";

  private Failures() {}

  /** A native's failure record; absent texts are empty. */
  record Record(int kind, long code, String step, String service, String path, String address) {
    static Record of(String[] fields) {
      if (fields == null || fields.length != 6) {
        return null;
      }
      try {
        return new Record(Integer.parseInt(fields[0]), Long.parseLong(fields[1]), fields[2],
            fields[3], fields[4], fields[5]);
      } catch (NumberFormatException malformed) {
        return null;
      }
    }

    boolean interrupted() {
      return kind == INTERRUPTED;
    }
  }

  /**
   * What a call reports when it failed without a record of its own: a ServiceException of the
   * service with this message.
   */
  record Fallback(String service, String message) {}

  static DeviceException of(String udid, Record record, Fallback fallback) {
    if (record == null) {
      return new ServiceException(udid, fallback.message(), fallback.service(), 0);
    }
    String device = udid == null ? "the device list" : "device " + udid;
    int code = (int) record.code();
    return switch (record.kind()) {
      case USBMUXD -> record.step().equals(IN_PROCESS)
          ? new UsbmuxdException(udid, "usbmuxd at " + record.address() + " is another host's, "
              + "which the in-process mode (tarnwick.isolation=off) does not reach: calls to other "
              + "hosts need the worker isolation.", record.address())
          : new UsbmuxdException(udid, "usbmuxd cannot be reached at "
          + record.address() + "; start usbmuxd, or set USBMUXD_SOCKET_ADDRESS to where it "
          + "listens.", record.address());
      case DEVICE_NOT_FOUND -> new DeviceNotFoundException(udid, record.step().equals(OPEN_DEVICE)
          ? "No device with UDID " + udid + " is attached; plug it in and unlock it."
          : "Device " + udid + " went away during the call; plug it in again and repeat the call.");
      case LOCKDOWN_REFUSED -> lockdown(udid, record, code);
      case SERVICE -> new ServiceException(udid, record.step().endsWith(START_SERVICE)
          ? "Device " + udid + " did not start its service " + record.service() + " (error code "
              + code + ")."
          : "The service " + record.service() + " of device " + udid + " failed in "
              + record.step() + codeText(code) + ".", record.service(), code);
      case DEVICE_PATH -> new DevicePathNotFoundException(udid, "Device " + udid
          + " has no path '" + record.path() + "'.", record.path());
      case TIMEOUT -> new DeviceTimeoutException(udid, "The call on " + device + " ended after "
          + code + " s in which the device sent nothing; check its cable, or raise "
          + "tarnwick.deadline.seconds if the device is slow to answer.");
      case WORKER_ENDED -> new ServiceException(udid, "The worker process of the call on "
          + device + " failed: " + record.step() + ".", WORKER, code);
      default -> new ServiceException(udid, fallback.message(), fallback.service(), code);
    };
  }

  private static LockdownException lockdown(String udid, Record record, int code) {
    boolean handshake = record.step().equals(HANDSHAKE);
    Trust trust = Trust.ofLockdownCode(code, !handshake);
    String message;
    if (trust != null && trust != Trust.TRUSTED) {
      message = trust.advice();
    } else if (handshake) {
      message = "Device " + udid + " refused the lockdown session (error code " + code + ").";
    } else {
      String domain = record.path().isEmpty() ? "the default domain" : "the domain "
          + record.path();
      message = "Device " + udid + " refused to give " + domain + " (error code " + code + ").";
    }
    return new LockdownException(udid, message, code, trust);
  }

  private static String codeText(int code) {
    return code == 0 ? "" : " (error code " + code + ")";
  }
}
