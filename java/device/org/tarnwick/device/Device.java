package org.tarnwick.device;

import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.function.Consumer;
import java.util.stream.Stream;

/**
 * One device, named by its UDID. Making one does no I/O; each method call opens its own
 * connection to the device, does its work on the calling thread and closes the connection before
 * it returns. For many {@code properties}, {@code battery} and {@code apps} calls, {@link #open}
 * a {@link DeviceSession}, which pays the connection and its TLS handshake once.
 *
 * <p>Every method writes nothing to standard output or standard error: the library's console
 * lines go to {@code System.getLogger("org.tarnwick.device")} at DEBUG, and a failure's line is
 * the message of the {@link DeviceException} thrown. Calls block while the device answers, so keep
 * them off the user-interface thread.
 *
 * <pre>{@code
 * Device device = Devices.device(udid);
 * Map<String, Object> info = device.properties();
 * System.out.println(info.get("DeviceName") + " runs " + info.get("ProductVersion"));
 * device.battery().healthPercent().ifPresent(h -> System.out.printf("Health %.0f %%%n", h));
 * }</pre>
 */
public final class Device {
  private final String udid;

  Device(String udid) {
    this.udid = udid;
  }

  /** The device's UDID. */
  public String udid() {
    return udid;
  }

  /**
   * The default lockdown domain: {@code DeviceName}, {@code ProductType}, {@code ProductVersion}
   * and the rest. Values are {@code String}, {@code Long}, {@code Double}, {@code Boolean}, {@code
   * byte[]}, {@code Instant}, {@code List<Object>} and {@code Map<String, Object>}.
   */
  public Map<String, Object> properties() throws DeviceException {
    return domain(null);
  }

  /** A lockdown domain, such as {@code com.apple.mobile.battery} or {@code com.apple.disk_usage}. */
  public Map<String, Object> properties(String domain) throws DeviceException {
    return domain(Objects.requireNonNull(domain, "domain"));
  }

  private Map<String, Object> domain(String domain) throws DeviceException {
    Console.Outcome<byte[]> answer = Console.call(() -> Natives.deviceInfoForDomain(udid, domain));
    return Sessions.domainMap(udid, domain, answer);
  }

  /**
   * The battery's state, with a health figure that is true on every system version. Opens one
   * session for the few requests it takes.
   */
  public BatteryReport battery() throws DeviceException {
    try (DeviceSession session = open()) {
      return session.battery();
    }
  }

  /** The installed applications, system and user. */
  public List<App> apps() throws DeviceException {
    Console.Outcome<String> answer = Console.call(() -> Natives.appInfo(udid));
    return Values.apps(Sessions.xml(udid, answer, Failures.INSTALLATION_PROXY, "the application list"));
  }

  /** An application's home-screen icon as PNG bytes. */
  public byte[] icon(String bundleId) throws DeviceException {
    Objects.requireNonNull(bundleId, "bundleId");
    Path folder = null;
    try {
      folder = Files.createTempDirectory("tarnwick-icon");
      Path png = folder.resolve("icon.png");
      String path = png.toString();
      Console.Outcome<Void> answer = Console.run(() -> Natives.appIcon(udid, bundleId, path));
      if (!Files.isRegularFile(png)) {
        throw Failures.of(udid, answer.lines(), new Failures.Fallback(Failures.SPRINGBOARD,
            "ERROR: device " + udid + " has no icon for " + bundleId));
      }
      return Files.readAllBytes(png);
    } catch (IOException e) {
      throw new java.io.UncheckedIOException("no temporary file for the icon", e);
    } finally {
      removeTree(folder);
    }
  }

  /** The home screen's layout: the dock and the pages of icons, folders with their pages. */
  public HomeScreen homeScreen() throws DeviceException {
    Console.Outcome<String> answer = Console.call(() -> Natives.appLayout(udid));
    return Values.homeScreen(Sessions.xml(udid, answer, Failures.SPRINGBOARD, "the home screen"));
  }

  /**
   * The media tree's directories with the bytes under each and the files directly in each; the
   * root has the path "".
   */
  public MediaUsage mediaUsage() throws DeviceException {
    MediaSizes sizes = new MediaSizes();
    Console.Outcome<Void> answer = Console.run(() -> Natives.mediaDirectorySizes(udid, sizes));
    if (sizes.root == null) {
      throw Failures.of(udid, answer.lines(), new Failures.Fallback(Failures.AFC,
          "ERROR: the media tree of device " + udid + " could not be walked"));
    }
    return sizes.root;
  }

  /**
   * Removes a path of the media tree and everything under it, handing each removed path to {@code
   * removed} as it goes. An exception thrown by {@code removed} stops the removal and reaches the
   * caller unchanged.
   *
   * @return the number of paths removed
   */
  public int delete(String path, Consumer<String> removed) throws DeviceException {
    Objects.requireNonNull(path, "path");
    RemovedPaths paths = new RemovedPaths(Objects.requireNonNull(removed, "removed"));
    Console.Outcome<Integer> answer = Console.call(() -> Natives.deletePath(udid, path, paths));
    if (answer.value() < 0) {
      throw Failures.of(udid, answer.lines(), new Failures.Fallback(Failures.AFC,
          "ERROR: could not remove '" + path + "' from device " + udid));
    }
    return paths.count;
  }

