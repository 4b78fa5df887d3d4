import java.util.ArrayList;
import java.util.List;

/** Listeners for the walk natives, and runs of them on a thread with a stack of a given size. */
public final class WalkProbe {
  private WalkProbe() {}

  /** Records each report as "path size". */
  public static final class Sizes {
    public final List<String> reports = new ArrayList<>();

    public void recordSize(String path, long size) {
      reports.add(path + " " + size);
    }
  }

  /** Records each removed path. */
  public static final class Deletes {
    public final List<String> removed = new ArrayList<>();

    public void recordDelete(String path) {
      removed.add(path);
    }
  }

  /** Throws from its first report. */
  public static final class Throwing {
    public int calls;

    public void recordSize(String path, long size) {
      ++calls;
      throw new IllegalStateException("listener failed at " + path);
    }

    public void recordDelete(String path) {
      ++calls;
      throw new IllegalStateException("listener failed at " + path);
    }
  }

  /** Does nothing with its reports, for benchmarks. */
  public static final class Quiet {
    public void recordSize(String path, long size) {}

    public void recordDelete(String path) {}
  }

  /** A listener without any callback method. */
  public static final class Deaf {}

  /** Reports of getMediaDirectorySizes, one a line. */
  public static String sizes(String udid) {
    Sizes listener = new Sizes();
    DeviceBattery.getMediaDirectorySizes(udid, listener);
    return String.join("\n", listener.reports);
  }

  /** The result of deletePath, then the removed paths, one a line. */
  public static String delete(String udid, String path) {
    Deletes listener = new Deletes();
    int result = DeviceBattery.deletePath(udid, path, listener);
    StringBuilder out = new StringBuilder("result " + result);
    for (String removed : listener.removed) {
      out.append('\n').append(removed);
    }
    return out.toString();
  }

  /**
   * The three walks, one after the other, on a new thread with a stack of stackBytes: the report
   * lines, then the removal's; or what the thread threw.
   */
  public static String walksOnThread(String udid, String removedPath, long stackBytes)
      throws InterruptedException {
    String[] result = new String[1];
    Thread thread =
        new Thread(
            null,
            () -> {
              try {
                DeviceBattery.printMediaDirectory(udid);
                result[0] = sizes(udid) + "\n" + delete(udid, removedPath);
              } catch (Throwable thrown) {
                result[0] = "thrown: " + thrown;
              }
            },
            "walk",
            stackBytes);
    thread.start();
    thread.join();
    return result[0];
  }
}
