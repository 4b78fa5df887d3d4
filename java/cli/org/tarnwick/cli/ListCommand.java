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
    description = {
      "Lists the attached devices: UDID, name, model, system version and whether each trusts this"
          + " computer (trusted, locked, not paired, dialog pending, denied); with --host given"
          + " more than once, the devices of every host, each with its host. Listing never asks a"
          + " device to pair: one that does not trust this computer shows its name and trust."
    },
    mixinStandardHelpOptions = true)
final class ListCommand implements Callable<Integer> {
  @Option(names = "--json", description = "Print a JSON array instead of a table.")
  boolean json;

  /** trust null: the device did not say (it went away, or its call failed). */
  record Row(
      String host, String udid, String name, String model, String version, DeviceLink.Trust trust) {
    String trustShown() {
      return trust == null ? "" : trust.shown;
    }
  }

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
        device.addProperty("trust", row.trust() == null ? null : row.trust().name());
        array.add(device);
      }
      Json.print(array);
    } else if (rows.isEmpty()) {
      System.out.println("No device is attached.");
    } else {
      System.out.print(table(rows, several));
    }
  }

  // A device that does not answer still has its UDID; its other columns stay empty. The trust is
  // asked first, on the path that never pairs: the properties' handshake would pair a device
  // this computer holds no record for, and so raise its Trust dialog. A device that does not
  // trust this computer still gives its name without a session.
  private static Row row(DeviceLink link, DeviceHost host, String udid) {
    String shown = host.toString();
    DeviceLink.Trust trust;
    try {
      trust = link.trust(udid);
    } catch (DeviceLink.Failure e) {
      return new Row(shown, udid, "", "", "", null);
    }
    if (trust != DeviceLink.Trust.TRUSTED) {
      return new Row(shown, udid, link.name(udid).orElse(""), "", "", trust);
    }
    try {
      Map<String, Object> properties = link.properties(udid, null);
      return new Row(
          shown,
          udid,
          text(properties, "DeviceName"),
          text(properties, "ProductType"),
          text(properties, "ProductVersion"),
          trust);
    } catch (DeviceLink.Failure e) {
      return new Row(shown, udid, "", "", "", trust);
    }
  }

  private static String text(Map<String, Object> properties, String key) {
    Object value = properties.get(key);
    return value == null ? "" : String.valueOf(value);
  }

  static String table(List<Row> rows, boolean withHost) {
    List<String[]> cells = new ArrayList<>();
    cells.add(withHost ? new String[] {"HOST", "UDID", "NAME", "MODEL", "VERSION", "TRUST"}
        : new String[] {"UDID", "NAME", "MODEL", "VERSION", "TRUST"});
    for (Row row : rows) {
      cells.add(withHost
          ? new String[] {row.host(), row.udid(), row.name(), row.model(), row.version(),
              row.trustShown()}
          : new String[] {row.udid(), row.name(), row.model(), row.version(), row.trustShown()});
    }
    return TextTable.format(cells);
  }
}
