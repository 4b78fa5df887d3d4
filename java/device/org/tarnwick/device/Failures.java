package org.tarnwick.device;

import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The exception for a failed native call, from the console lines the call produced: the library
 * words each failure in a fixed line, so the line names the kind of failure and becomes the
 * message. A call that failed without a line gets the fallback message.
 */
final class Failures {
  static final String RELAY = "com.apple.mobile.diagnostics_relay";
  static final String INSTALLATION_PROXY = "com.apple.mobile.installation_proxy";
  static final String SPRINGBOARD = "com.apple.springboardservices";
  static final String AFC = "com.apple.afc";
  static final String CRASH_REPORT_COPY = "com.apple.crashreportcopymobile";
  static final String CRASH_REPORT_MOVER = "com.apple.crashreportmover";
  static final String USBMUXD = "usbmuxd";

  private static final Pattern NO_DEVICE = Pattern.compile("^No device found\\b.*");
  private static final Pattern LOCKDOWN =
      Pattern.compile("^ERROR: Could not (?:connect to|read from) lockdownd.*error code (-?\\d+).*");
  // The worker's deadline: "ERROR: <native> ended: the device sent nothing for <n> s".
  private static final Pattern TIMEOUT =
      Pattern.compile("^ERROR: \\w+ ended: the device sent nothing for \\d+ s$");
  private static final Pattern NAMED_SERVICE =
      Pattern.compile("^(?:ERROR: )?Could not (?:start|connect to) (\\S+?)[!,.]?(?: .*)?$");
  // "error code -5", or the code after a quoted path: "... directory '/DCIM' 8".
  private static final Pattern CODE = Pattern.compile("(?:error code |' \\(?)(-?\\d+)");

  private Failures() {}

  /**
   * What a call reports when it failed without a console line of its own: a ServiceException of
   * the service, or a LockdownException when the service is null.
   */
  record Fallback(String service, String message) {}

  static DeviceException of(String udid, List<String> lines, Fallback fallback) {
    for (String line : lines) {
      if (NO_DEVICE.matcher(line).matches()) {
        return new DeviceNotFoundException(udid, line);
      }
      Matcher lockdown = LOCKDOWN.matcher(line);
      if (lockdown.matches()) {
        return new LockdownException(udid, line, Integer.parseInt(lockdown.group(1)));
      }
      if (TIMEOUT.matcher(line).matches()) {
        return new DeviceTimeoutException(udid, line);
      }
    }
    if (lines.isEmpty() && udid != null && !attached(udid)) {
      return new DeviceNotFoundException(udid, "No device found with udid " + udid
          + ", is it plugged in?");
    }
    String line = lastError(lines);
    if (line == null && fallback.service() == null) {
      return new LockdownException(udid, fallback.message(), 0);
    }
    if (line == null) {
      return new ServiceException(udid, fallback.message(), fallback.service(), 0);
    }
    String service = fallback.service() == null ? Sessions.LOCKDOWN : fallback.service();
    return new ServiceException(udid, line, serviceOf(line, service), codeOf(line));
  }

  // Without lines (the in-process mode printed them) a missing device is told by the device list.
  private static boolean attached(String udid) {
    try {
      return Devices.udids().contains(udid);
    } catch (DeviceException unreadable) {
      return true;
    }
  }

  // The line that says what went wrong: the last ERROR line, else the last line naming a failure.
  private static String lastError(List<String> lines) {
    String found = null;
    for (String line : lines) {
      if (line.startsWith("ERROR: ")) {
        found = line;
      }
    }
    if (found != null) {
      return found;
    }
    for (String line : lines) {
      if (line.startsWith("Could not ") || line.startsWith("Unable to ")) {
        found = line;
      }
    }
    return found;
  }

  private static String serviceOf(String line, String fallbackService) {
    Matcher named = NAMED_SERVICE.matcher(line);
    if (named.matches()) {
      String name = named.group(1);
      if (name.startsWith("com.apple.")) {
        return name;
      }
      if (name.equals("afc")) {
        return AFC;
      }
      if (name.equals("crashreportmover")) {
        return CRASH_REPORT_MOVER;
      }
      if (name.equals("diagnostics_relay")) {
        return RELAY;
      }
    }
    return fallbackService;
  }

  private static int codeOf(String line) {
    Matcher code = CODE.matcher(line);
    return code.find() ? Integer.parseInt(code.group(1)) : 0;
  }
}
