package org.tarnwick.cli;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/** The width of the terminal, as the terminal itself says (stty asks it with TIOCGWINSZ). */
final class TerminalWidth {
  private TerminalWidth() {}

  private static final int FALLBACK = 80;

  static int read() {
    try {
      Process stty = new ProcessBuilder("stty", "size")
          .redirectInput(new File("/dev/tty"))
          .redirectError(ProcessBuilder.Redirect.DISCARD)
          .start();
      String answer = new String(stty.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
      if (stty.waitFor() == 0) {
        String[] rowsAndColumns = answer.trim().split("\\s+");
        int columns = Integer.parseInt(rowsAndColumns[rowsAndColumns.length - 1]);
        if (columns > 0) {
          return columns;
        }
      }
    } catch (IOException | NumberFormatException e) {
      // No terminal to ask: below.
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    return fromEnvironment();
  }

  private static int fromEnvironment() {
    try {
      return Integer.parseInt(System.getenv().getOrDefault("COLUMNS", ""));
    } catch (NumberFormatException e) {
      return FALLBACK;
    }
  }

  // What descriptor 1 is open on; a terminal's device is one of the tty devices.
  static boolean standardOutputIsTerminal() {
    try {
      String target = Files.readSymbolicLink(Path.of("/proc/self/fd/1")).toString();
      return target.startsWith("/dev/pts/") || target.startsWith("/dev/tty")
          || target.startsWith("/dev/console");
    } catch (IOException | UnsupportedOperationException e) {
      return System.console() != null;
    }
  }
}
