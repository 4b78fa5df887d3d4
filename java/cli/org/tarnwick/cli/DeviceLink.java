package org.tarnwick.cli;

import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalDouble;
import java.util.OptionalInt;
import java.util.function.Consumer;

/**
 * What the commands of {@code tarnwick} need of a device, and nothing else: every command reaches
 * the library through this one interface, so that how the library is reached is one small class.
 * Each method fails with a {@link Failure} whose message names the cause.
 */
interface DeviceLink {
  /** The UDIDs of the attached devices. */
  List<String> udids() throws Failure;

  /**
   * A lockdown domain (the default domain when {@code domain} is null): values are String, Long,
   * Double, Boolean, byte[], Instant, List and Map.
   */
  Map<String, Object> properties(String udid, String domain) throws Failure;

  /**
   * The device's name, read without a lockdown session, so that it starts no pairing; empty when
   * the device does not give it or cannot be asked.
   */
  Optional<String> name(String udid);

  Battery battery(String udid) throws Failure;

  /** The gas-gauge report as the device sent it, an XML property list. */
  String batteryReportXml(String udid) throws Failure;

  List<App> apps(String udid) throws Failure;

  /** The application's icon as PNG bytes. */
  byte[] icon(String udid, String bundleId) throws Failure;

  /** The dock first, then the pages. */
  List<List<HomeItem>> homeScreen(String udid) throws Failure;

  /** The media tree's directories with their totals. */
  MediaNode mediaUsage(String udid) throws Failure;

  /** Removes a path and everything below it; the number of paths removed. */
  int delete(String udid, String path, Consumer<String> removed) throws Failure;

  /** Pulls the diagnostic archives into {@code directory}; the number of archives copied. */
  int pullDiagnostics(String udid, Path directory, PullListener listener) throws Failure;

  /** Where the device stands on trusting this computer; asking never raises its Trust dialog. */
  Trust trust(String udid) throws Failure;

  /** Asks the device to pair, waits for the answer up to the call deadline: the state it ends in. */
  Trust pair(String udid) throws Failure;

  /** Removes the pairing on the device and on this computer. */
  void unpair(String udid) throws Failure;

  /** A device's trust in this computer, in the words the program prints. */
  enum Trust {
    TRUSTED("trusted"),
    LOCKED("locked"),
    NOT_PAIRED("not paired"),
    DIALOG_PENDING("dialog pending"),
    DENIED("denied");

    final String shown;

    Trust(String shown) {
      this.shown = shown;
    }
  }

  /** What the device says of its battery; a value it does not give is empty. */
  record Battery(
      OptionalInt chargePercent,
      Optional<Boolean> charging,
      OptionalDouble healthPercent,
      OptionalInt cycleCount,
      OptionalInt designCapacity,
      OptionalInt fullChargeCapacity,
      OptionalDouble temperatureCelsius,
      OptionalInt voltageMillivolts) {}

  record App(String bundleId, String displayName, String type, long staticDiskUsage,
             long dynamicDiskUsage) {
    long total() {
      return staticDiskUsage + dynamicDiskUsage;
    }
  }

  /** An icon of the home screen. */
  sealed interface HomeItem permits AppIcon, Folder, WebClip {
    String name();
  }

  record AppIcon(String name, String bundleId) implements HomeItem {}

  record Folder(String name, List<List<HomeItem>> pages) implements HomeItem {}

  record WebClip(String name, String url) implements HomeItem {}

  /**
   * A directory of the media tree: its path ("" for the root), total size in bytes, its
   * subdirectories and the files directly in it.
   */
  record MediaNode(String path, long bytes, List<MediaNode> children, List<FileNode> files) {
    String name() {
      return path.isEmpty() ? "/" : path.substring(path.lastIndexOf('/') + 1);
    }

    String shownPath() {
      return path.isEmpty() ? "/" : path;
    }

    /** The bytes of the files directly inside, with the directory's own size. */
    long ownBytes() {
      long rest = bytes;
      for (MediaNode child : children) {
        rest -= child.bytes;
      }
      return Math.max(rest, 0);
    }
  }

  /** A file of the media tree: its path and size in bytes. */
  record FileNode(String path, long bytes) {
    String name() {
      return path.substring(path.lastIndexOf('/') + 1);
    }
  }

  /**
   * Hears the progress of a pull, one archive at a time: it began, how far it is, and then either
   * where it was saved or why it stays on the device. Archives are named as the device lists them.
   */
  interface PullListener {
    void started(String archive, long size);

    void progress(long copied, long size);

    /** Saved whole as {@code file} (under the pull's folder); the device is then asked to drop it. */
    void saved(String archive, Path file, long size);

    void skipped(String archive, String reason);
  }

  /** A failure of a command: its message is the one line the user sees. */
  final class Failure extends Exception {
    private static final long serialVersionUID = 1L;

    Failure(String line) {
      super(line);
    }
  }
}
