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
