package org.tarnwick.device;

import java.util.Map;
import java.util.Optional;
import java.util.OptionalDouble;
import java.util.OptionalInt;

/**
 * The state of a device's battery. The capacities and the health come from the battery's entry in
 * the device's IORegistry ({@code AppleSmartBattery}, or the {@code IOPMPowerSource} class on
 * systems that lack it), which holds them in mAh on every system version; the gas gauge's
 * full-charge capacity is used only below system version 12.2, where it is in mAh too. The charge
 * and whether the battery is charging come from the lockdown battery domain. A value the device
 * does not report is empty.
 *
 * <pre>{@code
 * BatteryReport battery = Devices.device(udid).battery();
 * battery.healthPercent().ifPresent(h -> System.out.printf("Health: %.0f %%%n", h));
 * System.out.println("Cycles: " + battery.cycleCount().orElse(-1));
 * }</pre>
 *
 * @param cycleCount charge cycles
 * @param designCapacity the capacity the battery was made with, in mAh
 * @param fullChargeCapacity what the battery holds when full today, in mAh
 * @param chargePercent the charge level, 0 to 100
 * @param voltageMillivolts the battery's voltage
 * @param healthPercent full-charge capacity over design capacity, in percent
 * @param temperatureCelsius the battery's temperature
 * @param charging whether the battery is charging now
 * @param gasGauge the diagnostics relay's gas-gauge values, unchanged (empty when none)
 * @param registry the battery's IORegistry entry, unchanged (empty when none)
 */
public record BatteryReport(
    OptionalInt cycleCount,
    OptionalInt designCapacity,
    OptionalInt fullChargeCapacity,
    OptionalInt chargePercent,
    OptionalInt voltageMillivolts,
    OptionalDouble healthPercent,
    OptionalDouble temperatureCelsius,
    Optional<Boolean> charging,
    Map<String, Object> gasGauge,
    Map<String, Object> registry) {
  /** Copies the raw maps, so that the report cannot change after it is made. */
  public BatteryReport {
    gasGauge = Map.copyOf(gasGauge);
    registry = Map.copyOf(registry);
  }
}
