package org.tarnwick.device;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Optional;

/**
 * Loads {@code libtarnwickdevice}, from the first of three places that works:
 *
 * <ol>
 *   <li>the path in the system property {@code org.tarnwick.device.library}; when it is set, that
 *       library or none: no other place is tried;
 *   <li>{@code System.loadLibrary("tarnwickdevice")}, which finds the Debian package's copy;
 *   <li>the copy inside this jar, with its worker program, unpacked into a folder that only this
 *       user and root can change: {@code $XDG_CACHE_HOME/tarnwick-device/<digest>/} (else {@code
 *       ~/.cache/...}) when every folder on that path belongs to this user or root and no one
 *       else may write it, else a private folder of this VM in {@code java.io.tmpdir} (see {@link
 *       NativeCache}). The digest is the SHA-256 of the jar's native files ({@link NativeFiles}),
 *       so two builds never share a folder, versioned or not.
 * </ol>
 *
 * <p>A library that loads must be of this jar's build: the same source version and worker
 * protocol ({@link BuildIdentity}). Versions rather than build hashes, so that a Debian rebuild of
 * the library still matches its architecture-independent jar. The library checks it as it loads
 * and refuses a jar of another build, which makes the VM unload it again, so the search goes on.
 * A library that loads without that check (of an older build, or no build of ours) is checked
 * here and ends the search: it stays loaded, and its natives could be bound before a later one's.
 *
 * <p>Not thread-safe on its own: {@link Natives} runs it once, in its class initialisation.
 */
final class NativeLibrary {
  static final String PATH_PROPERTY = "org.tarnwick.device.library";
  static final String NAME = "tarnwickdevice";
  static final String FILE_NAME = "lib" + NAME + ".so";
  private static final String RESOURCES = "/org/tarnwick/device/native/";

  private NativeLibrary() {}

  /** Why the library is not usable, naming every place tried; empty once it is loaded. */
  static Optional<String> load() {
    List<String> tried = new ArrayList<>();
    String path = System.getProperty(PATH_PROPERTY);
    if (path != null && !path.isEmpty()) {
      String place = "system property " + PATH_PROPERTY + " (" + path + ")";
      return attempt(tried, place, () -> System.load(Path.of(path).toAbsolutePath().toString()))
          ? ofThisBuild(tried, place)
          : failure(tried, "no other place is tried while the property is set");
    }
    tried.add("system property " + PATH_PROPERTY + ": not set");
    String system = "System.loadLibrary(\"" + NAME + "\") on java.library.path ("
        + System.getProperty("java.library.path") + ")";
    if (attempt(tried, system, () -> System.loadLibrary(NAME))) {
      return ofThisBuild(tried, system);
    }
    String jar = "the copy inside the jar (" + RESOURCES + platform() + "/)";
    if (attempt(tried, jar, NativeLibrary::loadFromJar)) {
      return ofThisBuild(tried, jar);
    }
    return failure(tried, "");
  }

  private interface Step {
    void run() throws IOException;
  }

  private static boolean attempt(List<String> tried, String place, Step step) {
    try {
      step.run();
      return true;
    } catch (IOException | LinkageError | RuntimeException e) {
      // Whatever a place throws is its reason: the class initialisation that runs this must not
      // fail, or every later call would be a NoClassDefFoundError without the story.
      tried.add(place + ": " + (e.getMessage() == null ? e.toString() : e.getMessage()));
      return false;
    }
  }

  // Called once a library is loaded: its natives are bound from now on, this build's or not.
  private static Optional<String> ofThisBuild(List<String> tried, String place) {
    String library;
    try {
      library = Natives.buildIdentity();
    } catch (UnsatisfiedLinkError older) {
      library = "of a build that does not name its version";
    }
    if (BuildIdentity.TEXT.equals(library)) {
      return Optional.empty();
    }
    tried.add(place + ": " + mappedFile() + " is of another build: the library is " + library
        + ", this jar " + BuildIdentity.TEXT);
    return failure(tried, "a library once loaded cannot be unloaded, so no other place is tried");
  }

  private static Optional<String> failure(List<String> tried, String note) {
    return Optional.of(FILE_NAME + " could not be loaded; tried " + String.join("; ", tried)
        + (note.isEmpty() ? "" : "; " + note));
  }

  // System.loadLibrary does not say which file it found; the process's mappings do.
  private static String mappedFile() {
    try {
      for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
        if (line.endsWith("/" + FILE_NAME) && line.contains(" /")) {
          return line.substring(line.indexOf(" /") + 1);
        }
      }
    } catch (IOException | RuntimeException unreadable) {
      // Only the message loses the path.
    }
    return "the library";
  }

  static String platform() {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    String arch = System.getProperty("os.arch", "");
    String cpu = arch.equals("amd64") || arch.equals("x86_64") ? "x86_64" : arch;
    return (os.startsWith("linux") ? "linux" : os.replace(' ', '_')) + "-" + cpu;
  }

  private static void loadFromJar() throws IOException {
    Path folder = NativeCache.unpack(NativeFiles.read(RESOURCES + platform() + "/"));
    System.load(folder.resolve(FILE_NAME).toString());
  }
}
