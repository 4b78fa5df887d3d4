import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;

/** {@code tarnwick icon UDID BUNDLE FILE.png}: an application's icon saved as a PNG file. */
final class IconCommand {
  private IconCommand() {}

  static final String USAGE = "  icon UDID BUNDLE FILE  an application's icon saved as a PNG file";

  static int run(String[] args) {
    if (args.length != 4) {
      return Tarnwick.usage();
    }
    String udid = args[1];
    String bundle = args[2];
    Path file = Path.of(args[3]);
    // The native reports nothing back; a file written by this call is the sign of success.
    FileTime before = modified(file);
    DeviceBattery.getAppIcon(udid, bundle, file.toString());
    FileTime after = modified(file);
    if (after == null || after.equals(before)) {
      return Tarnwick.fail(
          "no icon of "
              + bundle
              + " from device "
              + udid
              + " was saved to "
              + file
              + " (not attached, no such application or icon, or the file could not be written)");
    }
    try {
      long size = Files.size(file);
      System.out.println("saved the icon of " + bundle + " to " + file + " (" + size + " bytes)");
      return 0;
    } catch (IOException e) {
      return Tarnwick.fail("the icon file " + file + " cannot be read: " + e.getMessage());
    }
  }

  private static FileTime modified(Path file) {
    try {
      return Files.getLastModifiedTime(file);
    } catch (IOException e) {
      return null;
    }
  }
}