  /**
   * Copies the device's diagnostic archives (sysdiagnose) into {@code directory}, made if
   * missing, and removes each from the device once its copy is whole. An exception thrown by the
   * listener stops the pull and reaches the caller unchanged.
   */
  public DiagnosticsPull pullDiagnostics(Path directory, DiagnosticsListener listener)
      throws DeviceException {
    Objects.requireNonNull(directory, "directory");
    Progress progress = new Progress(Objects.requireNonNull(listener, "listener"));
    Path absolute = directory.toAbsolutePath();
    byte[] hostPath = absolute.toString().getBytes(fileNameCharset());
    Map<Path, Stamp> before = stamps(absolute);
    Console.Outcome<Integer> answer =
        Console.call(() -> Natives.transferSysDiagnose(udid, hostPath, progress));
    if (answer.value() < 0) {
      throw Failures.of(udid, answer.lines(), new Failures.Fallback(Failures.CRASH_REPORT_COPY,
          "ERROR: the diagnostic archives of device " + udid + " could not be pulled"));
    }
    List<Path> written = new ArrayList<>();
    long bytes = 0;
    for (Map.Entry<Path, Stamp> file : stamps(absolute).entrySet()) {
      if (!file.getValue().equals(before.get(file.getKey()))) {
        written.add(file.getKey());
        bytes += file.getValue().size();
      }
    }
    written.sort(Comparator.naturalOrder());
    return new DiagnosticsPull(answer.value(), written, bytes);
  }

  /** A session on the device: one connection and one lockdown session for many calls. */
  public DeviceSession open() throws DeviceException {
    return DeviceSession.open(udid);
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

  private record Stamp(long size, long modified) {}

  private static Map<Path, Stamp> stamps(Path directory) {
    Map<Path, Stamp> found = new HashMap<>();
    if (!Files.isDirectory(directory)) {
      return found;
    }
    try (Stream<Path> files = Files.walk(directory)) {
      files.filter(Files::isRegularFile).forEach(file -> {
        try {
          found.put(file, new Stamp(Files.size(file), Files.getLastModifiedTime(file).toMillis()));
        } catch (IOException gone) {
          // A file that went away while the folder was read is not the pull's.
        }
      });
    } catch (IOException | java.io.UncheckedIOException unreadable) {
      // An unreadable folder: the files of the pull are the ones that could be seen.
    }
    return found;
  }

  // Host paths cross to the library as bytes in the encoding the VM uses for file names.
  private static Charset fileNameCharset() {
    String name = System.getProperty("sun.jnu.encoding");
    try {
      return name == null ? Charset.defaultCharset() : Charset.forName(name);
    } catch (IllegalArgumentException e) {
      return Charset.defaultCharset();
    }
  }

  private static void removeTree(Path folder) {
    if (folder == null) {
      return;
    }
    try (Stream<Path> paths = Files.walk(folder)) {
      paths.sorted(Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
    } catch (IOException ignored) {
      // Only a temporary folder is left behind.
    }
  }

  /**
   * recordFile: every file as the walk meets it, before its directory's total; recordSize: every
   * directory's total, deepest first, the root last under "".
   */
  static final class MediaSizes {
    private final Map<String, List<MediaUsage>> pending = new HashMap<>();
    private final Map<String, List<MediaFile>> pendingFiles = new HashMap<>();
    MediaUsage root;

    public void recordFile(String path, long size) {
      pendingFiles.computeIfAbsent(parentOf(path), parent -> new ArrayList<>())
          .add(new MediaFile(path, size));
    }

    public void recordSize(String path, long size) {
      List<MediaUsage> children = pending.remove(path);
      List<MediaFile> files = pendingFiles.remove(path);
      MediaUsage node = new MediaUsage(path, size, children == null ? List.of() : children,
          files == null ? List.of() : files);
      if (path.isEmpty()) {
        root = node;
        return;
      }
      pending.computeIfAbsent(parentOf(path), parent -> new ArrayList<>()).add(node);
    }

    private static String parentOf(String path) {
      int slash = path.lastIndexOf('/');
      return slash <= 0 ? "" : path.substring(0, slash);
    }
  }

  /** recordDelete: each removed path, counted. */
  static final class RemovedPaths {
    private final Consumer<String> removed;
    int count;

    RemovedPaths(Consumer<String> removed) {
      this.removed = removed;
    }

    public void recordDelete(String path) {
      count++;
      removed.accept(path);
    }
  }

  /** progressCallbackMessage and progressCallbackPercent, to the application's listener. */
  static final class Progress {
    private final DiagnosticsListener listener;

    Progress(DiagnosticsListener listener) {
      this.listener = listener;
    }

    public void progressCallbackMessage(String message) {
      listener.message(message);
    }

    public void progressCallbackPercent(double percent) {
      listener.percent(percent);
    }
  }
}
