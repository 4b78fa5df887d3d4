package org.tarnwick.device;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.function.Consumer;

/**
 * One device, named by its UDID. Making one does no I/O; each method call opens its own
 * connection to the device, does its work on the calling thread and closes the connection before
 * it returns. For many calls, {@link #open} a {@link DeviceSession}, which pays the connection and
 * its TLS handshake once. A {@code Device} is immutable and may be shared between threads; calls
 * from several threads at once are independent.
 *
 * <p>Every method writes nothing to standard output or standard error: the library's console
 * lines go to {@code System.getLogger("org.tarnwick.device")} at DEBUG, each naming the native
 * and the device. Calls block while the device answers, so keep them off the user-interface
 * thread.
 *
 * <p><b>Failures</b> are the subclasses of {@link DeviceException}: {@link UsbmuxdException}
 * when usbmuxd cannot be reached, {@link DeviceNotFoundException} when the device is not attached
 * or goes away during the call, {@link LockdownException} when lockdown refuses the session or a
 * request, {@link ServiceException} when a device service does not start or fails, {@link
 * DeviceTimeoutException} when the device sends nothing for the deadline, and {@link
 * DevicePathNotFoundException} for a media path that does not exist. A null argument throws
 * {@link NullPointerException} and touches no device.
 *
 * <p><b>Cancellation.</b> Every blocking method throws {@link InterruptedException} when the
 * calling thread is interrupted (so {@code Future.cancel(true)} works): the call's worker process
 * is stopped within 200 ms, and what it was writing on the host is removed. In the in-process mode
 * ({@code tarnwick.isolation=off}) a call can stop only between two callbacks of its walk or
 * transfer (a removed path, a directory's total, an archive's progress); a call without callbacks
 * runs to its end, and then throws {@code InterruptedException}.
 *
 * <pre>{@code
 * Device device = Devices.device(udid);
 * DeviceInfo info = device.info();
 * System.out.println(info.name().orElse(udid) + " runs " + info.productVersion().orElse("?"));
 * device.battery().healthPercent().ifPresent(h -> System.out.printf("Health %.0f %%%n", h));
 * }</pre>
 */
public final class Device {
  private final DeviceHost host;
  private final String udid;

  Device(DeviceHost host, String udid) {
    this.host = host;
    this.udid = udid;
  }

  /**
   * The host whose usbmuxd the device's calls reach.
   *
   * @return the host this device was made on
   */
  public DeviceHost host() {
    return host;
  }

  /**
   * The device's UDID.
   *
   * @return the UDID this device was made with
   */
  public String udid() {
    return udid;
  }

