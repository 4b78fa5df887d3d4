package org.tarnwick.cli;

import com.google.gson.JsonArray;
import com.google.gson.JsonObject;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import org.tarnwick.device.DeviceHost;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;

@Command(
    name = "list",
    description = "Lists the attached devices: UDID, name, model and system version; with"
        + " --host given more than once, the devices of every host, each with its host.",
    mixinStandardHelpOptions = true)
final class ListCommand implements Callable<Integer> {
  @Option(names = "--json", description = "Print a JSON array instead of a table.")
  boolean json;

  record Row(String host, String udid, String name, String model, String version) {}

  @Override
  public Integer call() throws DeviceLink.Failure {
    List<DeviceHost> hosts = Tarnwick.hosts();
    boolean several = hosts.size() > 1;
    List<Row> rows = new ArrayList<>();
    List<String> unreached = new ArrayList<>();
    for (DeviceHost host : hosts) {
      DeviceLink link = Tarnwick.link(host);
      try {
        for (String udid : link.udids()) {
          rows.add(row(link, host, udid));
        }
      } catch (DeviceLink.Failure e) {
        // One host's failure leaves the others' devices to show; one host alone has nothing.
        if (!several) {
          throw e;
        }
        unreached.add(e.getMessage());
      }
    }
    // Hosts that all failed leave nothing to list, not an empty list.
    if (unreached.size() < hosts.size()) {
      print(rows, several);
    }
    for (String line : unreached) {
      System.err.println("tarnwick: " + Tarnwick.shownLine(line));
    }
    return unreached.isEmpty() ? 0 : Tarnwick.FAILED;
  }

  private void print(List<Row> rows, boolean several) {
    if (json) {
      JsonArray array = new JsonArray();
      for (Row row : rows) {
        JsonObject device = new JsonObject();
        if (several) {
          device.addProperty("host", row.host());
        }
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
      System.out.print(table(rows, several));
    }
  }

  // A device that does not answer still has its UDID; its other columns stay empty.
  private static Row row(DeviceLink link, DeviceHost host, String udid) {
    String shown = host.toString();
    try {
      Map<String, Object> properties = link.properties(udid, null);
      return new Row(
          shown,
          udid,
          text(properties, "DeviceName"),
          text(properties, "ProductType"),
          text(properties, "ProductVersion"));
    } catch (DeviceLink.Failure e) {
      return new Row(shown, udid, "", "", "");
    }
  }

  private static String text(Map<String, Object> properties, String key) {
    Object value = properties.get(key);
    return value == null ? "" : String.valueOf(value);
  }

  static String table(List<Row> rows, boolean withHost) {
    List<String[]> cells = new ArrayList<>();
    cells.add(withHost ? new String[] {"HOST", "UDID", "NAME", "MODEL", "VERSION"}
        : new String[] {"UDID", "NAME", "MODEL", "VERSION"});
    for (Row row : rows) {
      cells.add(withHost
          ? new String[] {row.host(), row.udid(), row.name(), row.model(), row.version()}
          : new String[] {row.udid(), row.name(), row.model(), row.version()});
    }
    return TextTable.format(cells);
  }
}
