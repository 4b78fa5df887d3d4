package org.tarnwick.cli;

import java.util.Locale;

/** Sizes in binary (IEC) units, the way tarnwick prints every size. */
final class Units {
  private Units() {}

  private static final String[] UNITS = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

  /** "512 B", "1.5 KiB", "25.8 MiB". */
  static String bytes(long count) {
    if (count < 1024 && count > -1024) {
      return count + " B";
    }
    double value = count;
    int unit = -1;
    while (Math.abs(value) >= 1024 && unit + 1 < UNITS.length) {
      value /= 1024;
      ++unit;
    }
    return String.format(Locale.ROOT, "%.1f %s", value, UNITS[unit]);
  }

  /**
   * A size in exactly eight columns, for a line redrawn in place: three digits at most ("12.0 MiB",
   * " 512 B  ", "0.98 GiB"), so that the width stays as the number grows.
   */
  static String fixedBytes(long count) {
    return fixed(count, "");
  }

  /** A rate in ten columns, as {@link #fixedBytes} with "/s". */
  static String fixedRate(double bytesPerSecond) {
    return fixed(Math.round(bytesPerSecond), "/s");
  }

  private static String fixed(long count, String per) {
    double value = Math.max(count, 0);
    int unit = -1;
    while (value >= 999.5 && unit + 1 < UNITS.length) {
      value /= 1024;
      ++unit;
    }
    String number = unit < 0 ? String.valueOf((long) value)
        : String.format(Locale.ROOT, value < 9.995 ? "%.2f" : value < 99.95 ? "%.1f" : "%.0f", value);
    return String.format(Locale.ROOT, "%4s %-" + (3 + per.length()) + "s", number,
        (unit < 0 ? "B" : UNITS[unit]) + per);
  }

  /** A rate, as "3.2 MiB/s". */
  static String rate(double bytesPerSecond) {
    return bytes(Math.round(bytesPerSecond)) + "/s";
  }

  /** A duration in whole seconds, as "0:07" or "1:02:03". */
  static String duration(double seconds) {
    long total = Math.max(0, Math.round(seconds));
    long hours = total / 3600;
    long minutes = total / 60 % 60;
    long rest = total % 60;
    return hours > 0
        ? String.format(Locale.ROOT, "%d:%02d:%02d", hours, minutes, rest)
        : String.format(Locale.ROOT, "%d:%02d", minutes, rest);
  }
}
