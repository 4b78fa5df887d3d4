import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.HashSet;
import java.util.Locale;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * {@code tarnwick sysdiagnose UDID DIR}: pulls the device's diagnostic archives into DIR, each
 * removed from the device once its copy is whole. On a terminal a progress bar shows the current
 * archive and its percentage; otherwise each archive gets a plain line. It exits 1, with the
 * cause on standard error, when the folder cannot be used or an archive could not be saved.
 */
final class SysDiagnoseCommand implements ProgressListener {
  private static final Pattern COPYING =
      Pattern.compile("Copying (.*) \\(size ([0-9.]+)MB\\) \\.\\.\\.");
  private static final int BAR_WIDTH = 30;

  private final PrintStream out;
  private final boolean terminal;
  private final Set<String> announced = new HashSet<>();
  private String current = "";
  private int copyingAnnounced;
  private double largestMegabytes;
  private boolean barShown;

  private SysDiagnoseCommand(PrintStream out, boolean terminal) {
    this.out = out;
    this.terminal = terminal;
  }

  static int run(String udid, String directory) {
    Path folder = Paths.get(directory);
    if (Files.exists(folder)) {
      String unusable = Files.isDirectory(folder) ? whyNoFileCanBeMade(folder) : "not a directory";
      if (unusable != null) {
        System.err.println("tarnwick: " + directory + ": " + unusable);
        return 1;
      }
    }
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
    if (result < progress.copyingAnnounced) {
      System.err.println(
          "tarnwick: "
              + (progress.copyingAnnounced - result)
              + " of "
              + progress.copyingAnnounced
              + " archive(s) could not be saved into "
              + directory
              + progress.unsavedCause(folder)
              + "; they stay on the device");
      return 1;
    }
    return 0;
  }

  /** ": " and the likely reason why an archive was not saved, or "" when none is seen. */
  private String unsavedCause(Path folder) {
    String noFile = whyNoFileCanBeMade(folder);
    if (noFile != null) {
      return ": " + noFile;
    }
    try {
      if (Files.getFileStore(folder).getUsableSpace() < largestMegabytes * 1048576.0) {
        return ": no space left on device";
      }
    } catch (IOException e) {
      return "";
    }
    return " (see the lines above)";
  }

  /** The system's reason why no file can be made and written in folder, or null when one can. */
  static String whyNoFileCanBeMade(Path folder) {
    Path probe = null;
    try {
      probe = Files.createTempFile(folder, ".tarnwick-probe-", "");
      try (FileChannel channel = FileChannel.open(probe, StandardOpenOption.WRITE)) {
        channel.write(ByteBuffer.wrap(new byte[1]));
        channel.force(true);
      }
      return null;
    } catch (AccessDeniedException e) {
      return "permission denied";
    } catch (NotDirectoryException e) {
      return "not a directory";
    } catch (NoSuchFileException e) {
      return "no such file or directory";
    } catch (FileSystemException e) {
      String reason = e.getReason();
      return reason == null ? "cannot be written" : reason.toLowerCase(Locale.ROOT);
    } catch (IOException e) {
      String reason = e.getMessage();
      return reason == null ? "cannot be written" : reason.toLowerCase(Locale.ROOT);
    } finally {
      if (probe != null) {
        try {
          Files.deleteIfExists(probe);
        } catch (IOException e) {
          // the probe is an empty file of a hidden name; nothing depends on it going
        }
      }
    }
  }

  static String failure(int result, String udid, String directory) {
    switch (result) {
      case -1:
        Path parent = Paths.get(directory).toAbsolutePath().getParent();
        String cause = parent == null ? null : whyNoFileCanBeMade(parent);
        return "the output directory "
            + directory
            + " does not exist and could not be created"
            + (cause == null ? "" : ": " + cause);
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
      ++copyingAnnounced;
      largestMegabytes = Math.max(largestMegabytes, Double.parseDouble(copying.group(2)));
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
