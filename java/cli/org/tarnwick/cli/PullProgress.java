package org.tarnwick.cli;

import com.google.gson.JsonNull;
import com.google.gson.JsonObject;
import java.io.PrintStream;
import java.nio.charset.Charset;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;
import java.util.function.IntSupplier;

/**
 * What a pull of diagnostic archives shows: on standard output one line (or with --json one
 * object) per archive and the totals, and on standard error, when it is a terminal, one bar for the
 * archive being copied, redrawn in place at the same width every time. Its methods are
 * synchronized: after Ctrl-C the shutdown hook runs beside the pull's own thread.
 */
final class PullProgress implements DeviceLink.PullListener {
  /** What standard output gets. */
  enum Report { LINES, JSON, QUIET }

  /** Where the device keeps its archives; the pull mirrors the folders below it. */
  static final String DEVICE_FOLDER = "/DiagnosticLogs/sysdiagnose/";

  private static final String NOT_AN_ARCHIVE = "not a diagnostic archive";
  private static final long REDRAW_NANOS = 100_000_000L;
  private static final long WIDTH_NANOS = 1_000_000_000L;
  // The bar's fields after the label and the bar: " 12.0 MiB / 64.0 MiB  3.10 MiB/s     0:06 left"
  // (sizes of Units.fixedBytes, a rate of it and "/s", the time in seven columns).
  private static final int STATS = 46;
  private static final int MIN_BAR = 8;
  private static final int MAX_BAR = 30;
  private static final int MIN_LABEL = 8;
  private static final long MAX_SECONDS_LEFT = 36_000;
  private static final String INDENT = "  ";

  private final Path directory;
  private final Report report;
  private final PrintStream out;
  private final boolean wrapLines;  // standard output is the terminal
  private final PrintStream bar;  // standard error when it is a terminal, else null
  private final IntSupplier terminalWidth;  // null when neither is a terminal
  private final String ellipsis;
  private final long pullStarted = System.nanoTime();
  private int width;
  private long widthRead;
  private String archive;  // being copied, or null
  private long size;
  private long done;
  private long started;
  private long drawn;
  private long barHeldUntil = System.nanoTime();
  private boolean barShown;
  private int kept;
  private long keptBytes;
  private int skipped;
  private int begun;  // archives the library began to copy
  private long largest;
  private boolean stopped;  // by Ctrl-C: nothing more is shown

  /**
   * Lines and objects go to {@code out}; the bar to {@code bar} (null: none). The terminal's width
   * wraps the lines when {@code wrapLines} and sets the bar's.
   */
  PullProgress(Path directory, Report report, PrintStream out, boolean wrapLines, PrintStream bar,
      IntSupplier terminalWidth) {
    this.directory = directory.toAbsolutePath();
    this.report = report;
    this.out = out;
    this.wrapLines = wrapLines && terminalWidth != null;
    this.bar = terminalWidth == null ? null : bar;
    this.terminalWidth = terminalWidth;
    this.ellipsis = Charset.defaultCharset().newEncoder().canEncode('\u2026') ? "\u2026" : "...";
  }

  @Override
  public synchronized void started(String name, long bytes) {
    if (stopped) {
      return;
    }
    endUnsaved();
    archive = name;
    size = Math.max(bytes, 0);
    begun++;
    largest = Math.max(largest, size);
    done = 0;
    started = System.nanoTime();
    drawBar(true);
  }

  @Override
  public synchronized void progress(long copied, long bytes) {
    if (archive != null && !stopped) {
      done = Math.max(0, Math.min(copied, bytes));
      drawBar(false);
    }
  }

  @Override
  public synchronized void saved(String name, Path file, long bytes) {
    if (stopped) {
      return;
    }
    archive = null;
    kept++;
    keptBytes += bytes;
    double seconds = (System.nanoTime() - started) / 1e9;
    String subfolder = subfolderOf(file);
    if (report == Report.JSON) {
      JsonObject object = archiveObject(name, "copied", null);
      object.addProperty("subfolder", subfolder);
      object.addProperty("devicePath", DEVICE_FOLDER + subfolder + name);
      object.addProperty("hostPath", file.toString());
      object.addProperty("bytes", bytes);
      object.addProperty("seconds", Math.round(seconds * 10) / 10.0);
      emit(object);
    } else {
      line("copied ", Printable.of(subfolder + hostName(name)),
          String.format(Locale.ROOT, "  %s in %.1f s", Units.bytes(bytes), seconds));
    }
  }

  @Override
  public synchronized void skipped(String name, String reason) {
    if (stopped || reason.equals(NOT_AN_ARCHIVE)) {
      return;
    }
    boolean unfinished = reason.equals("unfinished");
    long bytes = name.equals(archive) ? size : -1;
    archive = null;
    skipped++;
    if (report == Report.JSON) {
      JsonObject object = archiveObject(name, "skipped", reason);
      if (bytes >= 0) {
        object.addProperty("bytes", bytes);
      }
      emit(object);
    } else {
      line(unfinished ? "left on the device, unfinished: " : "not copied, stays on the device: ",
          Printable.of(unfinished ? name : hostName(name)));
    }
  }

  /** After the pull: the line of an archive begun and neither saved nor passed over. */
  synchronized void finish() {
    if (!stopped) {
      endUnsaved();
      clearBar();
    }
  }

