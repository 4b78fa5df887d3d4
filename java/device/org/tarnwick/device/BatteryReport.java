package org.tarnwick.device;

import java.util.ArrayList;
import java.util.List;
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
 * <p>Immutable, and safe to share between threads. {@link #toString} names the figures only; the
 * raw answers stay in {@link #gasGauge} and {@link #registry}.
 *
 * <pre>{@code
 * BatteryReport battery = Devices.device(udid).battery();
 * battery.healthPercent().ifPresent(h -> System.out.printf("Health: %.1f %%%n", h));
 * System.out.println("Cycles: " + battery.cycleCount().orElse(-1));
 * }</pre>
 *
 * @param cycleCount the number of charge cycles the battery has gone through
 * @param designCapacity the capacity the battery was made with, in mAh
 * @param fullChargeCapacity what the battery holds when full today, in mAh
 * @param chargePercent the charge level, in percent from 0 to 100
 * @param voltageMillivolts the battery's voltage, in mV
 * @param healthPercent the full-charge capacity over the design capacity, in percent, rounded half
 *     up to one decimal place ({@code 88.0} for 1725 of 1960 mAh, {@code 91.0} for 7830 of 8600
 *     mAh), whichever answer the capacities came from; above 100 for a battery that holds more
 *     than it was made for, and empty when either capacity is missing or the design capacity is
 *     not positive
 * @param temperatureCelsius the battery's temperature, in °C, to a hundredth of a degree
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
  /**
   * Copies the raw maps, so that the report cannot change after it is made.
   *
   * @param cycleCount the number of charge cycles
   * @param designCapacity the design capacity, in mAh
   * @param fullChargeCapacity the full-charge capacity, in mAh
   * @param chargePercent the charge level, in percent from 0 to 100
   * @param voltageMillivolts the voltage, in mV
   * @param healthPercent the health, in percent, as {@link #healthPercent()} has it
   * @param temperatureCelsius the temperature, in °C
   * @param charging whether the battery is charging
   * @param gasGauge the gas-gauge values
   * @param registry the IORegistry entry
   */
  public BatteryReport {
    gasGauge = Map.copyOf(gasGauge);
    registry = Map.copyOf(registry);
  }

  /**
   * The figures the device gave, such as {@code BatteryReport[healthPercent=88.0, chargePercent=70,
   * charging=true, cycleCount=425, ...]}, with the raw answers only counted.
   *
   * @return a line for a log or a debugger
   */
  @Override
  public String toString() {
    List<String> parts = new ArrayList<>();
    healthPercent.ifPresent(value -> parts.add("healthPercent=" + value));
    chargePercent.ifPresent(value -> parts.add("chargePercent=" + value));
    charging.ifPresent(value -> parts.add("charging=" + value));
    cycleCount.ifPresent(value -> parts.add("cycleCount=" + value));
    designCapacity.ifPresent(value -> parts.add("designCapacity=" + value));
    fullChargeCapacity.ifPresent(value -> parts.add("fullChargeCapacity=" + value));
    voltageMillivolts.ifPresent(value -> parts.add("voltageMillivolts=" + value));
    temperatureCelsius.ifPresent(value -> parts.add("temperatureCelsius=" + value));
    parts.add("gasGauge=" + gasGauge.size() + " values");
    parts.add("registry=" + registry.size() + " values");
    return "BatteryReport[" + String.join(", ", parts) + "]";
  }
}
