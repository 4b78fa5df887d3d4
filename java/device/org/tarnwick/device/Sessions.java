package org.tarnwick.device;

import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Consumer;
import java.util.stream.Stream;

/**
 * The work around the natives that the per-call methods of {@link Device} and the methods of a
 * {@link DeviceSession} share: reading their results, the listener adapters, and the host-side
 * checks and files.
 */
final class Sessions {
  static final String LOCKDOWN = Failures.LOCKDOWN;
  // The transfer's one path limit (src/diagnose/copy_and_remove.h).
  private static final int TRANSFER_PATH_LIMIT = 2048;

  private Sessions() {}

  /** One native call with one argument made by the caller (a listener, a host path). */
  interface NativeCall<A, T> {
    Console.Outcome<T> call(A argument) throws InterruptedException;
  }

  /** The transfer's native call, with its host path and its progress listener. */
  interface PullCall {
    Console.Outcome<Integer> call(byte[] hostPath, Progress progress) throws InterruptedException;
  }

  static Map<String, Object> domainMap(String udid, String domain, Console.Outcome<byte[]> answer)
      throws DeviceException {
    if (answer.value() == null) {
      throw Failures.of(udid, answer.failure(), new Failures.Fallback(LOCKDOWN,
          "Device " + udid + " gave no " + (domain == null ? "default domain" : "domain " + domain)
              + "."));
    }
    try {
      return Values.dictionary(PropertyLists.parseBinary(answer.value()));
    } catch (PropertyLists.MalformedException e) {
      throw new ServiceException(udid, "Device " + udid + " gave a domain that cannot be read: "
          + e.getMessage() + ".", LOCKDOWN, 0);
    }
  }

  /** An XML answer read into Java values. The relay's two failure texts fail as null does. */
  static Object xml(String udid, Console.Outcome<String> answer, String service, String what)
      throws DeviceException {
    String text = answer.value();
    if (text == null || text.equals("lockdown failed") || text.equals("no diag relay")) {
      throw Failures.of(udid, answer.failure(), new Failures.Fallback(service,
          "Device " + udid + " did not give " + what + "."));
    }
    try {
      return PropertyLists.parseXml(text);
    } catch (PropertyLists.MalformedException e) {
      throw new ServiceException(udid, "Device " + udid + " gave " + what
          + " that cannot be read: " + e.getMessage() + ".", service, 0);
    }
  }

  static byte[] icon(String udid, String bundleId, NativeCall<String, Void> call)
      throws DeviceException, InterruptedException, IOException {
    Path folder = Files.createTempDirectory("tarnwick-icon");
    try {
      Path png = folder.resolve("icon.png");
      Console.Outcome<Void> answer = call.call(png.toString());
      if (!Files.isRegularFile(png, LinkOption.NOFOLLOW_LINKS)) {
        throw Failures.of(udid, answer.failure(), new Failures.Fallback(Failures.SPRINGBOARD,
            "Device " + udid + " has no icon for " + bundleId + "."));
      }
      return Files.readAllBytes(png);
    } finally {
      removeTree(folder);
    }
  }

  static MediaUsage mediaUsage(String udid, NativeCall<MediaSizes, Void> call)
      throws DeviceException, InterruptedException {
    MediaSizes sizes = new MediaSizes();
    Console.Outcome<Void> answer = call.call(sizes);
    if (sizes.root == null || wentAway(answer)) {
      throw Failures.of(udid, answer.failure(), new Failures.Fallback(Failures.AFC,
          "The media tree of device " + udid + " could not be walked."));
    }
    return sizes.root;
  }

  // A removal that removed nothing and gave 0 found no start path: its record says why.
  static int delete(String udid, String path, Consumer<String> removed,
      NativeCall<RemovedPaths, Integer> call) throws DeviceException, InterruptedException {
    RemovedPaths paths = new RemovedPaths(removed);
    Console.Outcome<Integer> answer = call.call(paths);
    boolean nothing = answer.value() == 0 && paths.count == 0 && answer.failure() != null;
    if (answer.value() < 0 || nothing) {
      throw Failures.of(udid, answer.failure(), new Failures.Fallback(Failures.AFC,
          "Device " + udid + " could not remove '" + path + "'."));
    }
    return paths.count;
  }

