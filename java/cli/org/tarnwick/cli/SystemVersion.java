package org.tarnwick.cli;

import java.util.Map;

/** A device's system version (ProductVersion), compared by its numbers. */
record SystemVersion(int major, int minor) {
  static SystemVersion of(Map<String, Object> defaultDomain) {
    Object text = defaultDomain.get("ProductVersion");
    String[] parts = text instanceof String version ? version.split("\\.") : new String[0];
    return new SystemVersion(number(parts, 0), number(parts, 1));
  }

  private static int number(String[] parts, int index) {
    try {
      return index < parts.length ? Integer.parseInt(parts[index]) : 0;
    } catch (NumberFormatException e) {
      return 0;
    }
  }

  /** From 12.2 on the gas gauge gives the full-charge capacity as a percentage, not in mAh. */
  boolean reportsPercentCapacity() {
    return major > 12 || (major == 12 && minor >= 2);
  }
}
