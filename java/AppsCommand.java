import com.dd.plist.NSArray;
import com.dd.plist.NSDictionary;
import com.dd.plist.NSNumber;
import com.dd.plist.NSObject;
import com.dd.plist.NSString;
import com.dd.plist.PropertyListParser;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;

/** {@code tarnwick apps UDID}: the installed applications, the largest first. */
final class AppsCommand {
  private AppsCommand() {}

  static final String USAGE = "  apps UDID              installed applications by disk use";

  record App(String identifier, String name, String type, long app, long data) {
    long total() {
      return app + data;
    }
  }

  static int run(String[] args) {
    if (args.length != 2) {
      return Tarnwick.usage();
    }
    String udid = args[1];
    String inventory = DeviceBattery.getAppInfo(udid);
    if (inventory == null) {
      return Tarnwick.fail(
          "no application list from device "
              + udid
              + " (not attached, or its installation proxy did not answer)");
    }
    try {
      NSObject root = PropertyListParser.parse(inventory.getBytes(StandardCharsets.UTF_8));
      if (!(root instanceof NSArray)) {
        return Tarnwick.fail("the application list of device " + udid + " is no list");
      }
      System.out.print(table(apps((NSArray) root)));
      return 0;
    } catch (Exception e) {
      return Tarnwick.fail("device " + udid + " sent an unreadable application list: " + e);
    }
  }

  static List<App> apps(NSArray list) {
    List<App> apps = new ArrayList<>();
    for (NSObject item : list.getArray()) {
      if (item instanceof NSDictionary) {
        NSDictionary app = (NSDictionary) item;
        apps.add(
            new App(
                text(app, "CFBundleIdentifier"),
                text(app, "CFBundleDisplayName"),
                text(app, "ApplicationType"),
                bytes(app, "StaticDiskUsage"),
                bytes(app, "DynamicDiskUsage")));
      }
    }
    apps.sort(Comparator.comparingLong(App::total).reversed().thenComparing(App::identifier));
    return apps;
  }

  static String table(List<App> apps) {
    StringBuilder out = new StringBuilder();
    String row = "%10s %10s %10s  %-6s  %s%n";
    out.append(String.format(row, "TOTAL", "APP", "DATA", "TYPE", "IDENTIFIER (NAME)"));
    for (App app : apps) {
      String name = app.name().isEmpty() ? "" : " (" + app.name() + ")";
      out.append(
          String.format(
              row,
              human(app.total()),
              human(app.app()),
              human(app.data()),
              app.type(),
              app.identifier() + name));
    }
    out.append(apps.size()).append(" application(s)\n");
    return out.toString();
  }

  /** Bytes in binary units, one decimal: 1.5 GiB, 384.0 MiB, 512 B. */
  static String human(long bytes) {
    String[] units = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
      return bytes + " B";
    }
    double value = bytes;
    int unit = -1;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit++;
    }
    return String.format("%.1f %s", value, units[unit]);
  }

  private static String text(NSDictionary dict, String key) {
    NSObject value = dict.get(key);
    return value instanceof NSString ? ((NSString) value).getContent() : "";
  }

  private static long bytes(NSDictionary dict, String key) {
    NSObject value = dict.get(key);
    return value instanceof NSNumber ? ((NSNumber) value).longValue() : 0;
  }
}