  static DiagnosticsPull pull(String udid, Path directory, DiagnosticsListener listener,
      PullCall call) throws DeviceException, InterruptedException, IOException {
    Path absolute = directory.toAbsolutePath();
    byte[] hostPath = absolute.toString().getBytes(fileNameCharset());
    checkFolder(absolute, hostPath.length);
    Map<Path, Stamp> before = stamps(absolute);
    Progress progress = new Progress(listener);
    Console.Outcome<Integer> answer = call.call(hostPath, progress);
    if (answer.value() < 0 || wentAway(answer)) {
      throw Failures.of(udid, answer.failure(), new Failures.Fallback(Failures.CRASH_REPORT_COPY,
          "The diagnostic archives of device " + udid + " could not be pulled."));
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

  // A walk goes on past an entry it cannot read, so only its record tells that the device's
  // connection broke: what it gave would be a part passed off as the whole.
  private static boolean wentAway(Console.Outcome<?> answer) {
    return answer.failure() != null && answer.failure().kind() == Failures.DEVICE_NOT_FOUND;
  }

  // The folder is made by the transfer when its parent is there; everything else is refused here,
  // before the device is asked.
  private static void checkFolder(Path folder, int pathBytes) throws IOException {
    if (pathBytes > TRANSFER_PATH_LIMIT) {
      throw new FileSystemException(folder.toString(), null,
          "the path is longer than " + TRANSFER_PATH_LIMIT + " bytes; choose a shorter one");
    }
    if (Files.isDirectory(folder)) {
      if (!Files.isWritable(folder)) {
        throw new AccessDeniedException(folder.toString(), null,
            "the folder may not be written; choose another or change its permissions");
      }
      return;
    }
    if (Files.exists(folder, LinkOption.NOFOLLOW_LINKS)) {
      throw new NotDirectoryException(folder.toString());
    }
    Path parent = folder.getParent();
    if (parent == null || !Files.exists(parent)) {
      throw new NoSuchFileException(String.valueOf(parent), null,
          "the folder that is to hold " + folder + " does not exist; make it first");
    }
    if (!Files.isDirectory(parent)) {
      throw new NotDirectoryException(parent.toString());
    }
    if (!Files.isWritable(parent)) {
      throw new AccessDeniedException(folder.toString(), null,
          "the folder cannot be made: its parent may not be written");
    }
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
      Console.stopIfInterrupted();
      pendingFiles.computeIfAbsent(parentOf(path), parent -> new ArrayList<>())
          .add(new MediaFile(path, size));
    }

    public void recordSize(String path, long size) {
      Console.stopIfInterrupted();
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
      Console.stopIfInterrupted();
    }
  }

  /**
   * The transfer's callbacks: each archive's events to the application's listener, as the walk
   * makes them; its messages and percentages only mark where an interrupt may stop it.
   */
  static final class Progress {
    private final DiagnosticsListener listener;

    Progress(DiagnosticsListener listener) {
      this.listener = listener;
    }

    public void progressCallbackMessage(String message) {
      Console.stopIfInterrupted();
    }

    public void progressCallbackPercent(double percent) {
      Console.stopIfInterrupted();
    }

    public void archiveStarted(String archive, long size) {
      Console.stopIfInterrupted();
      listener.onEvent(new DiagnosticsEvent.Started(archive, size));
    }

    public void archiveProgress(String archive, long copied, long size) {
      Console.stopIfInterrupted();
      listener.onEvent(new DiagnosticsEvent.Progress(archive, copied, size));
    }

    public void archiveSaved(String archive, String hostPath, long size) {
      listener.onEvent(new DiagnosticsEvent.Saved(archive, Path.of(hostPath), size));
      Console.stopIfInterrupted();
    }

    public void archiveSkipped(String archive, String reason) {
      listener.onEvent(new DiagnosticsEvent.Skipped(archive, reason));
      Console.stopIfInterrupted();
    }
  }
}
