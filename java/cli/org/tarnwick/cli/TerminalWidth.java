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

  /**
   * Whether the descriptor (1: standard output, 2: standard error) is a terminal. Java tells only
   * whether input and output both are; the progress goes to standard error also when standard
   * output is a pipe, so the descriptor's own file is asked.
   */
  static boolean isTerminal(int descriptor) {
    try {
      String file = Files.readSymbolicLink(Path.of("/proc/self/fd/" + descriptor)).toString();
      return file.startsWith("/dev/pts/") || file.matches("/dev/tty[0-9]*") || file.equals(
          "/dev/console");
    } catch (IOException | UnsupportedOperationException | SecurityException e) {
      return false;
    }
  }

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
}