  /** The totals: a line, or the summary object. */
  synchronized void summary(int archives, double seconds) {
    if (report == Report.JSON) {
      emit(summaryObject(archives, seconds, false));
    } else {
      line(String.format(Locale.ROOT, "%d archive%s copied (%s) in %.1f s", archives,
          archives == 1 ? "" : "s", Units.bytes(keptBytes), seconds));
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
    clearBar();
    if (archive != null) {
      // Only the temporary: a file under the final name is always a whole copy, perhaps of an
      // earlier pull, and stays.
      SysdiagnoseCommand.deleteUnder(directory, hostName(archive) + ".partial");
      skipped++;
      if (report == Report.JSON) {
        emit(archiveObject(archive, "skipped", "interrupted"));
      } else {
        line("not finished, stays on the device: ", Printable.of(hostName(archive)));
      }
      archive = null;
    }
    if (report == Report.JSON) {
      emit(summaryObject(kept, (System.nanoTime() - pullStarted) / 1e9, true));
    } else {
      line("interrupted: kept " + kept + " archive" + (kept == 1 ? "" : "s") + " ("
          + Units.bytes(keptBytes) + ") in ", Printable.of(directory));
    }
    stopped = true;
    out.flush();
    notifyAll();
  }

  private void endUnsaved() {
    if (archive != null) {
      skipped(archive, "not saved");
    }
  }

  // The host file's folder below the pull's, as "older/", or "" for the pull's own.
  private String subfolderOf(Path file) {
    try {
      Path folder = directory.relativize(file.toAbsolutePath()).getParent();
      return folder == null ? "" : folder + "/";
    } catch (IllegalArgumentException e) {
      return "";  // the library saved it elsewhere: no folder of the pull's to name
    }
  }

  private static JsonObject archiveObject(String name, String outcome, String reason) {
    JsonObject object = new JsonObject();
    object.addProperty("type", "archive");
    object.addProperty("name", name);
    // A passed-over archive's folder is not told by the library: null, as is what it did not do.
    for (String unknown : List.of("subfolder", "devicePath", "hostPath", "bytes")) {
      object.add(unknown, JsonNull.INSTANCE);
    }
    object.addProperty("outcome", outcome);
    object.addProperty("reason", reason);
    return object;
  }

  private JsonObject summaryObject(int archives, double seconds, boolean interrupted) {
    JsonObject object = new JsonObject();
    object.addProperty("type", "summary");
    object.addProperty("folder", directory.toString());
    object.addProperty("copied", archives);
    object.addProperty("skipped", skipped);
    object.addProperty("bytes", keptBytes);
    object.addProperty("seconds", Math.round(seconds * 10) / 10.0);
    object.addProperty("interrupted", interrupted);
    return object;
  }

  private void emit(JsonObject object) {
    clearBar();
    out.println(Json.line(object));
    out.flush();
    holdBar();
  }

  // A line that goes down a pipe reaches the terminal when the reader at its end (tee) writes it:
  // a bar drawn at once could be there first, and the line would land on the bar's row.
  private void holdBar() {
    if (bar != null && !wrapLines) {
      barHeldUntil = System.nanoTime() + REDRAW_NANOS;
    }
  }

  private static String hostName(String deviceName) {
    return deviceName.replaceFirst("\\.synced$", "");
  }

  /** A line of the pieces, wrapped to the terminal's width when standard output is the terminal. */
  private void line(String... pieces) {
    if (report == Report.QUIET) {
      return;
    }
    clearBar();
    if (wrapLines) {
      DisplayWidth.wrap(List.of(pieces), columns() - 1, INDENT).forEach(out::println);
    } else {
      out.println(String.join("", pieces));
    }
    out.flush();
    holdBar();
  }

  private void drawBar(boolean now) {
    if (bar == null || report == Report.QUIET) {
      return;
    }
    long time = System.nanoTime();
    if ((!now && time - drawn < REDRAW_NANOS) || time - barHeldUntil < 0) {
      return;
    }
    drawn = time;
    bar.print("\r" + barLine(time) + "\033[K");
    bar.flush();
    barShown = true;
  }

  private void clearBar() {
    if (barShown) {
      bar.print("\r\033[K");
      bar.flush();
      barShown = false;
    }
  }

  /**
   * "name… [#####   ] 12.0 MiB / 64.0 MiB  3.10 MiB/s     0:06 left", every field of a fixed
   * width, the label cut at its end to fit, so that the whole line is as wide at every redraw.
   */
  private String barLine(long time) {
    double seconds = (time - started) / 1e9;
    double rate = seconds > 0 ? done / seconds : 0;
    String left = rate <= 0 ? "--:--"
        : (size - done) / rate >= MAX_SECONDS_LEFT ? ">10 h" : Units.duration((size - done) / rate);
    String stats = String.format(Locale.ROOT, " %s / %s  %s  %7s left", Units.fixedBytes(done),
        Units.fixedBytes(size), Units.fixedRate(rate), left);
    int room = lineRoom();
    int barWidth = Math.max(MIN_BAR, Math.min(MAX_BAR, (room - STATS - 3) / 4));
    int labelWidth = room - STATS - 3 - barWidth;
    if (labelWidth < MIN_LABEL) {
      return DisplayWidth.fit(stats.strip(), room, "");
    }
    int filled = size > 0 ? (int) (barWidth * done / size) : 0;
    return DisplayWidth.fit(Printable.of(archive), labelWidth, ellipsis) + " ["
        + "#".repeat(filled) + " ".repeat(barWidth - filled) + "]" + stats;
  }

  // Two columns short of the terminal: the last column wraps on some terminals, and the "^C" that
  // the terminal echoes must fit on the bar's line, where the interrupt's clearing finds it.
  private int lineRoom() {
    return columns() - 3;
  }

  private int columns() {
    long time = System.nanoTime();
    if (width == 0 || time - widthRead > WIDTH_NANOS) {
      width = Math.max(20, terminalWidth.getAsInt());
      widthRead = time;
    }
    return width;
  }
}
