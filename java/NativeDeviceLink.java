import com.dd.plist.NSArray;
import com.dd.plist.NSData;
import com.dd.plist.NSDate;
import com.dd.plist.NSDictionary;
import com.dd.plist.NSNumber;
import com.dd.plist.NSObject;
import com.dd.plist.NSString;
import com.dd.plist.PropertyListParser;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalDouble;
import java.util.OptionalInt;
import java.util.function.Consumer;

/**
 * The device reached through the natives of {@link DeviceBattery}. They report a failure's cause
 * only as a console line, so the cause is found here by asking again: whether the device is
 * attached, whether usbmuxd answers, whether lockdown gives the default domain.
 */
final class NativeDeviceLink implements DeviceLink {
  private static final String BATTERY_DOMAIN = "com.apple.mobile.battery";

  @Override
  public List<String> udids() throws Failure {
    String[] udids = DeviceBattery.getDeviceUDIDs();
    if (udids == null) {
      throw new Failure(Usbmuxd.unreachable());
    }
    return List.of(udids);
  }

  @Override
  public Map<String, Object> properties(String udid, String domain) throws Failure {
    requireAttached(udid);
    byte[] bytes = DeviceBattery.getDeviceInfoForDomain(udid, domain);
    if (bytes == null) {
      if (domain != null && DeviceBattery.getDeviceInfo(udid) != null) {
        throw new Failure("device " + udid + " refused the domain " + domain);
      }
      throw lockdownRefused(udid);
    }
    if (!(parse(bytes, udid) instanceof NSDictionary dictionary)) {
      throw new Failure("device " + udid + " sent a domain that is no dictionary");
    }
    return toMap(dictionary);
  }

  @Override
  public Battery battery(String udid) throws Failure {
    Map<String, Object> gauge = gasGauge(udid);
    Map<String, Object> domain = properties(udid, BATTERY_DOMAIN);
    boolean inMilliampHours = !SystemVersion.of(properties(udid, null)).reportsPercentCapacity();
    OptionalInt design = integer(gauge.get("DesignCapacity"));
    OptionalInt full = inMilliampHours ? integer(gauge.get("FullChargeCapacity")) : OptionalInt.empty();
    OptionalDouble health = OptionalDouble.empty();
    if (full.isPresent() && design.isPresent() && design.getAsInt() > 0) {
      health = OptionalDouble.of(100.0 * full.getAsInt() / design.getAsInt());
    }
    OptionalInt temperature = integer(gauge.get("Temperature"));
    return new Battery(
        integer(domain.get("BatteryCurrentCapacity")),
        domain.get("BatteryIsCharging") instanceof Boolean charging
            ? Optional.of(charging)
            : Optional.empty(),
        health,
        integer(gauge.get("CycleCount")),
        design,
        full,
        // Hundredths of a degree Celsius, as the battery controller counts.
        temperature.isPresent()
            ? OptionalDouble.of(temperature.getAsInt() / 100.0)
            : OptionalDouble.empty(),
        integer(gauge.get("Voltage")));
  }

  private Map<String, Object> gasGauge(String udid) throws Failure {
    String report = batteryReportXml(udid);
    if (parse(report.getBytes(StandardCharsets.UTF_8), udid) instanceof NSDictionary root
        && root.get("GasGauge") instanceof NSDictionary gauge) {
      return toMap(gauge);
    }
    throw new Failure("the battery report of device " + udid + " holds no gas gauge");
  }

  @Override
  public String batteryReportXml(String udid) throws Failure {
    requireAttached(udid);
    String report = DeviceBattery.getBatteryInfo(udid);
    if (report == null) {
      throw new Failure("device " + udid + " gave no battery report");
    }
    switch (report) {
      case "lockdown failed":
        throw lockdownRefused(udid);
      case "no diag relay":
        throw serviceDidNotStart(udid, "diagnostics relay");
      default:
        return report;
    }
  }

