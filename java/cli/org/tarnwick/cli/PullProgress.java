package org.tarnwick.cli;

import java.io.PrintStream;
import java.nio.file.Path;
import java.util.Locale;
import java.util.Map;
import java.util.function.IntSupplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * What a pull of diagnostic archives shows: one line per archive, and on a terminal one bar for
 * the archive being copied, redrawn in place and always narrower than the terminal. Its methods
 * are synchronized: after Ctrl-C the shutdown hook runs beside the pull's own thread.
 */
final class PullProgress implements DeviceLink.PullListener {
  // DOTALL: an archive's name may hold a line break, which "." alone would not match.
  private static final Pattern COPYING =
      Pattern.compile("Copying (.*) \\(size ([0-9.]+)MB\\) \\.\\.\\.", Pattern.DOTALL);
  private static final Pattern UNFINISHED =
      Pattern.compile("Skipping UNFINISHED file (.*)", Pattern.DOTALL);
  private static final long REDRAW_NANOS = 100_000_000L;
  private static final long WIDTH_NANOS = 1_000_000_000L;
  private static final int MIN_BAR = 10;
  private static final int MAX_BAR = 30;
  private static final int MIN_NAME = 12;

  private final PrintStream out;
  private final Path directory;
  private final IntSupplier terminalWidth;  // null off a terminal
  private int width;
  private long widthRead;
  private String archive;  // being copied, or null
  private Map<Path, SysdiagnoseCommand.Stamp> before;  // the files of its name when it began
  private long size;
  private long done;
  private long started;
  private long drawn;
  private boolean barShown;
  private int kept;
  private long keptBytes;
  private int begun;  // archives the library began to copy
  private long largest;
  private boolean stopped;  // by Ctrl-C: nothing more is shown

  PullProgress(PrintStream out, Path directory, IntSupplier terminalWidth) {
    this.out = out;
    this.directory = directory;
    this.terminalWidth = terminalWidth;
  }

  @Override
  public synchronized void message(String text) {
    if (stopped) {
      return;
    }
    Matcher copying = COPYING.matcher(text);
    Matcher unfinished = UNFINISHED.matcher(text);
    if (copying.matches()) {
      endArchive();
      archive = copying.group(1);
      before = SysdiagnoseCommand.filesNamed(directory, hostName(archive));
      // The library gives the size in MiB with two decimals: near enough for a bar.
      size = Math.round(Double.parseDouble(copying.group(2)) * 1048576.0);
      begun++;
      largest = Math.max(largest, size);
      done = 0;
      started = System.nanoTime();
      drawBar(true);
    } else if (unfinished.matches()) {
      endArchive();
      line("left on the device, unfinished: " + Printable.of(unfinished.group(1)));
    }
  }

  @Override
  public synchronized void percent(double value) {
    if (archive != null && !stopped) {
      done = Math.round(Math.max(0, Math.min(100, value)) * size / 100.0);
      drawBar(false);
    }
  }

  /** After the pull: the last archive's line. */
  synchronized void finish() {
    if (!stopped) {
      endArchive();
    }
  }

  synchronized boolean stopped() {
    return stopped;
  }

