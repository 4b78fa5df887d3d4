import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Locale;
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
  @Parameters(index = "0", paramLabel = "UDID", description = "The device.")
  String udid;

  @Parameters(index = "1", paramLabel = "DIR", description = "The folder to copy into.")
  Path directory;

  private static final long INTERRUPT_WAIT_MILLIS = 5000;

  @Override
  public Integer call() throws DeviceLink.Failure {
    HostFiles.requireWritableFolder(directory);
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

  /** The size of every file under the folder named {@code name}, or -1 when there is none. */
  static long sizeOf(Path directory, String name) {
    try (Stream<Path> files = Files.walk(directory)) {
      return files.filter(p -> p.getFileName().toString().equals(name) && Files.isRegularFile(p))
          .mapToLong(p -> {
            try {
              return Files.size(p);
            } catch (IOException e) {
              return -1;
            }
          })
          .findFirst().orElse(-1);
    } catch (IOException | java.io.UncheckedIOException e) {
      return -1;
    }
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
    } catch (IOException | java.io.UncheckedIOException e) {
      // As above.
    }
  }

}
