package org.tarnwick.device;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads {@code libtarnwickdevice} once, from the first of three places that works:
 *
 * <ol>
 *   <li>the path in the system property {@code org.tarnwick.device.library};
 *   <li>{@code System.loadLibrary("tarnwickdevice")}, which finds the Debian package's copy;
 *   <li>the copy inside this jar, with its worker program, unpacked into a folder that only this
 *       user and root can change: {@code $XDG_CACHE_HOME/tarnwick-device/<digest>/} (else {@code
 *       ~/.cache/...}) when every folder on that path belongs to this user or root and no one
 *       else may write it, else a private folder of this VM in {@code java.io.tmpdir} (see {@link
 *       NativeCache}). The digest is the SHA-256 of the jar's native files ({@link NativeFiles}),
 *       so two builds never share a folder, versioned or not.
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

  private static void loadFromJar() throws IOException {
    Path folder = NativeCache.unpack(NativeFiles.read(RESOURCES + platform() + "/"));
    System.load(folder.resolve("lib" + NAME + ".so").toString());
  }
}