  /**
   * Who the device is: its name, model and system version, from the default lockdown domain.
   *
   * @return the device's identity; values it does not give are empty
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown refuses the session or the request
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public DeviceInfo info() throws DeviceException, InterruptedException {
    return DeviceInfo.of(udid, properties());
  }

  /**
   * The name the device's owner gave it, read without a lockdown session, so that it never starts
   * a pairing and works on a device that has not trusted this computer. The cheapest way to tell
   * attached devices apart by name.
   *
   * @return the device's name; empty when the device does not give it
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown refuses the connection
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public Optional<String> name() throws DeviceException, InterruptedException {
    Console.Outcome<String> answer =
        Console.call(host, "deviceName", udid, () -> Natives.deviceName(udid));
    Failures.Record failure = answer.failure();
    if (answer.value() != null) {
      return Optional.of(answer.value());
    }
    // A value the device refuses to give is a name it does not say, not a failure of the call.
    if (failure == null || failure.step().equals("lockdownd_get_value")) {
      return Optional.empty();
    }
    throw Failures.of(udid, failure,
        new Failures.Fallback(Failures.LOCKDOWN, "Device " + udid + " gave no name."));
  }

  /**
   * The default lockdown domain: {@code DeviceName}, {@code ProductType}, {@code ProductVersion}
   * and the rest. Values are {@code String}, {@code Long}, {@code Double}, {@code Boolean}, {@code
   * byte[]}, {@code Instant}, {@code List<Object>} and {@code Map<String, Object>}.
   *
   * @return the domain's keys and values
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown refuses the session or the request
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public Map<String, Object> properties() throws DeviceException, InterruptedException {
    return domain(null);
  }

  /**
   * A lockdown domain, such as {@code com.apple.mobile.battery} or {@code com.apple.disk_usage}.
   *
   * @param domain the domain's name
   * @return the domain's keys and values, of the kinds {@link #properties()} lists
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown refuses the session or the domain
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public Map<String, Object> properties(String domain)
      throws DeviceException, InterruptedException {
    return domain(Objects.requireNonNull(domain, "domain"));
  }

  private Map<String, Object> domain(String domain) throws DeviceException, InterruptedException {
    return Sessions.domainMap(udid, domain, Console.call(host, "deviceInfoForDomain", udid,
        () -> Natives.deviceInfoForDomain(udid, domain)));
  }

  /**
   * The battery's state, with a health figure that is true on every system version. Opens one
   * session for the few requests it takes.
   *
   * @return the battery report
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown refuses the session or a battery domain
   * @throws ServiceException when the diagnostics relay does not start or fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public BatteryReport battery() throws DeviceException, InterruptedException {
    try (DeviceSession session = open()) {
      return session.battery();
    }
  }

  /**
   * The installed applications, system and user.
   *
   * @return every application the installation proxy lists
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown refuses the session
   * @throws ServiceException when the installation proxy does not start or fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public List<App> apps() throws DeviceException, InterruptedException {
    return Values.apps(Sessions.xml(udid,
        Console.call(host, "appInfo", udid, () -> Natives.appInfo(udid)),
        Failures.INSTALLATION_PROXY, "the application list"));
  }

  /**
   * An application's home-screen icon as PNG bytes.
   *
   * @param bundleId the application's bundle identifier
   * @return the PNG file's bytes
   * @throws IOException when no temporary file can be made on the host for the icon
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws ServiceException when SpringBoard services do not start or give no icon
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public byte[] icon(String bundleId) throws DeviceException, InterruptedException, IOException {
    Objects.requireNonNull(bundleId, "bundleId");
    return Sessions.icon(udid, bundleId, path -> Console.run(host, "appIcon", udid,
        () -> Natives.appIcon(udid, bundleId, path)));
  }

  /**
   * The home screen's layout: the dock and the pages of icons, folders with their pages.
   *
   * @return the layout
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws ServiceException when SpringBoard services do not start or fail
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public HomeScreen homeScreen() throws DeviceException, InterruptedException {
    return Values.homeScreen(Sessions.xml(udid,
        Console.call(host, "appLayout", udid, () -> Natives.appLayout(udid)),
        Failures.SPRINGBOARD, "the home screen"));
  }

  /**
   * The media tree's directories with the bytes under each and the files directly in each; the
   * root has the path "".
   *
   * @return the tree's root
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws ServiceException when the file service does not start or fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public MediaUsage mediaUsage() throws DeviceException, InterruptedException {
    return Sessions.mediaUsage(udid, sizes -> Console.run(host, "mediaDirectorySizes", udid,
        () -> Natives.mediaDirectorySizes(udid, sizes)));
  }

  /**
   * Removes a path of the media tree and everything under it, handing each removed path to {@code
   * removed} as it goes. An exception thrown by {@code removed} stops the removal and reaches the
   * caller unchanged; what was removed stays removed.
   *
   * @param path the media path to remove, such as {@code /Recordings}
   * @param removed called with each path once it is removed, the directories after their contents
   * @return the number of paths removed
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws DevicePathNotFoundException when the path does not exist on the device
   * @throws ServiceException when the file service does not start or refuses a removal
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public int delete(String path, Consumer<String> removed)
      throws DeviceException, InterruptedException {
    Objects.requireNonNull(path, "path");
    Objects.requireNonNull(removed, "removed");
    return Sessions.delete(udid, path, removed, paths -> Console.call(host, "deletePath", udid,
        () -> Natives.deletePath(udid, path, paths)));
  }

  /**
   * Copies the device's diagnostic archives (sysdiagnose) into {@code directory}, made if
   * missing, and removes each from the device once its copy is whole. An exception thrown by the
   * listener stops the pull and reaches the caller unchanged. The folder is checked before the
   * device is asked.
   *
   * @param directory the host folder to copy into; its parent must exist
   * @param listener told of each archive as it is copied, saved or passed over
   * @return what was copied
   * @throws NoSuchFileException when the folder's parent does not exist
   * @throws NotDirectoryException when the folder, or its parent, is not a directory
   * @throws AccessDeniedException when the folder (or, to make it, its parent) may not be written
   * @throws FileSystemException when the folder's path is longer than 2048 bytes
   * @throws IOException for any of these host-side problems
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown refuses the session
   * @throws ServiceException when a crash report service does not start or fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted; the archive being
   *     copied keeps no file on the host and stays on the device
   */
  public DiagnosticsPull pullDiagnostics(Path directory, DiagnosticsListener listener)
      throws DeviceException, InterruptedException, IOException {
    Objects.requireNonNull(directory, "directory");
    Objects.requireNonNull(listener, "listener");
    return Sessions.pull(udid, directory, listener, (hostPath, progress) -> Console.call(host,
        "transferSysDiagnose", udid, () -> Natives.transferSysDiagnose(udid, hostPath, progress)));
  }

