package org.tarnwick.cli;

import com.google.gson.JsonArray;
import com.google.gson.JsonObject;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;

@Command(
    name = "list",
    description = "Lists the attached devices: UDID, name, model and system version.",
    mixinStandardHelpOptions = true)
final class ListCommand implements Callable<Integer> {
  @Option(names = "--json", description = "Print a JSON array instead of a table.")
  boolean json;

  record Row(String udid, String name, String model, String version) {}

  @Override
  public Integer call() throws DeviceLink.Failure {
    DeviceLink link = Tarnwick.link();
    List<Row> rows = new ArrayList<>();
    for (String udid : link.udids()) {
      rows.add(row(link, udid));
    }
    if (json) {
      JsonArray array = new JsonArray();
      for (Row row : rows) {
        JsonObject device = new JsonObject();
        device.addProperty("udid", row.udid());
        device.addProperty("name", row.name());
        device.addProperty("model", row.model());
        device.addProperty("systemVersion", row.version());
        array.add(device);
      }
      Json.print(array);
    } else if (rows.isEmpty()) {
      System.out.println("No device is attached.");
    } else {
      System.out.print(table(rows));
    }
    return 0;
  }

  // A device that does not answer still has its UDID; its other columns stay empty.
  private static Row row(DeviceLink link, String udid) {
    try {
      Map<String, Object> properties = link.properties(udid, null);
      return new Row(
          udid,
          text(properties, "DeviceName"),
          text(properties, "ProductType"),
          text(properties, "ProductVersion"));
    } catch (DeviceLink.Failure e) {
      return new Row(udid, "", "", "");
    }
  }

  private static String text(Map<String, Object> properties, String key) {
    Object value = properties.get(key);
    return value == null ? "" : String.valueOf(value);
  }

  static String table(List<Row> rows) {
    List<String[]> cells = new ArrayList<>();
    cells.add(new String[] {"UDID", "NAME", "MODEL", "VERSION"});
    for (Row row : rows) {
      cells.add(new String[] {row.udid(), row.name(), row.model(), row.version()});
    }
    return TextTable.format(cells);
  }
}
