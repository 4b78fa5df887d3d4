package org.tarnwick.cli;

import com.google.gson.JsonObject;
import java.nio.charset.Charset;
import java.util.Locale;
import java.util.concurrent.Callable;
import picocli.CommandLine.ArgGroup;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;

@Command(
    name = "battery",
    description = {
      "Prints the battery's charge level and state, health, cycle count, design capacity,"
          + " temperature and voltage, each only when the device gives it.",
      "Health is the full-charge capacity over the design capacity, both in mAh from the"
          + " battery's IORegistry entry on every system version. The gas gauge's own full-charge"
          + " capacity is used only below 12.2: later systems give it as a percentage."
    },
    mixinStandardHelpOptions = true)
final class BatteryCommand implements Callable<Integer> {
  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  static final class Format {
    @Option(names = "--json", description = "Print a JSON object.")
    boolean json;

    @Option(names = "--xml", description = "Print the gas-gauge report as the device sent it.")
    boolean xml;
  }

  @ArgGroup(exclusive = true)
  Format format = new Format();

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    udid = Tarnwick.device(udid);
    if (format.xml) {
      System.out.print(Tarnwick.link().batteryReportXml(udid));
      return 0;
    }
    DeviceLink.Battery battery = Tarnwick.link().battery(udid);
    if (format.json) {
      Json.print(json(battery));
    } else {
      System.out.print(summary(battery));
    }
    return 0;
  }

  static JsonObject json(DeviceLink.Battery battery) {
    JsonObject out = new JsonObject();
    battery.chargePercent().ifPresent(v -> out.addProperty("chargePercent", v));
    battery.charging().ifPresent(v -> out.addProperty("charging", v));
    battery.healthPercent().ifPresent(v -> out.addProperty("healthPercent", round(v)));
    battery.cycleCount().ifPresent(v -> out.addProperty("cycleCount", v));
    battery.designCapacity().ifPresent(v -> out.addProperty("designCapacityMah", v));
    battery.fullChargeCapacity().ifPresent(v -> out.addProperty("fullChargeCapacityMah", v));
    battery.temperatureCelsius().ifPresent(v -> out.addProperty("temperatureCelsius", v));
    battery.voltageMillivolts().ifPresent(v -> out.addProperty("voltageMillivolts", v));
    return out;
  }

  private static double round(double value) {
    return Math.round(value * 10) / 10.0;
  }

  static String summary(DeviceLink.Battery battery) {
    StringBuilder out = new StringBuilder();
    battery.chargePercent().ifPresent(level -> line(out, "Charge: %d %%%s", level, state(battery)));
    battery.healthPercent().ifPresent(health -> line(out, "Health: %.0f %%%s", health,
        capacities(battery)));
    battery.cycleCount().ifPresent(cycles -> line(out, "Cycle count: %d", cycles));
    battery.designCapacity().ifPresent(mah -> line(out, "Design capacity: %d mAh", mah));
    battery.temperatureCelsius().ifPresent(t -> line(out, "Temperature: %.1f %s", t, celsius()));
    battery.voltageMillivolts().ifPresent(mv -> line(out, "Voltage: %d mV", mv));
    if (out.length() == 0) {
      line(out, "The device gives none of charge, health, cycles, capacity, temperature, voltage.");
    }
    return out.toString();
  }

  private static void line(StringBuilder out, String format, Object... values) {
    out.append(String.format(Locale.ROOT, format, values)).append('\n');
  }

  private static String state(DeviceLink.Battery battery) {
    return battery.charging().map(on -> on ? " (charging)" : " (not charging)").orElse("");
  }

  // What the health is made of, when the device gives both capacities.
  private static String capacities(DeviceLink.Battery battery) {
    if (battery.fullChargeCapacity().isEmpty() || battery.designCapacity().isEmpty()) {
      return "";
    }
    return String.format(Locale.ROOT, " (full charge %d mAh of %d mAh designed)",
        battery.fullChargeCapacity().getAsInt(), battery.designCapacity().getAsInt());
  }

  // The degree sign only where the terminal's character set has it.
  private static String celsius() {
    String encoding = System.getProperty("native.encoding", "UTF-8");
    try {
      return Charset.forName(encoding).newEncoder().canEncode('°') ? "°C" : "C";
    } catch (IllegalArgumentException e) {
      return "C";
    }
  }
}
