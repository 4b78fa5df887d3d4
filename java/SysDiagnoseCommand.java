import java.io.File;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.HashSet;
import java.util.Locale;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * {@code tarnwick sysdiagnose UDID DIR}: pulls the device's diagnostic archives into DIR, each
 * removed from the device once its copy is whole. On a terminal a progress bar shows the current
 * archive and its percentage; otherwise each archive gets a plain line.
 */
final class SysDiagnoseCommand implements ProgressListener {
  private static final Pattern COPYING = Pattern.compile("Copying (.*) \\(size [0-9.]+MB\\) \\.\\.\\.");
  private static final int BAR_WIDTH = 30;

  private final PrintStream out;
  private final boolean terminal;
  private final Set<String> announced = new HashSet<>();
  private String current = "";
  private boolean barShown;

  private SysDiagnoseCommand(PrintStream out, boolean terminal) {
    this.out = out;
    this.terminal = terminal;
  }

  static int run(String udid, String directory) {
    SysDiagnoseCommand progress = new SysDiagnoseCommand(System.out, System.console() != null);
    long started = System.nanoTime();
    int result =
        DeviceBattery.transferSysDiagnose(
            udid, directory.getBytes(StandardCharsets.UTF_8), progress);
    progress.endBar();
    if (result < 0) {
      System.err.println("tarnwick: " + failure(result, udid, directory));
      return 1;
    }
    double seconds = (System.nanoTime() - started) / 1e9;
    long bytes = progress.copiedBytes(new File(directory));
    System.out.printf(
        Locale.ROOT, "%d archive(s) copied, %d bytes, in %.1f s%n", result, bytes, seconds);
    return 0;
  }

  static String failure(int result, String udid, String directory) {
    switch (result) {
      case -1:
        return "the output directory " + directory + " does not exist and could not be created";
      case -2:
        return "the progress listener lacks its callback methods";
      case -3:
        return "no device with UDID " + udid + " is attached";
      case -4:
        return "the device refused the lockdown connection";
      case -5:
        return "the device's crash report mover could not be started";
      case -6:
        return "the connection to the crash report mover failed";
      case -7:
        return "the crash report mover did not say that the reports were moved";
      case -8:
        return "the device's crash report copy service could not be started";
      case -9:
        return "the crash report copy service could not be opened";
      default:
        return "the transfer stopped (code " + result + ")";
    }
  }

  @Override
  public void progressCallbackMessage(String message) {
    Matcher copying = COPYING.matcher(message);
    if (copying.matches()) {
      current = copying.group(1);
      announced.add(current);
    }
    if (!terminal) {
      out.println(message);
      return;
    }
    if (copying.matches()) {
      endBar();  // each archive keeps its own line
      drawBar(0.0);
    } else {
      endBar();
      out.println(message);
    }
  }

  @Override
  public void progressCallbackPercent(double percent) {
    if (terminal && !current.isEmpty()) {
      drawBar(percent);
    }
  }

  private void drawBar(double percent) {
    double shown = Math.max(0.0, Math.min(100.0, percent));
    int filled = (int) Math.round(shown / 100.0 * BAR_WIDTH);
    out.print(
        String.format(
            Locale.ROOT,
            "\r[%s%s] %5.1f%% %s",
            "#".repeat(filled),
            " ".repeat(BAR_WIDTH - filled),
            shown,
            current));
    out.flush();
    barShown = true;
  }

  private void endBar() {
    if (barShown) {
      out.println();
      barShown = false;
    }
  }

  /** The sizes of the files in the tree that carry an announced archive's host-side name. */
  private long copiedBytes(File directory) {
    File[] entries = directory.listFiles();
    if (entries == null) {
      return 0;
    }
    long total = 0;
    for (File entry : entries) {
      if (entry.isDirectory()) {
        total += copiedBytes(entry);
      } else if (announced.contains(entry.getName())
          || announced.contains(entry.getName() + ".synced")) {
        total += entry.length();
      }
    }
    return total;
  }
}
