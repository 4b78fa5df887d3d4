package org.tarnwick.device;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.function.Consumer;

/**
 * One connection to a device and one lockdown session (one TLS handshake) that serve any number
 * of calls: every method of {@link Device}, each service started from the session's lockdown
 * client (a service the device puts under TLS of its own still has its own handshake). It is safe for several
 * threads to share a session; it serves one call at a time. {@link #close} ends it (a second close
 * does nothing), and a call after close throws {@link IllegalStateException}. A session the
 * application forgets is ended when it is garbage collected. A device that went away makes the
 * next call throw {@link DeviceNotFoundException}; open a new session then. A call whose thread
 * is interrupted throws {@link InterruptedException} and closes the session (in the in-process
 * mode, {@code tarnwick.isolation=off}, the call first runs to its end). The failures are those
 * of the {@link Device} method of the same name.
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

  private final DeviceHost host;
  private final String udid;
  private final Handle handle;
  private final Cleaner.Cleanable cleanable;

  private DeviceSession(DeviceHost host, String udid, long session) {
    this.host = host;
    this.udid = udid;
    this.handle = new Handle(udid, session);
    this.cleanable = CLEANER.register(this, handle);
  }

  static DeviceSession open(DeviceHost host, String udid)
      throws DeviceException, InterruptedException {
    Console.Outcome<Long> answer = Console.call(host, "sessionOpen", udid,
        () -> Natives.sessionOpen(udid));
    if (answer.value() <= 0) {
      throw Failures.of(udid, answer.failure(), new Failures.Fallback(Failures.LOCKDOWN,
          "No session with device " + udid + " could be opened."));
    }
    return new DeviceSession(host, udid, answer.value());
  }

  /**
   * The host whose usbmuxd the session's worker reached when it opened.
   *
   * @return the host of the device the session is on
   */
  public DeviceHost host() {
    return host;
  }

  /**
   * The device's UDID.
   *
   * @return the UDID of the device the session is on
   */
  public String udid() {
    return udid;
  }

  /**
   * Who the device is, as {@link Device#info()}.
   *
   * @return the device's identity
   * @throws DeviceNotFoundException when the device went away
   * @throws LockdownException when lockdown refuses the request
   * @throws ServiceException when the session's worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public DeviceInfo info() throws DeviceException, InterruptedException {
    return DeviceInfo.of(udid, properties());
  }

  /**
   * The default lockdown domain, as {@link Device#properties()}.
   *
   * @return the domain's keys and values
   * @throws DeviceNotFoundException when the device went away
   * @throws LockdownException when lockdown refuses the request
   * @throws ServiceException when the session's worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public Map<String, Object> properties() throws DeviceException, InterruptedException {
    synchronized (handle) {
      return closingOnInterrupt(() -> domain(handle.live(), null));
    }
  }

  /**
   * A lockdown domain, as {@link Device#properties(String)}.
   *
   * @param domain the domain's name
   * @return the domain's keys and values
   * @throws DeviceNotFoundException when the device went away
   * @throws LockdownException when lockdown refuses the domain
   * @throws ServiceException when the session's worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public Map<String, Object> properties(String domain)
      throws DeviceException, InterruptedException {
    Objects.requireNonNull(domain, "domain");
    synchronized (handle) {
      return closingOnInterrupt(() -> domain(handle.live(), domain));
    }
  }

  /**
   * The battery's state, as {@link Device#battery()}.
   *
   * @return the battery report
   * @throws DeviceNotFoundException when the device went away
   * @throws LockdownException when lockdown refuses a battery domain
   * @throws ServiceException when the diagnostics relay does not start or fails, or the session's
   *     worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public BatteryReport battery() throws DeviceException, InterruptedException {
    synchronized (handle) {
      return closingOnInterrupt(() -> {
        long session = handle.live();
        String version = Values.text(domain(session, null), "ProductVersion");
        Map<String, Object> charge = domain(session, BATTERY_DOMAIN);
        Map<String, Object> gasGauge = Values.dictionary(Values.dictionary(relay(
            Console.call(host, "sessionGasGauge", udid, () -> Natives.sessionGasGauge(session)),
            "the gas gauge")).get("GasGauge"));
        return Batteries.report(version, charge, gasGauge, registry(session));
      });
    }
  }

  /**
   * The installed applications, as {@link Device#apps()}.
   *
   * @return every application the installation proxy lists
   * @throws DeviceNotFoundException when the device went away
   * @throws ServiceException when the installation proxy does not start or fails, or the
   *     session's worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public List<App> apps() throws DeviceException, InterruptedException {
    synchronized (handle) {
      return closingOnInterrupt(() -> {
        long session = handle.live();
        Console.Outcome<String> answer =
            Console.call(host, "sessionApps", udid, () -> Natives.sessionApps(session));
        return Values.apps(
            Sessions.xml(udid, answer, Failures.INSTALLATION_PROXY, "the application list"));
      });
    }
  }

  /**
   * An application's home-screen icon as PNG bytes, as {@link Device#icon(String)}.
   *
   * @param bundleId the application's bundle identifier
   * @return the PNG file's bytes
   * @throws IOException when no temporary file can be made on the host for the icon
   * @throws DeviceNotFoundException when the device went away
   * @throws ServiceException when SpringBoard services do not start or give no icon, or the
   *     session's worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public byte[] icon(String bundleId) throws DeviceException, InterruptedException, IOException {
    Objects.requireNonNull(bundleId, "bundleId");
    synchronized (handle) {
      return closingOnInterrupt(() -> {
        long session = handle.live();
        return Sessions.icon(udid, bundleId, path -> Console.run(host, "sessionIcon", udid,
            () -> Natives.sessionIcon(session, bundleId, path)));
      });
    }
  }

  /**
   * The home screen's layout, as {@link Device#homeScreen()}.
   *
   * @return the layout
   * @throws DeviceNotFoundException when the device went away
   * @throws ServiceException when SpringBoard services do not start or fail, or the session's
   *     worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public HomeScreen homeScreen() throws DeviceException, InterruptedException {
    synchronized (handle) {
      return closingOnInterrupt(() -> {
        long session = handle.live();
        return Values.homeScreen(Sessions.xml(udid,
            Console.call(host, "sessionLayout", udid, () -> Natives.sessionLayout(session)),
            Failures.SPRINGBOARD, "the home screen"));
      });
    }
  }

  /**
   * The media tree's usage, as {@link Device#mediaUsage()}.
   *
   * @return the tree's root
   * @throws DeviceNotFoundException when the device went away
   * @throws ServiceException when the file service does not start or fails, or the session's
   *     worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public MediaUsage mediaUsage() throws DeviceException, InterruptedException {
    synchronized (handle) {
      return closingOnInterrupt(() -> {
        long session = handle.live();
        return Sessions.mediaUsage(udid, sizes -> Console.run(host, "sessionMediaSizes", udid,
            () -> Natives.sessionMediaSizes(session, sizes)));
      });
    }
  }

  /**
   * Removes a media path and everything under it, as {@link Device#delete(String, Consumer)}.
   *
   * @param path the media path to remove
   * @param removed called with each path once it is removed
   * @return the number of paths removed
   * @throws DeviceNotFoundException when the device went away
   * @throws DevicePathNotFoundException when the path does not exist on the device
   * @throws ServiceException when the file service does not start or refuses a removal, or the
   *     session's worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public int delete(String path, Consumer<String> removed)
      throws DeviceException, InterruptedException {
    Objects.requireNonNull(path, "path");
    Objects.requireNonNull(removed, "removed");
    synchronized (handle) {
      return closingOnInterrupt(() -> {
        long session = handle.live();
        return Sessions.delete(udid, path, removed, paths -> Console.call(host, "sessionDelete", udid,
            () -> Natives.sessionDelete(session, path, paths)));
      });
    }
  }

  /**
   * Copies the device's diagnostic archives, as {@link Device#pullDiagnostics(Path,
   * DiagnosticsListener)}.
   *
   * @param directory the host folder to copy into; its parent must exist
   * @param listener told of each archive as it is copied, saved or passed over
   * @return what was copied
   * @throws java.nio.file.NoSuchFileException when the folder's parent does not exist
   * @throws java.nio.file.NotDirectoryException when the folder, or its parent, is not a
   *     directory
   * @throws java.nio.file.AccessDeniedException when the folder (or, to make it, its parent) may
   *     not be written
   * @throws java.nio.file.FileSystemException when the folder's path is longer than 2048 bytes
   * @throws IOException for any of these host-side problems
   * @throws DeviceNotFoundException when the device went away
   * @throws ServiceException when a crash report service does not start or fails, or the
   *     session's worker process fails or has ended
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the session is closed
   * @throws IllegalStateException when the session is closed
   */
  public DiagnosticsPull pullDiagnostics(Path directory, DiagnosticsListener listener)
      throws DeviceException, InterruptedException, IOException {
    Objects.requireNonNull(directory, "directory");
    Objects.requireNonNull(listener, "listener");
    synchronized (handle) {
      return closingOnInterrupt(() -> {
        long session = handle.live();
        return Sessions.pull(udid, directory, listener, (hostPath, progress) -> Console.call(host,
            "sessionTransfer", udid, () -> Natives.sessionTransfer(session, hostPath, progress)));
      });
    }
  }

  /** Ends the session; the device connection closes. A second call does nothing. */
  @Override
  public void close() {
    cleanable.clean();
  }

  /** A session call; its interruption ends the session, whose worker it stopped. */
  private interface SessionCall<T, X extends Exception> {
    T run() throws DeviceException, InterruptedException, X;
  }

  private <T, X extends Exception> T closingOnInterrupt(SessionCall<T, X> call)
      throws DeviceException, InterruptedException, X {
    try {
      return call.run();
    } catch (InterruptedException e) {
      close();
      throw e;
    }
  }

  private Map<String, Object> domain(long session, String domain)
      throws DeviceException, InterruptedException {
    return Sessions.domainMap(udid, domain, Console.call(host, "sessionDomain", udid,
        () -> Natives.sessionDomain(session, domain)));
  }

  private Object relay(Console.Outcome<String> answer, String what) throws DeviceException {
    return Sessions.xml(udid, answer, Failures.RELAY, what);
  }

  // The AppleSmartBattery entry by name; systems without it have their battery under the
  // IOPMPowerSource class. A device without either gives an empty registry.
  private Map<String, Object> registry(long session) throws InterruptedException {
    for (String[] entry : new String[][] {{"AppleSmartBattery", null}, {null, "IOPMPowerSource"}}) {
      Console.Outcome<String> answer = Console.call(host, "sessionRegistry", udid,
          () -> Natives.sessionRegistry(session, entry[0], entry[1]));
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
        Console.runToTheEnd("sessionClose", udid, () -> Natives.sessionClose(closing));
      }
    }
  }
}