  @Override
  public List<App> apps(String udid) throws Failure {
    requireAttached(udid);
    String inventory = DeviceBattery.getAppInfo(udid);
    if (inventory == null) {
      throw serviceDidNotStart(udid, "installation proxy");
    }
    if (!(parse(inventory.getBytes(StandardCharsets.UTF_8), udid) instanceof NSArray list)) {
      throw new Failure("the application list of device " + udid + " is no list");
    }
    List<App> apps = new ArrayList<>();
    for (NSObject item : list.getArray()) {
      if (item instanceof NSDictionary app) {
        apps.add(
            new App(
                text(app, "CFBundleIdentifier"),
                text(app, "CFBundleDisplayName"),
                text(app, "ApplicationType"),
                bytes(app, "StaticDiskUsage"),
                bytes(app, "DynamicDiskUsage")));
      }
    }
    return apps;
  }

  @Override
  public byte[] icon(String udid, String bundleId) throws Failure {
    requireAttached(udid);
    Path file = null;
    try {
      file = Files.createTempFile("tarnwick-icon", ".png");
      Files.delete(file);  // the native's file is the sign of success
      DeviceBattery.getAppIcon(udid, bundleId, file.toString());
      if (Files.isRegularFile(file) && Files.size(file) > 0) {
        return Files.readAllBytes(file);
      }
    } catch (IOException e) {
      throw new Failure("cannot keep the icon in a temporary file: " + HostFiles.describe(e));
    } finally {
      deleteQuietly(file);
    }
    throw new Failure(
        "device " + udid + " has no icon for " + bundleId
            + " (no such application, or its SpringBoard services did not start)");
  }

  private static void deleteQuietly(Path file) {
    try {
      if (file != null) {
        Files.deleteIfExists(file);
      }
    } catch (IOException e) {
      // A temporary file left behind costs nothing that matters.
    }
  }

  @Override
  public List<List<HomeItem>> homeScreen(String udid) throws Failure {
    requireAttached(udid);
    String layout = DeviceBattery.getAppLayout(udid);
    if (layout == null) {
      throw serviceDidNotStart(udid, "SpringBoard services");
    }
    if (!(parse(layout.getBytes(StandardCharsets.UTF_8), udid) instanceof NSArray pages)) {
      throw new Failure("the home-screen layout of device " + udid + " is no list of pages");
    }
    return pages(pages);
  }

  private static List<List<HomeItem>> pages(NSArray pages) {
    List<List<HomeItem>> result = new ArrayList<>();
    for (NSObject page : pages.getArray()) {
      List<HomeItem> items = new ArrayList<>();
      if (page instanceof NSArray icons) {
        for (NSObject icon : icons.getArray()) {
          if (icon instanceof NSDictionary dictionary) {
            items.add(item(dictionary));
          }
        }
      }
      result.add(items);
    }
    return result;
  }

  private static HomeItem item(NSDictionary icon) {
    String name = text(icon, "displayName");
    if (icon.get("iconLists") instanceof NSArray folderPages) {
      return new Folder(name, pages(folderPages));
    }
    if (icon.containsKey("webClipURL")) {
      return new WebClip(name, text(icon, "webClipURL"));
    }
    String bundle = text(icon, "bundleIdentifier");
    return new AppIcon(name, bundle.isEmpty() ? text(icon, "displayIdentifier") : bundle);
  }

  @Override
  public MediaNode mediaUsage(String udid) throws Failure {
    requireAttached(udid);
    Map<String, Long> totals = new LinkedHashMap<>();
    DeviceBattery.getMediaDirectorySizes(
        udid,
        new SizeListener() {
          @Override
          public void recordSize(String path, long size) {
            totals.put(path, size);
          }
        });
    if (!totals.containsKey("")) {
      throw serviceDidNotStart(udid, "file service (AFC)");
    }
    return node("", totals);
  }

  private static MediaNode node(String path, Map<String, Long> totals) {
    List<MediaNode> children = new ArrayList<>();
    for (String candidate : totals.keySet()) {
      int slash = candidate.lastIndexOf('/');
      if (!candidate.isEmpty() && (slash <= 0 ? "" : candidate.substring(0, slash)).equals(path)) {
        children.add(node(candidate, totals));
      }
    }
    return new MediaNode(path, totals.get(path), children);
  }

