import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

/**
 * Calls one native per line of standard input ("native TAB udid TAB argument..."), and answers
 * each on file descriptor 3 with "native TAB result TAB milliseconds": standard output belongs to
 * the natives' console lines and the VM's own warnings.
 */
public final class HostileCalls {
  private static final class Listener implements SizeListener, DeleteListener, ProgressListener {
    int calls;

    @Override
    public void recordSize(String path, long size) {
      calls++;
    }

    @Override
    public void recordDelete(String path) {
      calls++;
    }

    @Override
    public void progressCallbackMessage(String message) {
      calls++;
    }

    @Override
    public void progressCallbackPercent(double percent) {
      calls++;
    }
  }

  public static void main(String[] args) throws Exception {
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    PrintStream answers =
        new PrintStream(new FileOutputStream("/dev/fd/3"), true, StandardCharsets.UTF_8);
    // The VM's start is not the first call's time: the harness waits for this line untimed.
    answers.println("ready");
    for (String line; (line = in.readLine()) != null; ) {
      String[] fields = line.split("\t", -1);
      long start = System.nanoTime();
      String result;
      try {
        result = call(fields);
      } catch (Throwable thrown) {
        result = "threw " + thrown;
      }
      long milliseconds = (System.nanoTime() - start) / 1_000_000;
      answers.println(fields[0] + "\t" + result.replace('\n', ' ') + "\t" + milliseconds);
    }
  }

  private static String describe(Object value) {
    if (value == null) return "null";
    if (value instanceof byte[]) return ((byte[]) value).length + " bytes";
    if (value instanceof String[]) return ((String[]) value).length + " devices";
    return ((String) value).length() + " characters";
  }

  private static String call(String[] fields) {
    String udid = fields.length > 1 ? fields[1] : null;
    Listener listener = new Listener();
    switch (fields[0]) {
      case "getDeviceUDIDs":
        return describe(DeviceBattery.getDeviceUDIDs());
      case "getDeviceInfo":
        return describe(DeviceBattery.getDeviceInfo(udid));
      case "getDeviceInfoForDomain":
        return describe(DeviceBattery.getDeviceInfoForDomain(udid, fields[2]));
      case "getBatteryInfo":
        return describe(DeviceBattery.getBatteryInfo(udid));
      case "printMediaDirectory":
        DeviceBattery.printMediaDirectory(udid);
        return "returned";
      case "getMediaDirectorySizes":
        DeviceBattery.getMediaDirectorySizes(udid, listener);
        return listener.calls + " reports";
      case "deletePath":
        return DeviceBattery.deletePath(udid, fields[2], listener) + ", " + listener.calls
            + " removals";
      case "getAppInfo":
        return describe(DeviceBattery.getAppInfo(udid));
      case "getAppIcon":
        DeviceBattery.getAppIcon(udid, fields[2], fields[3]);
        return "returned";
      case "getAppLayout":
        return describe(DeviceBattery.getAppLayout(udid));
      case "transferSysDiagnose":
        return DeviceBattery.transferSysDiagnose(
                udid, fields[2].getBytes(StandardCharsets.UTF_8), listener)
            + ", " + listener.calls + " callbacks";
      default:
        return "unknown native";
    }
  }
}
