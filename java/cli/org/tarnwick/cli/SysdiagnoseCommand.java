package org.tarnwick.cli;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.stream.Stream;
import picocli.CommandLine.Command;
import picocli.CommandLine.Parameters;

@Command(
    name = "sysdiagnose",
    description = {
      "Pulls the device's finished diagnostic archives into DIR (made if its parent exists),"
          + " mirroring their folders, and removes each from the device once its copy is whole."
          + " On a terminal a bar shows the archive being copied; each archive gets a line."
    },
    mixinStandardHelpOptions = true)
final class SysdiagnoseCommand implements Callable<Integer> {
  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  @Parameters(index = "1", paramLabel = "DIR", description = "The folder to copy into.")
  Path directory;

  private static final long INTERRUPT_WAIT_MILLIS = 5000;

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    HostFiles.requireWritableFolder(directory);
    udid = Tarnwick.device(udid);
    boolean terminal = System.console() != null;
    PullProgress progress =
        new PullProgress(System.out, directory, terminal ? TerminalWidth::read : null);
    Thread onInterrupt = new Thread(progress::interrupted, "tarnwick-interrupt");
    Runtime.getRuntime().addShutdownHook(onInterrupt);
    long started = System.nanoTime();
    int archives;
    try {
      archives = Tarnwick.link().pullDiagnostics(udid, directory, progress);
    } catch (DeviceLink.Failure e) {
      // Ctrl-C reaches the library's worker too, which may end the pull before the shutdown
      // hook has run: the hook's line then says what happened.
      if (progress.awaitInterrupt(Tarnwick.isInterrupt(e) ? INTERRUPT_WAIT_MILLIS : 0)) {
        return Tarnwick.INTERRUPTED;
      }
      throw e;
    } finally {
      progress.finish();
      try {
        Runtime.getRuntime().removeShutdownHook(onInterrupt);
      } catch (IllegalStateException shuttingDown) {
        // Ctrl-C: the hook runs and speaks for the pull.
      }
    }
    if (progress.stopped()) {
      return Tarnwick.INTERRUPTED;
    }
    double seconds = (System.nanoTime() - started) / 1e9;
    System.out.printf(Locale.ROOT, "%d archive%s copied (%s) in %.1f s%n", archives,
        archives == 1 ? "" : "s", Units.bytes(progress.copiedBytes()), seconds);
    int unsaved = progress.begun() - archives;
    if (unsaved > 0) {
      System.err.printf(Locale.ROOT,
          "tarnwick: %d of %d archive%s could not be saved into %s%s; they stay on the device%n",
          unsaved, progress.begun(), progress.begun() == 1 ? "" : "s", Printable.of(directory),
          unsavedCause(progress.largestBegun()));
      return 1;
    }
    return 0;
  }

  /** ": " and the likely reason why an archive was not saved, or a pointer to the lines above. */
  private String unsavedCause(long largestArchive) {
    try {
      HostFiles.requireWritableFolder(directory);
    } catch (DeviceLink.Failure e) {
      return ": " + e.getMessage().replaceFirst(": .*", "");
    }
    try {
      if (Files.getFileStore(directory.toAbsolutePath()).getUsableSpace() < largestArchive) {
        return ": no space left on device";
      }
    } catch (IOException e) {
      // No answer about the space: the lines above tell.
    }
    return " (see the lines above)";
  }

  /** What tells one file from another of its path, or from itself once rewritten. */
  record Stamp(Object key, long size, long modified) {}

  /**
   * The regular files under the folder named {@code name}, each with its stamp. A link is not
   * followed: a link of an archive's name is never the archive's copy, whatever it names.
   */
  static Map<Path, Stamp> filesNamed(Path directory, String name) {
    Map<Path, Stamp> found = new HashMap<>();
    try (Stream<Path> files = Files.walk(directory)) {
      files.filter(p -> p.getFileName() != null && p.getFileName().toString().equals(name))
          .forEach(p -> {
            try {
              BasicFileAttributes file =
                  Files.readAttributes(p, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
              if (file.isRegularFile()) {
                found.put(p, new Stamp(file.fileKey(), file.size(),
                    file.lastModifiedTime().toMillis()));
              }
            } catch (IOException e) {
              // Gone meanwhile: not a copy.
            }
          });
    } catch (IOException | UncheckedIOException e) {
      // No folder yet, or none that can be read: no copy in it.
    }
    return found;
  }

  /**
   * The size of the file named {@code name} that the pull saved: one that was not there as it is
   * now when its copy began ({@code before}), or -1. An older file of the name (an earlier pull's,
   * or one in another folder) is not this pull's copy.
   */
  static long sizeOfSaved(Path directory, String name, Map<Path, Stamp> before) {
    for (Map.Entry<Path, Stamp> file : filesNamed(directory, name).entrySet()) {
      if (!file.getValue().equals(before.get(file.getKey()))) {
        return file.getValue().size();
      }
    }
    return -1;
  }

  static void deleteUnder(Path directory, String name) {
    try (Stream<Path> files = Files.walk(directory)) {
      files.filter(p -> p.getFileName().toString().equals(name)).forEach(p -> {
        try {
          Files.deleteIfExists(p);
        } catch (IOException e) {
          // Nothing more can be done while the program stops.
        }
      });
    } catch (IOException | UncheckedIOException e) {
      // As above.
    }
  }

}
