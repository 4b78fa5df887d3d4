import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/** The {@code du} and {@code rm} commands of {@code tarnwick}: the media tree's sizes, removal. */
final class MediaCommands {
  private MediaCommands() {}

  /** One directory of the media tree with its total, as the library reported it. */
  static final class Directory {
    final String path;
    final long size;
    final List<Directory> children = new ArrayList<>();

    Directory(String path, long size) {
      this.path = path;
      this.size = size;
    }

    String name() {
      return path.isEmpty() ? "/" : path.substring(path.lastIndexOf('/') + 1);
    }

    /** The size of the files directly inside, and the directory's own size. */
    long ownAndFiles() {
      long rest = size;
      for (Directory child : children) {
        rest -= child.size;
      }
      return Math.max(rest, 0);
    }
  }

  /** Collects the reports; the root comes last, under the empty path. */
  static final class Sizes implements SizeListener {
    final Map<String, Directory> byPath = new LinkedHashMap<>();

    @Override
    public void recordSize(String path, long size) {
      byPath.put(path, new Directory(path, size));
    }

    /** The tree of the reports, or null when the root was not reported. */
    Directory tree() {
      Directory root = byPath.get("");
      if (root == null) {
        return null;
      }
      for (Directory directory : byPath.values()) {
        if (directory.path.isEmpty()) {
          continue;
        }
        int slash = directory.path.lastIndexOf('/');
        Directory parent = byPath.get(slash <= 0 ? "" : directory.path.substring(0, slash));
        if (parent != null) {
          parent.children.add(directory);
        }
      }
      return root;
    }
  }

  static int du(String udid, List<String> options) {
    boolean total = false;
    String svg = null;
    for (int i = 0; i < options.size(); ++i) {
      if (options.get(i).equals("--total")) {
        total = true;
      } else if (options.get(i).equals("--svg") && i + 1 < options.size()) {
        svg = options.get(++i);
      } else {
        return -1;
      }
    }
    Sizes sizes = new Sizes();
    DeviceBattery.getMediaDirectorySizes(udid, sizes);
    Directory root = sizes.tree();
    if (root == null) {
      System.err.println("tarnwick: the media tree of " + udid + " could not be read");
      return 1;
    }
    if (svg != null) {
      return writeSvg(root, svg);
    }
    if (total) {
      System.out.println(root.size + " bytes (" + human(root.size) + ")");
      return 0;
    }
    List<Directory> all = new ArrayList<>(sizes.byPath.values());
    all.sort(
        Comparator.comparingLong((Directory d) -> d.size)
            .reversed()
            .thenComparing(d -> d.path));
    for (Directory directory : all) {
      System.out.printf(
          "%10s  %s%n", human(directory.size), directory.path.isEmpty() ? "/" : directory.path);
    }
    return 0;
  }

  static int rm(String udid, String path, boolean yes, BufferedReader answers) {
    if (!yes) {
      System.out.print("Remove " + path + " and everything below it from " + udid + "? [y/N] ");
      System.out.flush();
      String answer;
      try {
        answer = answers.readLine();
      } catch (IOException e) {
        answer = null;
      }
      if (answer == null || !answer.trim().toLowerCase(Locale.ROOT).startsWith("y")) {
        System.out.println("Nothing removed.");
        return 1;
      }
    }
    int result =
        DeviceBattery.deletePath(
            udid,
            path,
            new DeleteListener() {
              @Override
              public void recordDelete(String removed) {
                System.out.println("removed " + removed);
              }
            });
    if (result != 0) {
      System.err.println("tarnwick: removal of " + path + " stopped (" + result + ")");
      return 1;
    }
    return 0;
  }

  static BufferedReader standardInput() {
    return new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
  }

  /** Bytes in binary units with one decimal: "512 B", "1.5 KiB", "25.8 MiB". */
  static String human(long bytes) {
    if (bytes < 1024 && bytes > -1024) {
      return bytes + " B";
    }
    String[] units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = bytes;
    int unit = -1;
    while (Math.abs(value) >= 1024 && unit + 1 < units.length) {
      value /= 1024;
      ++unit;
    }
    return String.format(Locale.ROOT, "%.1f %s", value, units[unit]);
  }

  private static int writeSvg(Directory root, String file) {
    try (Writer out = Files.newBufferedWriter(Paths.get(file), StandardCharsets.UTF_8)) {
      out.write(Treemap.svg(root));
      System.out.println("treemap of " + human(root.size) + " written to " + file);
      return 0;
    } catch (IOException e) {
      System.err.println("tarnwick: cannot write " + file + ": " + e.getMessage());
      return 1;
    }
  }
}