  /** Waits up to the time given for Ctrl-C's shutdown hook; whether it has run. */
  synchronized boolean awaitInterrupt(long millis) {
    long end = System.currentTimeMillis() + millis;
    try {
      for (long left = millis; !stopped && left > 0; left = end - System.currentTimeMillis()) {
        wait(left);
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    return stopped;
  }

  synchronized long copiedBytes() {
    return keptBytes;
  }

  synchronized int begun() {
    return begun;
  }

  /** The size of the largest archive the library began to copy. */
  synchronized long largestBegun() {
    return largest;
  }

  /** Ctrl-C: a clean line, the unfinished copy gone, and what was kept. */
  synchronized void interrupted() {
    stopped = true;
    clearBar();
    if (archive != null) {
      // Only the temporary: a file under the final name is always a whole copy, perhaps of an
      // earlier pull, and stays.
      SysdiagnoseCommand.deleteUnder(directory, hostName(archive) + ".partial");
      out.println(fit("not finished, stays on the device: ", archive, ""));
      archive = null;
    }
    String keptLine = "interrupted: kept " + kept + " archive" + (kept == 1 ? "" : "s") + " ("
        + Units.bytes(keptBytes) + ") in " + Printable.of(directory);
    out.println(keptLine);
    out.flush();
    notifyAll();
  }

  private void endArchive() {
    if (archive == null) {
      return;
    }
    // The library saves a ".synced" archive under its name without that mark.
    String name = hostName(archive);
    archive = null;
    long copied = SysdiagnoseCommand.sizeOfSaved(directory, name, before);
    double seconds = (System.nanoTime() - started) / 1e9;
    if (copied < 0) {
      line("not copied, stays on the device: " + Printable.of(name));
      return;
    }
    kept++;
    keptBytes += copied;
    String facts = String.format(Locale.ROOT, "  %s in %.1f s", Units.bytes(copied), seconds);
    line(fit("copied ", name, facts));
  }

  private static String hostName(String deviceName) {
    return deviceName.replaceFirst("\\.synced$", "");
  }

  private void line(String text) {
    clearBar();
    out.println(text);
    out.flush();
  }

  private void drawBar(boolean now) {
    if (terminalWidth == null) {
      return;
    }
    long time = System.nanoTime();
    if (!now && time - drawn < REDRAW_NANOS) {
      return;
    }
    drawn = time;
    out.print("\r" + barLine(time) + "\033[K");
    out.flush();
    barShown = true;
  }

  private void clearBar() {
    if (barShown) {
      out.print("\r\033[K");
      barShown = false;
    }
  }

  /** "name [#####     ] 12.0 MiB / 30.0 MiB  3.1 MiB/s  0:06 left", narrower than the terminal. */
  private String barLine(long time) {
    double seconds = (time - started) / 1e9;
    double rate = seconds > 0 ? done / seconds : 0;
    String left = rate > 0 ? Units.duration((size - done) / rate) + " left" : "--:-- left";
    String stats = String.format(Locale.ROOT, " %s / %s  %s  %s",
        Units.bytes(done), Units.bytes(size), rate > 0 ? Units.rate(rate) : "- B/s", left);
    String name = Printable.of(archive);
    int room = lineRoom() - stats.length();
    int barWidth = Math.max(MIN_BAR, Math.min(MAX_BAR, room - name.length() - 3));
    int nameRoom = room - barWidth - 3;
    if (nameRoom < MIN_NAME) {
      return shorten(stats.strip(), lineRoom());
    }
    int filled = size > 0 ? (int) (barWidth * Math.min(done, size) / size) : 0;
    String bar = "[" + "#".repeat(filled) + " ".repeat(barWidth - filled) + "]";
    return shorten(name, nameRoom) + " " + bar + stats;
  }

  // Two columns short of the terminal: the last column wraps on some terminals, and the "^C" that
  // the terminal echoes must fit on the bar's line, where the interrupt's clearing finds it.
  private int lineRoom() {
    return columns() - 3;
  }

  /** The prefix, the device's name escaped (and shortened on a terminal) and the suffix. */
  private String fit(String prefix, String deviceName, String suffix) {
    String name = Printable.of(deviceName);
    if (terminalWidth == null) {
      return prefix + name + suffix;
    }
    return prefix + shorten(name, lineRoom() - prefix.length() - suffix.length()) + suffix;
  }

  private int columns() {
    long time = System.nanoTime();
    if (width == 0 || time - widthRead > WIDTH_NANOS) {
      width = Math.max(20, terminalWidth.getAsInt());
      widthRead = time;
    }
    return width;
  }

  /** The text cut in the middle to at most {@code room} characters. */
  static String shorten(String text, int room) {
    if (text.length() <= room) {
      return text;
    }
    if (room <= 3) {
      return text.substring(0, Math.max(room, 0));
    }
    int head = (room - 3 + 1) / 2;
    int tail = room - 3 - head;
    return text.substring(0, head) + "..." + text.substring(text.length() - tail);
  }
}
