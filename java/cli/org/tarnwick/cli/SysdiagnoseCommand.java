package org.tarnwick.cli;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Locale;
import java.util.concurrent.Callable;
import java.util.stream.Stream;
import picocli.CommandLine.ArgGroup;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;

@Command(
    name = "sysdiagnose",
    description = {
      "Pulls the device's finished diagnostic archives into DIR (made if its parent exists),"
          + " mirroring their folders, and removes each from the device once its copy is whole."
          + " Each archive gets a line on standard output (its folder below DIR and its whole"
          + " name, wrapped on a terminal), then the totals; while standard error is a terminal a"
          + " bar there shows the archive being copied, also when standard output is a pipe."
    },
    mixinStandardHelpOptions = true)
final class SysdiagnoseCommand implements Callable<Integer> {
  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  @Parameters(index = "1", paramLabel = "DIR", description = "The folder to copy into.")
  Path directory;

  static final class Output {
    @Option(names = "--json", description = "Print JSON Lines instead: one object per archive"
        + " (type \"archive\": name, subfolder, devicePath, hostPath, bytes, outcome \"copied\""
        + " or \"skipped\" with its reason), then one of type \"summary\".")
    boolean json;

    @Option(names = {"-q", "--quiet"}, description = "Print nothing but errors; no bar.")
    boolean quiet;
  }

  @ArgGroup(exclusive = true)
  Output output = new Output();

  private static final long INTERRUPT_WAIT_MILLIS = 5000;

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    HostFiles.requireWritableFolder(directory);
    udid = Tarnwick.device(udid);
    boolean outTerminal = TerminalWidth.isTerminal(1);
    boolean errTerminal = TerminalWidth.isTerminal(2);
    PullProgress.Report report = output.json ? PullProgress.Report.JSON
        : output.quiet ? PullProgress.Report.QUIET : PullProgress.Report.LINES;
    PullProgress progress = new PullProgress(directory, report, System.out, outTerminal,
        errTerminal ? System.err : null,
        outTerminal || errTerminal ? TerminalWidth::read : null);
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
    progress.summary(archives, (System.nanoTime() - started) / 1e9);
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