  @Override
  public int delete(String udid, String path, Consumer<String> removed) throws Failure {
    requireAttached(udid);
    int[] count = {0};
    int result =
        DeviceBattery.deletePath(
            udid,
            path,
            new DeleteListener() {
              @Override
              public void recordDelete(String gone) {
                count[0]++;
                removed.accept(gone);
              }
            });
    switch (result) {
      case 0:
        return count[0];
      case -4:
        throw serviceDidNotStart(udid, "file service (AFC)");
      default:
        throw new Failure(
            "the removal of " + path + " from device " + udid + " stopped after " + count[0]
                + " path(s): the device refused to list or remove one");
    }
  }

  @Override
  public int pullDiagnostics(String udid, Path directory, PullListener listener) throws Failure {
    requireAttached(udid);
    int result =
        DeviceBattery.transferSysDiagnose(
            udid,
            directory.toString().getBytes(StandardCharsets.UTF_8),
            new ProgressListener() {
              @Override
              public void progressCallbackMessage(String message) {
                listener.message(message);
              }

              @Override
              public void progressCallbackPercent(double percent) {
                listener.percent(percent);
              }
            });
    if (result >= 0) {
      return result;
    }
    switch (result) {
      case -1:
        throw new Failure("cannot make the folder " + directory);
      case -3:
        throw notAttached(udid, udids());
      case -4:
        throw lockdownRefused(udid);
      case -5:
        throw serviceDidNotStart(udid, "crash report mover");
      case -6:
      case -7:
        throw new Failure("the crash report mover of device " + udid + " did not answer");
      case -8:
      case -9:
        throw serviceDidNotStart(udid, "crash report copy service");
      default:
        throw new Failure("the pull from device " + udid + " stopped (code " + result + ")");
    }
  }

  private void requireAttached(String udid) throws Failure {
    List<String> attached = udids();
    if (!attached.contains(udid)) {
      throw notAttached(udid, attached);
    }
  }

  static Failure notAttached(String udid, List<String> attached) {
    return new Failure(
        "device " + udid + " is not attached"
            + (attached.isEmpty() ? "; no device is" : "; attached: " + String.join(", ", attached)));
  }

  private static Failure lockdownRefused(String udid) {
    return new Failure("device " + udid + " refused the lockdown session");
  }

  private static Failure serviceDidNotStart(String udid, String service) {
    return new Failure("the " + service + " of device " + udid + " did not start");
  }

  private static NSObject parse(byte[] bytes, String udid) throws Failure {
    try {
      return PropertyListParser.parse(bytes);
    } catch (Exception e) {
      // dd-plist throws several unrelated exception types for a malformed list.
      throw new Failure("device " + udid + " sent an unreadable property list");
    }
  }

  /** A property list's values as the plain Java types the commands print. */
  static Map<String, Object> toMap(NSDictionary dictionary) {
    Map<String, Object> map = new LinkedHashMap<>();
    for (Map.Entry<String, NSObject> entry : dictionary.entrySet()) {
      map.put(entry.getKey(), toValue(entry.getValue()));
    }
    return map;
  }

  private static Object toValue(NSObject node) {
    if (node instanceof NSDictionary dictionary) {
      return toMap(dictionary);
    }
    if (node instanceof NSArray array) {
      List<Object> list = new ArrayList<>();
      for (NSObject item : array.getArray()) {
        list.add(toValue(item));
      }
      return list;
    }
    if (node instanceof NSNumber number) {
      switch (number.type()) {
        case NSNumber.BOOLEAN:
          return number.boolValue();
        case NSNumber.INTEGER:
          return number.longValue();
        default:
          return number.doubleValue();
      }
    }
    if (node instanceof NSData data) {
      return data.bytes();
    }
    if (node instanceof NSDate date) {
      return date.getDate().toInstant();
    }
    if (node instanceof NSString string) {
      return string.getContent();
    }
    return String.valueOf(node);
  }

  private static OptionalInt integer(Object value) {
    return value instanceof Long number ? OptionalInt.of(number.intValue()) : OptionalInt.empty();
  }

  private static String text(NSDictionary dictionary, String key) {
    return dictionary.get(key) instanceof NSString value ? value.getContent() : "";
  }

  private static long bytes(NSDictionary dictionary, String key) {
    return dictionary.get(key) instanceof NSNumber value ? value.longValue() : 0;
  }
}
