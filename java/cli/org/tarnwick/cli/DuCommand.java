package org.tarnwick.cli;

import com.google.gson.JsonArray;
import com.google.gson.JsonObject;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.Callable;
import picocli.CommandLine.ArgGroup;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.ParameterException;
import picocli.CommandLine.Parameters;
import picocli.CommandLine.Spec;
import picocli.CommandLine.Model.CommandSpec;

@Command(
    name = "du",
    description = {
      "Prints the total size of every directory of the media tree, the largest first; with"
          + " --total only the whole tree's; with --svg draws the tree as a treemap picture."
          + " A walk that lasts more than a second shows how long it has taken on standard error"
          + " when that is a terminal."
    },
    mixinStandardHelpOptions = true)
final class DuCommand implements Callable<Integer> {
  @Spec CommandSpec spec;

  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  static final class Output {
    @Option(names = "--total", description = "Only the total of the whole tree.")
    boolean total;

    @Option(names = "--svg", paramLabel = "FILE",
        description = "Write a treemap of the tree (SVG: open it in a browser) instead; - writes"
            + " it to standard output.")
    Path svg;
  }

  @ArgGroup(exclusive = true)
  Output output = new Output();

  @Option(names = "--json", description = "Print JSON: the tree, each folder with its files (every"
      + " entry with path, kind \"folder\" or \"file\", and bytes), or with --total only the root,"
      + " or with --top the entries in a list.")
  boolean json;

  @Option(names = "--max-depth", paramLabel = "N", description = "Only folders (and with --top or"
      + " --json files) at most N levels below the root (the root is level 0); what lies deeper"
      + " is counted in its folder at level N.")
  Integer maxDepth;

  @Option(names = "--top", paramLabel = "N", description = "Only the N largest entries, folders"
      + " and files alike (a folder's size holds everything in it); folders end in \"/\".")
  Integer top;

  private static final String STANDARD_OUTPUT = "-";

