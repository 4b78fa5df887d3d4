package org.tarnwick.device;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Loads {@code libtarnwickdevice} once, from the first of three places that works:
 *
 * <ol>
 *   <li>the path in the system property {@code org.tarnwick.device.library};
 *   <li>{@code System.loadLibrary("tarnwickdevice")}, which finds the Debian package's copy;
 *   <li>the copy inside this jar, unpacked into {@code
 *       $XDG_CACHE_HOME/tarnwick-device/<version>/linux-x86_64/} (else {@code ~/.cache/...}, else
 *       the temporary folder), with its worker program beside it.
 * </ol>
 *
 * If none works, one {@link UnsatisfiedLinkError} names every place tried and why it failed.
 */
final class NativeLibrary {
  static final String PATH_PROPERTY = "org.tarnwick.device.library";
  static final String NAME = "tarnwickdevice";
  private static final String RESOURCES = "/org/tarnwick/device/native/";
  /** Where the library came from: "property", "system" or "jar". */
  static volatile String loadedFrom = "";

  private NativeLibrary() {}

  static synchronized void load() {
    if (!loadedFrom.isEmpty()) {
      return;
    }
    List<String> tried = new ArrayList<>();
    String path = System.getProperty(PATH_PROPERTY);
    if (path == null || path.isEmpty()) {
      tried.add("system property " + PATH_PROPERTY + ": not set");
    } else if (attempt(tried, "system property " + PATH_PROPERTY + " (" + path + ")",
        () -> System.load(Path.of(path).toAbsolutePath().toString()))) {
      loadedFrom = "property";
      return;
    }
    if (attempt(tried, "System.loadLibrary(\"" + NAME + "\") on java.library.path ("
        + System.getProperty("java.library.path") + ")", () -> System.loadLibrary(NAME))) {
      loadedFrom = "system";
      return;
    }
    if (attempt(tried, "the copy inside the jar (" + RESOURCES + platform() + "/)",
        NativeLibrary::loadFromJar)) {
      loadedFrom = "jar";
      return;
    }
    throw new UnsatisfiedLinkError("lib" + NAME + ".so could not be loaded; tried "
        + String.join("; ", tried));
  }

  private interface Step {
    void run() throws IOException;
  }

  private static boolean attempt(List<String> tried, String place, Step step) {
    try {
      step.run();
      return true;
    } catch (IOException | UnsatisfiedLinkError | SecurityException e) {
      tried.add(place + ": " + e.getMessage());
      return false;
    }
  }

  static String platform() {
    String os = System.getProperty("os.name", "").toLowerCase(java.util.Locale.ROOT);
    String arch = System.getProperty("os.arch", "");
    String cpu = arch.equals("amd64") || arch.equals("x86_64") ? "x86_64" : arch;
    return (os.startsWith("linux") ? "linux" : os.replace(' ', '_')) + "-" + cpu;
  }

  // The jar lists its native files, one a line, executables marked with a trailing " x".
  private static void loadFromJar() throws IOException {
    String folder = RESOURCES + platform() + "/";
    List<String> files = listing(folder);
    Path target = cacheFolder();
    for (String entry : files) {
      String[] parts = entry.split(" ");
      unpack(folder + parts[0], target.resolve(parts[0]), parts.length > 1 && parts[1].equals("x"));
    }
    System.load(target.resolve("lib" + NAME + ".so").toString());
  }

  private static List<String> listing(String folder) throws IOException {
    try (InputStream in = NativeLibrary.class.getResourceAsStream(folder + "files")) {
      if (in == null) {
        throw new IOException("the jar holds no library for " + platform());
      }
      return Arrays.stream(new String(in.readAllBytes(), StandardCharsets.UTF_8).split("\n"))
          .map(String::strip).filter(line -> !line.isEmpty()).toList();
    }
  }

  private static Path cacheFolder() throws IOException {
    String version = NativeLibrary.class.getPackage().getImplementationVersion();
    String relative = "tarnwick-device/" + (version == null ? "unversioned" : version) + "/"
        + platform();
    List<Path> candidates = new ArrayList<>();
    String xdg = System.getenv("XDG_CACHE_HOME");
    if (xdg != null && !xdg.isEmpty()) {
      candidates.add(Path.of(xdg));
    }
    candidates.add(Path.of(System.getProperty("user.home"), ".cache"));
    candidates.add(Path.of(System.getProperty("java.io.tmpdir"),
        "tarnwick-device-" + System.getProperty("user.name")));
    IOException last = null;
    for (Path base : candidates) {
      Path folder = base.resolve(relative);
      try {
        Files.createDirectories(folder);
        if (Files.isWritable(folder)) {
          return folder;
        }
      } catch (IOException e) {
        last = e;
      }
    }
    throw last != null ? last : new IOException("no writable cache folder in " + candidates);
  }

  // A file already there with the same bytes is kept; otherwise the new copy replaces it in one
  // rename, so a process loading it at the same moment sees the old copy or the new, never half.
  private static void unpack(String resource, Path target, boolean executable) throws IOException {
    byte[] bytes;
    try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
      if (in == null) {
        throw new IOException("the jar lacks " + resource);
      }
      bytes = in.readAllBytes();
    }
    if (Files.isRegularFile(target) && Arrays.equals(Files.readAllBytes(target), bytes)) {
      return;
    }
    Files.createDirectories(target.getParent());
    Path partial = Files.createTempFile(target.getParent(), target.getFileName().toString(), ".part");
    try {
      Files.write(partial, bytes);
      Files.setPosixFilePermissions(partial,
          PosixFilePermissions.fromString(executable ? "rwxr-xr-x" : "rw-r--r--"));
      Files.move(partial, target, StandardCopyOption.REPLACE_EXISTING,
          StandardCopyOption.ATOMIC_MOVE);
    } finally {
      Files.deleteIfExists(partial);
    }
  }
}
