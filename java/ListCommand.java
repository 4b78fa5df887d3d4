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
    description = {
      "Lists the attached devices: UDID, name, model, system version and whether each trusts this"
          + " computer (trusted, locked, not paired, dialog pending, denied). Listing never asks a"
          + " device to pair: one that does not trust this computer shows its trust alone."
    },
    mixinStandardHelpOptions = true)
final class ListCommand implements Callable<Integer> {
  @Option(names = "--json", description = "Print a JSON array instead of a table.")
  boolean json;

  /** trust null: the device did not say (it went away, or its call failed). */
  record Row(String udid, String name, String model, String version, DeviceLink.Trust trust) {
    String trustShown() {
      return trust == null ? "" : trust.shown;
    }
  }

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
        device.addProperty("trust", row.trust() == null ? null : row.trust().name());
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

  // A device that does not answer still has its UDID; its other columns stay empty. The trust is
  // asked first, on the path that never pairs: the properties' handshake would pair a device
  // this computer holds no record for, and so raise its Trust dialog.
  private static Row row(DeviceLink link, String udid) {
    DeviceLink.Trust trust;
    try {
      trust = link.trust(udid);
    } catch (DeviceLink.Failure e) {
      return new Row(udid, "", "", "", null);
    }
    if (trust != DeviceLink.Trust.TRUSTED) {
      return new Row(udid, "", "", "", trust);
    }
    try {
      Map<String, Object> properties = link.properties(udid, null);
      return new Row(
          udid,
          text(properties, "DeviceName"),
          text(properties, "ProductType"),
          text(properties, "ProductVersion"),
          trust);
    } catch (DeviceLink.Failure e) {
      return new Row(udid, "", "", "", trust);
    }
  }

  private static String text(Map<String, Object> properties, String key) {
    Object value = properties.get(key);
    return value == null ? "" : String.valueOf(value);
  }

  static String table(List<Row> rows) {
    List<String[]> cells = new ArrayList<>();
    cells.add(new String[] {"UDID", "NAME", "MODEL", "VERSION", "TRUST"});
    for (Row row : rows) {
      cells.add(new String[] {row.udid(), row.name(), row.model(), row.version(),
          row.trustShown()});
    }
    return TextTable.format(cells);
  }
}