  /** An entry of the listing: a folder or a file, at its depth below the root. */
  private record Entry(String path, boolean folder, long bytes, int depth) {
    String shown() {
      return folder && !path.equals("/") ? path + "/" : path;
    }
  }

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    checkOptions();
    udid = Tarnwick.device(udid);
    boolean toStandardOutput = output.svg != null && output.svg.toString().equals(STANDARD_OUTPUT);
    if (output.svg != null && !toStandardOutput) {
      Path folder = output.svg.toAbsolutePath().getParent();
      HostFiles.requireWritableFolder(folder == null ? Path.of("/") : folder);
    }
    Instant walked = output.svg != null ? Treemap.walkDate() : null;
    DeviceLink.MediaNode root;
    WalkProgress progress = WalkProgress.start(System.err, TerminalWidth.isTerminal(2));
    try {
      root = Tarnwick.link().mediaUsage(udid);
    } finally {
      progress.close();
    }
    if (output.svg != null) {
      byte[] svg = Treemap.svg(root, deviceName(), walked).getBytes(StandardCharsets.UTF_8);
      if (toStandardOutput) {
        System.out.write(svg, 0, svg.length);
        System.out.flush();
        return 0;
      }
      HostFiles.write(output.svg, svg);
      System.out.println(
          "treemap of " + Units.bytes(root.bytes()) + " written to " + Printable.of(output.svg));
    } else if (output.total) {
      printTotal(root);
    } else if (top != null) {
      printTop(root);
    } else if (json) {
      Json.print(json(root, 0));
    } else {
      List<Entry> folders = new ArrayList<>();
      collect(root, 0, false, folders);
      sortLargestFirst(folders);
      folders.forEach(entry -> System.out.printf("%10s  %s%n", Units.bytes(entry.bytes()),
          Printable.of(entry.path())));
    }
    return 0;
  }

  private void checkOptions() {
    if (json && output.svg != null) {
      throw new ParameterException(spec.commandLine(), "--json and --svg cannot be combined");
    }
    if ((maxDepth != null || top != null) && (output.svg != null || output.total)) {
      throw new ParameterException(spec.commandLine(),
          "--max-depth and --top list entries; they do not go with --svg or --total");
    }
    if (maxDepth != null && maxDepth < 0) {
      throw new ParameterException(spec.commandLine(), "--max-depth must be 0 or more");
    }
    if (top != null && top < 1) {
      throw new ParameterException(spec.commandLine(), "--top must be 1 or more");
    }
  }

  private void printTotal(DeviceLink.MediaNode root) {
    if (json) {
      JsonObject object = new JsonObject();
      object.addProperty("path", root.shownPath());
      object.addProperty("kind", "folder");
      object.addProperty("bytes", root.bytes());
      Json.print(object);
    } else {
      System.out.println(Units.bytes(root.bytes()) + " (" + root.bytes() + " bytes)");
    }
  }

  private void printTop(DeviceLink.MediaNode root) {
    List<Entry> entries = new ArrayList<>();
    collect(root, 0, true, entries);
    sortLargestFirst(entries);
    List<Entry> largest = entries.subList(0, Math.min(top, entries.size()));
    if (json) {
      JsonArray list = new JsonArray();
      largest.forEach(entry -> list.add(entryObject(entry.path(), entry.folder(), entry.bytes())));
      Json.print(list);
    } else {
      largest.forEach(entry -> System.out.printf("%10s  %s%n", Units.bytes(entry.bytes()),
          Printable.of(entry.shown())));
    }
  }

  private static void sortLargestFirst(List<Entry> entries) {
    entries.sort(Comparator.comparingLong(Entry::bytes).reversed().thenComparing(Entry::path));
  }

  private boolean within(int depth) {
    return maxDepth == null || depth <= maxDepth;
  }

  /** The folder at its depth, and what lies below it as deep as --max-depth goes. */
  private void collect(DeviceLink.MediaNode node, int depth, boolean withFiles, List<Entry> all) {
    all.add(new Entry(node.shownPath(), true, node.bytes(), depth));
    if (!within(depth + 1)) {
      return;
    }
    if (withFiles) {
      node.files().forEach(file -> all.add(new Entry(file.path(), false, file.bytes(), depth + 1)));
    }
    node.children().forEach(child -> collect(child, depth + 1, withFiles, all));
  }

  private JsonObject json(DeviceLink.MediaNode node, int depth) {
    JsonObject object = entryObject(node.shownPath(), true, node.bytes());
    if (within(depth + 1)) {
      JsonArray children = new JsonArray();
      node.children().forEach(child -> children.add(json(child, depth + 1)));
      object.add("children", children);
      JsonArray files = new JsonArray();
      node.files().forEach(file -> files.add(entryObject(file.path(), false, file.bytes())));
      object.add("files", files);
    }
    return object;
  }

  private static JsonObject entryObject(String path, boolean folder, long bytes) {
    JsonObject object = new JsonObject();
    object.addProperty("path", path);
    object.addProperty("kind", folder ? "folder" : "file");
    object.addProperty("bytes", bytes);
    return object;
  }

  /** What the picture's title calls the device: its name, or its UDID when it gives none. */
  private String deviceName() {
    try {
      Object name = Tarnwick.link().properties(udid, null).get("DeviceName");
      if (name instanceof String text && !text.isBlank()) {
        return text;
      }
    } catch (DeviceLink.Failure e) {
      // The tree came; only its name did not: the UDID names the device as well.
    }
    return udid;
  }

  /**
   * How long the walk has taken, on a terminal's standard error, from its first second on (a
   * shorter walk shows nothing); the line is cleared when the walk ends, or at Ctrl-C.
   */
  static final class WalkProgress {
    private static final long FIRST_MILLIS = 1000;
    private static final long EVERY_MILLIS = 250;

    private final PrintStream err;
    private final boolean terminal;
    private final Thread ticker;
    private final Thread onExit;
    private final long started = System.nanoTime();
    private boolean shown;
    private boolean closed;

    private WalkProgress(PrintStream err, boolean terminal) {
      this.err = err;
      this.terminal = terminal;
      this.ticker = new Thread(this::tick, "tarnwick-du-progress");
      this.ticker.setDaemon(true);
      this.onExit = new Thread(this::clear, "tarnwick-du-clear");
    }

    static WalkProgress start(PrintStream err, boolean terminal) {
      WalkProgress progress = new WalkProgress(err, terminal);
      if (terminal) {
        Runtime.getRuntime().addShutdownHook(progress.onExit);
        progress.ticker.start();
      }
      return progress;
    }

    private void tick() {
      try {
        Thread.sleep(FIRST_MILLIS);
        while (show()) {
          Thread.sleep(EVERY_MILLIS);
        }
      } catch (InterruptedException e) {
        // Closed: the walk is over.
      }
    }

    private synchronized boolean show() {
      if (closed) {
        return false;
      }
      long seconds = (System.nanoTime() - started) / 1_000_000_000L;
      err.print("\rreading the media tree... " + Units.duration(seconds) + "\033[K");
      err.flush();
      shown = true;
      return true;
    }

    private synchronized void clear() {
      closed = true;
      if (shown) {
        err.print("\r\033[K");
        err.flush();
        shown = false;
      }
    }

    void close() {
      if (!terminal) {
        return;
      }
      ticker.interrupt();
      clear();
      try {
        Runtime.getRuntime().removeShutdownHook(onExit);
      } catch (IllegalStateException shuttingDown) {
        // Ctrl-C: the hook clears the line.
      }
    }
  }
}