  /**
   * Where the device stands on trusting this computer, asked without ever raising its Trust
   * dialog: from the pair record the host holds (through usbmuxd), whether the device still knows
   * it, and whether it opens a session. Every other call of this class keeps the device stack's
   * own behaviour, in which a host without a pair record asks the device to pair, and so may raise
   * the dialog.
   *
   * @return {@link Trust#TRUSTED} when a session opens; {@link Trust#LOCKED}, {@link
   *     Trust#NOT_PAIRED}, {@link Trust#DIALOG_PENDING} or {@link Trust#DENIED} otherwise
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown fails in a way that tells no trust
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public Trust trust() throws DeviceException, InterruptedException {
    return state("trust", Console.call(host, "trust", udid, () -> Natives.trust(udid)));
  }

  /**
   * Asks the device to pair with this computer: the device shows "Trust this computer?", and the
   * call waits for the answer, asking again while the dialog is up, for at most the call deadline
   * ({@code tarnwick.deadline.seconds}). Once the device trusts this computer the host's pair
   * record is saved through usbmuxd, and every call works. A device that is already paired is
   * paired again.
   *
   * @return {@link Trust#TRUSTED} once paired; {@link Trust#DENIED} when the answer was "Don't
   *     Trust"; {@link Trust#DIALOG_PENDING} when no answer came within the deadline; {@link
   *     Trust#LOCKED} when the device must be unlocked first
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown fails in a way that tells no trust
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted, also while it waits for
   *     the answer
   */
  public Trust pair() throws DeviceException, InterruptedException {
    return state("pair", Console.call(host, "pair", udid, () -> Natives.pair(udid)));
  }

  /**
   * Removes the pairing: the device forgets this computer and the host's pair record is deleted.
   * Afterwards {@link #trust()} is {@link Trust#NOT_PAIRED}; any other call (and {@link #pair()})
   * may pair again, and so raise the Trust dialog. A device that is not paired is left as it is.
   *
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached or goes away
   * @throws LockdownException when lockdown refuses to unpair
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public void unpair() throws DeviceException, InterruptedException {
    Console.Outcome<Integer> answer = Console.call(host, "unpair", udid, () -> Natives.unpair(udid));
    if (answer.value() < 0) {
      throw Failures.of(udid, answer.failure(), new Failures.Fallback(Failures.LOCKDOWN,
          "Device " + udid + " could not be unpaired."));
    }
  }

  private Trust state(String what, Console.Outcome<Integer> answer) throws DeviceException {
    Trust trust = Trust.ofState(answer.value());
    if (trust == null) {
      throw Failures.of(udid, answer.failure(), new Failures.Fallback(Failures.LOCKDOWN,
          "Device " + udid + " did not tell its trust (" + what + ")."));
    }
    return trust;
  }

  /**
   * A session on the device: one connection and one lockdown session for many calls.
   *
   * @return the open session, to be closed by the caller
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws DeviceNotFoundException when the device is not attached
   * @throws LockdownException when lockdown refuses the session
   * @throws ServiceException when the session's worker process cannot start
   * @throws DeviceTimeoutException when the device sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public DeviceSession open() throws DeviceException, InterruptedException {
    return DeviceSession.open(host, udid);
  }

  @Override
  public String toString() {
    return "Device " + udid;
  }

  @Override
  public boolean equals(Object other) {
    return other instanceof Device device && device.udid.equals(udid);
  }

  @Override
  public int hashCode() {
    return udid.hashCode();
  }
}
