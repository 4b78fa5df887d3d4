package org.tarnwick.device;

import java.lang.ref.Cleaner;
import java.util.List;
import java.util.Map;
import java.util.Objects;

/**
 * One connection to a device and one lockdown session (one TLS handshake) that serve many {@code
 * properties}, {@code battery} and {@code apps} calls. Several threads may share a session; it
 * serves one call at a time. {@link #close} ends it (a second close does nothing), and a call
 * after close throws {@link IllegalStateException}. A session the application forgets is ended
 * when it is garbage collected. A device that went away makes the next call throw; open a new
 * session then.
 *
 * <pre>{@code
 * try (DeviceSession session = Devices.device(udid).open()) {
 *   Map<String, Object> info = session.properties();
 *   Map<String, Object> disk = session.properties("com.apple.disk_usage");
 *   BatteryReport battery = session.battery();
 * }
 * }</pre>
 */
public final class DeviceSession implements AutoCloseable {
  private static final Cleaner CLEANER = Cleaner.create();
  private static final String BATTERY_DOMAIN = "com.apple.mobile.battery";

  private final String udid;
  private final Handle handle;
  private final Cleaner.Cleanable cleanable;

  private DeviceSession(String udid, long session) {
    this.udid = udid;
    this.handle = new Handle(udid, session);
    this.cleanable = CLEANER.register(this, handle);
  }

  static DeviceSession open(String udid) throws DeviceException {
    Console.Outcome<Long> answer = Console.call(() -> Natives.sessionOpen(udid));
    if (answer.value() <= 0) {
      throw Failures.of(udid, answer.lines(), new Failures.Fallback(null,
          "ERROR: no session with device " + udid));
    }
    return new DeviceSession(udid, answer.value());
  }

  /** The device's UDID. */
  public String udid() {
    return udid;
  }

  /** The default lockdown domain, as {@link Device#properties()}. */
  public Map<String, Object> properties() throws DeviceException {
    synchronized (handle) {
      return domain(handle.live(), null);
    }
  }

  /** A lockdown domain, as {@link Device#properties(String)}. */
  public Map<String, Object> properties(String domain) throws DeviceException {
    Objects.requireNonNull(domain, "domain");
    synchronized (handle) {
      return domain(handle.live(), domain);
    }
  }

  /** The battery's state, as {@link Device#battery()}. */
  public BatteryReport battery() throws DeviceException {
    synchronized (handle) {
      long session = handle.live();
      String version = Values.text(domain(session, null), "ProductVersion");
      Map<String, Object> charge = domain(session, BATTERY_DOMAIN);
      Map<String, Object> gasGauge = Values.dictionary(Values.dictionary(relay(
          Console.call(() -> Natives.sessionGasGauge(session)), "the gas gauge")).get("GasGauge"));
      return Batteries.report(version, charge, gasGauge, registry(session));
    }
  }

  /** The installed applications, as {@link Device#apps()}. */
  public List<App> apps() throws DeviceException {
    synchronized (handle) {
      long session = handle.live();
      Console.Outcome<String> answer = Console.call(() -> Natives.sessionApps(session));
      return Values.apps(Sessions.xml(udid, answer, Failures.INSTALLATION_PROXY, "the application list"));
    }
  }

  /** Ends the session; the device connection closes. A second call does nothing. */
  @Override
  public void close() {
    cleanable.clean();
  }

  private Map<String, Object> domain(long session, String domain) throws DeviceException {
    return Sessions.domainMap(udid, domain, Console.call(() -> Natives.sessionDomain(session, domain)));
  }

  private Object relay(Console.Outcome<String> answer, String what) throws DeviceException {
    return Sessions.xml(udid, answer, Failures.RELAY, what);
  }

  // The AppleSmartBattery entry by name; systems without it have their battery under the
  // IOPMPowerSource class. A device without either gives an empty registry.
  private Map<String, Object> registry(long session) {
    for (String[] entry : new String[][] {{"AppleSmartBattery", null}, {null, "IOPMPowerSource"}}) {
      Console.Outcome<String> answer =
          Console.call(() -> Natives.sessionRegistry(session, entry[0], entry[1]));
      try {
        Map<String, Object> found =
            Values.dictionary(Values.dictionary(relay(answer, "the IORegistry")).get("IORegistry"));
        if (!found.isEmpty()) {
          return found;
        }
      } catch (DeviceException lacking) {
        // Not this entry: the next way to find the battery, or none.
      }
    }
    return Map.of();
  }

  /** The native session, closed at most once, by close() or by the cleaner. */
  private static final class Handle implements Runnable {
    private final String udid;
    private long session;

    Handle(String udid, long session) {
      this.udid = udid;
      this.session = session;
    }

    long live() {
      if (session == 0) {
        throw new IllegalStateException("the session with device " + udid + " is closed");
      }
      return session;
    }

    @Override
    public synchronized void run() {
      if (session != 0) {
        long closing = session;
        session = 0;
        Console.run(() -> Natives.sessionClose(closing));
      }
    }
  }
}
