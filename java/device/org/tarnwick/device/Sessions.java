package org.tarnwick.device;

import java.util.Map;

/** Reading the natives' property-list results, shared by the per-call and the session methods. */
final class Sessions {
  static final String LOCKDOWN = "com.apple.mobile.lockdown";

  private Sessions() {}

  static Map<String, Object> domainMap(String udid, String domain, Console.Outcome<byte[]> answer)
      throws DeviceException {
    if (answer.value() == null) {
      throw Failures.of(udid, answer.lines(), new Failures.Fallback(null,
          "ERROR: lockdown gave no " + (domain == null ? "default domain" : "domain " + domain)
              + " for device " + udid));
    }
    try {
      return Values.dictionary(PropertyLists.parseBinary(answer.value()));
    } catch (PropertyLists.MalformedException e) {
      throw new ServiceException(udid, "ERROR: " + e.getMessage(), LOCKDOWN, 0);
    }
  }

  /**
   * An XML answer read into Java values. The relay's two failure texts come with the console line
   * that says what failed.
   */
  static Object xml(String udid, Console.Outcome<String> answer, String service, String what)
      throws DeviceException {
    String text = answer.value();
    if (text == null || text.equals("lockdown failed") || text.equals("no diag relay")) {
      throw Failures.of(udid, answer.lines(), new Failures.Fallback(service,
          "ERROR: device " + udid + " did not give " + what));
    }
    try {
      return PropertyLists.parseXml(text);
    } catch (PropertyLists.MalformedException e) {
      throw new ServiceException(udid, "ERROR: " + e.getMessage(), service, 0);
    }
  }
}
