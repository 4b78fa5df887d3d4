package org.tarnwick.device;

import java.util.Map;
import java.util.Optional;
import java.util.OptionalDouble;
import java.util.OptionalInt;

/**
 * A battery report from the four answers that hold its parts: the default lockdown domain (the
 * system version), the lockdown battery domain (charge), the gas gauge and the IORegistry entry.
 */
final class Batteries {
  /** Registry temperatures are in hundredths of a degree Celsius. */
  private static final double HUNDREDTHS = 100.0;

  private Batteries() {}

  static BatteryReport report(
      String productVersion,
      Map<String, Object> batteryDomain,
      Map<String, Object> gasGauge,
      Map<String, Object> registry) {
    OptionalInt design = first(Values.integer(registry, "DesignCapacity"),
        Values.integer(gasGauge, "DesignCapacity"));
    OptionalInt full = fullCharge(productVersion, gasGauge, registry);
    return new BatteryReport(
        first(Values.integer(registry, "CycleCount"), Values.integer(gasGauge, "CycleCount")),
        design,
        full,
        Values.integer(batteryDomain, "BatteryCurrentCapacity"),
        first(Values.integer(registry, "Voltage"), Values.integer(gasGauge, "Voltage")),
        health(full, design),
        temperature(registry, gasGauge),
        batteryDomain.get("BatteryIsCharging") instanceof Boolean charging
            ? Optional.of(charging)
            : Optional.empty(),
        gasGauge,
        registry);
  }

  // The registry holds mAh on every version; the gas gauge only below 12.2, from where its
  // FullChargeCapacity is a percentage.
  private static OptionalInt fullCharge(
      String productVersion, Map<String, Object> gasGauge, Map<String, Object> registry) {
    OptionalInt registered = first(Values.integer(registry, "NominalChargeCapacity"),
        Values.integer(registry, "AppleRawMaxCapacity"));
    if (registered.isPresent() || !before12Point2(productVersion)) {
      return registered;
    }
    return Values.integer(gasGauge, "FullChargeCapacity");
  }

  // One rounding for both answers the capacities come from (the registry's, the gas gauge's):
  // half up to a tenth of a percent, in integers so that no binary fraction tips a half.
  static OptionalDouble health(OptionalInt full, OptionalInt design) {
    if (full.isEmpty() || design.isEmpty() || design.getAsInt() <= 0) {
      return OptionalDouble.empty();
    }
    long tenths = Math.floorDiv(2000L * full.getAsInt() + design.getAsInt(), 2L * design.getAsInt());
    return OptionalDouble.of(tenths / 10.0);
  }

  private static OptionalDouble temperature(
      Map<String, Object> registry, Map<String, Object> gasGauge) {
    OptionalInt hundredths = first(Values.integer(registry, "Temperature"),
        Values.integer(gasGauge, "Temperature"));
    return hundredths.isPresent()
        ? OptionalDouble.of(hundredths.getAsInt() / HUNDREDTHS)
        : OptionalDouble.empty();
  }

  private static OptionalInt first(OptionalInt preferred, OptionalInt otherwise) {
    return preferred.isPresent() ? preferred : otherwise;
  }

  /** True for "12.1.4" and "7.0.4", false for "12.2", "13.3.1" and for text that is no version. */
  static boolean before12Point2(String version) {
    String[] parts = version.split("\\.");
    try {
      int major = Integer.parseInt(parts[0]);
      int minor = parts.length > 1 ? Integer.parseInt(parts[1]) : 0;
      return major < 12 || (major == 12 && minor < 2);
    } catch (NumberFormatException e) {
      return false;
    }
  }
}
