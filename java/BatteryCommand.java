import com.dd.plist.NSDictionary;
import com.dd.plist.NSNumber;
import com.dd.plist.NSObject;
import com.dd.plist.PropertyListParser;
import java.nio.charset.StandardCharsets;

/** {@code tarnwick battery UDID [--xml]}: the battery's gas-gauge report, readably or as sent. */
final class BatteryCommand {
  private BatteryCommand() {}

  static final String USAGE =
      "  battery UDID [--xml]   battery report: cycles, health, temperature, voltage";

  // Since system version 12.2 devices report the full-charge capacity as a percentage of the design
  // capacity rather than in mAh; a real mAh value this small would be a dead battery.
  private static final int PERCENT_CEILING = 100;

  static int run(String[] args) {
    boolean xml = args.length == 3 && args[2].equals("--xml");
    if (args.length != 2 && !xml) {
      return Tarnwick.usage();
    }
    String udid = args[1];
    String report = DeviceBattery.getBatteryInfo(udid);
    if (report == null) {
      return Tarnwick.fail(
          "no battery report from device "
              + udid
              + " (not attached, or its diagnostics relay gave no gas-gauge report)");
    }
    if (report.equals("lockdown failed")) {
      return Tarnwick.fail("lockdown refused the connection to device " + udid);
    }
    if (report.equals("no diag relay")) {
      return Tarnwick.fail("could not connect to the diagnostics relay of device " + udid);
    }
    if (xml) {
      System.out.print(report);
      return 0;
    }
    try {
      NSObject root = PropertyListParser.parse(report.getBytes(StandardCharsets.UTF_8));
      NSObject gauge = root instanceof NSDictionary ? ((NSDictionary) root).get("GasGauge") : null;
      if (!(gauge instanceof NSDictionary)) {
        return Tarnwick.fail("the battery report of device " + udid + " holds no GasGauge values");
      }
      System.out.print(summary((NSDictionary) gauge));
      return 0;
    } catch (Exception e) {
      return Tarnwick.fail("device " + udid + " sent an unreadable battery report: " + e);
    }
  }

  /** The values the report holds, one per line; a value it lacks is left out. */
  static String summary(NSDictionary gauge) {
    StringBuilder out = new StringBuilder();
    Long cycles = number(gauge, "CycleCount");
    if (cycles != null) {
      out.append("Cycle count: ").append(cycles).append('\n');
    }
    String health = health(gauge);
    if (health != null) {
      out.append("Health: ").append(health).append('\n');
    }
    Long temperature = number(gauge, "Temperature");
    if (temperature != null) {
      // Hundredths of a degree Celsius, as the battery controller counts.
      out.append(String.format("Temperature: %.1f °C%n", temperature / 100.0));
    }
    Long voltage = number(gauge, "Voltage");
    if (voltage != null) {
      out.append("Voltage: ").append(voltage).append(" mV\n");
    }
    if (out.length() == 0) {
      out.append("The report holds none of cycle count, capacities, temperature or voltage.\n");
    }
    return out.toString();
  }

  private static String health(NSDictionary gauge) {
    Long design = number(gauge, "DesignCapacity");
    Long full = number(gauge, "NominalChargeCapacity");
    if (full == null) {
      full = number(gauge, "FullChargeCapacity");
    }
    if (full == null) {
      return null;
    }
    if (full <= PERCENT_CEILING && (design == null || design > PERCENT_CEILING)) {
      return full + " % (as reported by the device, which gives no capacity in mAh)";
    }
    if (design == null || design <= 0) {
      return "full charge " + full + " mAh";
    }
    return String.format(
        "%.0f %% (full charge %d mAh of %d mAh designed)", 100.0 * full / design, full, design);
  }

  private static Long number(NSDictionary dict, String key) {
    NSObject value = dict.get(key);
    if (value instanceof NSNumber && ((NSNumber) value).isInteger()) {
      return ((NSNumber) value).longValue();
    }
    return null;
  }
}
