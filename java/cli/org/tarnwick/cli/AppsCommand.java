package org.tarnwick.cli;

import com.google.gson.JsonArray;
import com.google.gson.JsonObject;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;

@Command(
    name = "apps",
    description = "Lists the installed applications, the largest total disk use first.",
    mixinStandardHelpOptions = true)
final class AppsCommand implements Callable<Integer> {
  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  @Option(names = "--json", description = "Print a JSON array (sizes in bytes).")
  boolean json;

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    udid = Tarnwick.device(udid);
    List<DeviceLink.App> apps = new ArrayList<>(Tarnwick.link().apps(udid));
    apps.sort(Comparator.comparingLong(DeviceLink.App::total).reversed()
        .thenComparing(DeviceLink.App::bundleId));
    if (json) {
      JsonArray array = new JsonArray();
      for (DeviceLink.App app : apps) {
        JsonObject entry = new JsonObject();
        entry.addProperty("bundleId", app.bundleId());
        entry.addProperty("name", app.displayName());
        entry.addProperty("type", app.type());
        entry.addProperty("staticDiskUsage", app.staticDiskUsage());
        entry.addProperty("dynamicDiskUsage", app.dynamicDiskUsage());
        array.add(entry);
      }
      Json.print(array);
    } else {
      System.out.print(table(apps,
          TerminalWidth.isTerminal(1) ? TerminalWidth.read() : Integer.MAX_VALUE));
    }
    return 0;
  }

  /**
   * The table, each line at most {@code columns} wide: the identifier column, the only one that
   * grows with the device's text, is cut with an ellipsis where it would not fit.
   */
  static String table(List<DeviceLink.App> apps, int columns) {
    StringBuilder out = new StringBuilder();
    String row = "%10s %10s %10s  %-6s  %s%n";
    int identifierColumns = Math.max(columns - String.format(row, "", "", "", "", "").length() + 1,
        12);
    out.append(String.format(row, "TOTAL", "APP", "DATA", "TYPE", "IDENTIFIER (NAME)"));
    for (DeviceLink.App app : apps) {
      String name =
          app.displayName().isEmpty() ? "" : " (" + Printable.of(app.displayName()) + ")";
      out.append(String.format(row, Units.bytes(app.total()), Units.bytes(app.staticDiskUsage()),
          Units.bytes(app.dynamicDiskUsage()), Printable.of(app.type()),
          TextTable.cut(Printable.of(app.bundleId()) + name, identifierColumns)));
    }
    out.append(apps.size()).append(apps.size() == 1 ? " application\n" : " applications\n");
    return out.toString();
  }
}
