package org.tarnwick.cli;

import com.dd.plist.NSArray;
import com.dd.plist.NSData;
import com.dd.plist.NSDate;
import com.dd.plist.NSDictionary;
import com.dd.plist.NSNumber;
import com.dd.plist.NSObject;
import com.dd.plist.NSString;
import java.io.IOException;
import java.nio.file.Path;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Date;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;
import java.util.function.Consumer;
import org.tarnwick.device.BatteryReport;
import org.tarnwick.device.DeviceException;
import org.tarnwick.device.DeviceNotFoundException;
import org.tarnwick.device.DevicePathNotFoundException;
import org.tarnwick.device.DeviceTimeoutException;
import org.tarnwick.device.DeviceHost;
import org.tarnwick.device.DiagnosticsEvent;
import org.tarnwick.device.DiagnosticsListener;
import org.tarnwick.device.HomeScreen;
import org.tarnwick.device.LockdownException;
import org.tarnwick.device.MediaUsage;
import org.tarnwick.device.ServiceException;
import org.tarnwick.device.UsbmuxdException;

/**
 * The device reached through the typed API {@code org.tarnwick.device}, which prints nothing:
 * the library's console lines go to its logger (shown by --verbose), and a failure comes as an
 * exception that this class turns into the line the user sees.
 */
final class ApiDeviceLink implements DeviceLink {
  /** Where --verbose shows the calls the commands make, with their times. */
  static final java.util.logging.Logger LOGGER =
      java.util.logging.Logger.getLogger("org.tarnwick.cli");

  private final DeviceHost host;

  /** The devices of one host: DeviceHost.local() for this computer's usbmuxd. */
  ApiDeviceLink(DeviceHost host) {
    this.host = host;
  }

  /** A call of the API; its exception is what the link explains. */
  private interface Call<T> {
    T run() throws DeviceException, InterruptedException, IOException;
  }

  @Override
  public List<String> udids() throws Failure {
    try {
      return host.udids();
    } catch (UsbmuxdException e) {
      throw new Failure(unreachable(e));
    } catch (DeviceException e) {
      throw new Failure(line(e));
    } catch (InterruptedException e) {
      throw interrupted();
    }
  }

  @Override
  public Map<String, Object> properties(String udid, String domain) throws Failure {
    return call(udid, () -> domain == null
        ? host.device(udid).properties()
        : host.device(udid).properties(domain));
  }

  @Override
  public Optional<String> name(String udid) {
    try {
      return host.device(udid).name();
    } catch (DeviceException e) {
      return Optional.empty();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return Optional.empty();
    }
  }

  @Override
  public Battery battery(String udid) throws Failure {
    BatteryReport report = call(udid, () -> host.device(udid).battery());
    return new Battery(report.chargePercent(), report.charging(), report.healthPercent(),
        report.cycleCount(), report.designCapacity(), report.fullChargeCapacity(),
        report.temperatureCelsius(), report.voltageMillivolts());
  }

  @Override
  public String batteryReportXml(String udid) throws Failure {
    BatteryReport report = call(udid, () -> host.device(udid).battery());
    if (report.gasGauge().isEmpty()) {
      throw new Failure("device " + udid + " gave no gas-gauge report");
    }
    // The relay's own shape: the gauge's values under GasGauge.
    NSDictionary root = new NSDictionary();
    root.put("GasGauge", plist(report.gasGauge()));
    return root.toXMLPropertyList();
  }

  @Override
  public List<App> apps(String udid) throws Failure {
    List<App> apps = new ArrayList<>();
    for (org.tarnwick.device.App app : call(udid, () -> host.device(udid).apps())) {
      apps.add(new App(app.bundleId(), app.displayName(), app.type(), app.staticDiskUsage(),
          app.dynamicDiskUsage()));
    }
    return apps;
  }

  @Override
  public byte[] icon(String udid, String bundleId) throws Failure {
    return call(udid, () -> host.device(udid).icon(bundleId));
  }

  @Override
  public List<List<HomeItem>> homeScreen(String udid) throws Failure {
    HomeScreen screen = call(udid, () -> host.device(udid).homeScreen());
    List<List<HomeItem>> pages = new ArrayList<>();
    pages.add(items(screen.dock()));
    screen.pages().forEach(page -> pages.add(items(page)));
    return pages;
  }

  private static List<HomeItem> items(List<org.tarnwick.device.HomeItem> items) {
    List<HomeItem> result = new ArrayList<>();
    for (org.tarnwick.device.HomeItem item : items) {
      if (item instanceof org.tarnwick.device.HomeItem.Application app) {
        result.add(new AppIcon(app.displayName(), app.bundleId()));
      } else if (item instanceof org.tarnwick.device.HomeItem.Folder folder) {
        List<List<HomeItem>> pages = new ArrayList<>();
        folder.pages().forEach(page -> pages.add(items(page)));
        result.add(new Folder(folder.displayName(), pages));
      } else if (item instanceof org.tarnwick.device.HomeItem.WebClip clip) {
        result.add(new WebClip(clip.displayName(), clip.url()));
      }
    }
    return result;
  }

  @Override
  public MediaNode mediaUsage(String udid) throws Failure {
    return node(call(udid, () -> host.device(udid).mediaUsage()));
  }

  private static MediaNode node(MediaUsage usage) {
    List<MediaNode> children = new ArrayList<>();
    usage.children().forEach(child -> children.add(node(child)));
    List<FileNode> files = new ArrayList<>();
    usage.files().forEach(file -> files.add(new FileNode(file.path(), file.bytes())));
    return new MediaNode(usage.path(), usage.bytes(), children, files);
  }

  @Override
  public int delete(String udid, String path, Consumer<String> removed) throws Failure {
    return call(udid, () -> host.device(udid).delete(path, removed));
  }

  @Override
  public int pullDiagnostics(String udid, Path directory, PullListener listener) throws Failure {
    DiagnosticsListener progress = event -> {
      if (event instanceof DiagnosticsEvent.Started started) {
        listener.started(started.archive(), started.size());
      } else if (event instanceof DiagnosticsEvent.Progress step && step.size() > 0) {
        listener.progress(step.copied(), step.size());
      } else if (event instanceof DiagnosticsEvent.Saved saved) {
        listener.saved(saved.archive(), saved.file(), saved.size());
      } else if (event instanceof DiagnosticsEvent.Skipped skipped) {
        listener.skipped(skipped.archive(), skipped.reason());
      }
    };
    return call(udid, () -> host.device(udid).pullDiagnostics(directory, progress)).archives();
  }

  @Override
  public Trust trust(String udid) throws Failure {
    return Trust.valueOf(call(udid, () -> host.device(udid).trust()).name());
  }

  @Override
  public Trust pair(String udid) throws Failure {
    return Trust.valueOf(call(udid, () -> host.device(udid).pair()).name());
  }

  @Override
  public void unpair(String udid) throws Failure {
    call(udid, () -> {
      host.device(udid).unpair();
      return null;
    });
  }

  /** The line for a state that refuses: what to do about it, as the library words it. */
  static String refusal(String udid, Trust trust) {
    return "device " + Printable.of(udid) + ": " + switch (trust) {
      case LOCKED -> "the device is locked: unlock it";
      case NOT_PAIRED, DENIED -> "the device does not trust this computer: pair it and tap Trust "
          + "on the device";
      case DIALOG_PENDING -> "waiting for Trust on the device";
      case TRUSTED -> "the device trusts this computer";
    };
  }

  private <T> T call(String udid, Call<T> call) throws Failure {
    long started = System.nanoTime();
    try {
      return call.run();
    } catch (DeviceNotFoundException e) {
      throw notAttached(udid, udids());
    } catch (UsbmuxdException e) {
      throw new Failure(unreachable(e));
    } catch (DevicePathNotFoundException e) {
      throw new Failure(
          "no such path on device " + Printable.of(udid) + ": " + Printable.of(e.path()));
    } catch (LockdownException e) {
      // A refusal of the device's trust carries what to do in its message.
      if (e.trust().filter(trust -> trust != org.tarnwick.device.Trust.TRUSTED).isPresent()) {
        throw new Failure("device " + Printable.of(udid) + ": " + e.getMessage());
      }
      throw new Failure("device " + udid + " refused the lockdown session"
          + (e.code() != 0 ? " (error code " + e.code() + ")" : ""));
    } catch (ServiceException e) {
      throw new Failure(service(udid, e));
    } catch (DeviceTimeoutException e) {
      throw new Failure("device " + udid + " did not answer in time: " + line(e));
    } catch (DeviceException e) {
      throw new Failure(line(e));
    } catch (InterruptedException e) {
      throw interrupted();
    } catch (IOException e) {
      throw new Failure(e.getMessage());
    } finally {
      logCall(udid, started);
    }
  }

  // The API method the command called, named from the lambda's caller.
  private static void logCall(String udid, long started) {
    if (LOGGER.isLoggable(java.util.logging.Level.FINE)) {
      String method = StackWalker.getInstance().walk(frames -> frames
          .map(StackWalker.StackFrame::getMethodName)
          .filter(name -> !name.equals("call") && !name.equals("logCall")
              && !name.startsWith("lambda$"))
          .findFirst().orElse("call"));
      LOGGER.fine(String.format(Locale.ROOT, "%s %s: %.3f s", method, udid,
          (System.nanoTime() - started) / 1e9));
    }
  }

  // This computer's usbmuxd is looked at for why; another host's can only be named.
  private String unreachable(UsbmuxdException e) {
    return host.equals(DeviceHost.local()) ? Usbmuxd.unreachable() : line(e);
  }

  // The thread keeps its interrupt for the program's own Ctrl-C handling.
  private static Failure interrupted() {
    Thread.currentThread().interrupt();
    return new Failure("interrupted");
  }

  private static String service(String udid, ServiceException e) {
    String code = e.code() != 0 ? " (error code " + e.code() + ")" : "";
    if (e.getMessage().contains("did not start its service")) {
      return "the service " + e.service() + " of device " + udid + " did not start" + code;
    }
    return line(e);
  }

  // The API's sentence, without its full stop: the program's lines have none.
  private static String line(DeviceException e) {
    String message = String.valueOf(e.getMessage());
    return message.endsWith(".") ? message.substring(0, message.length() - 1) : message;
  }

  static Failure notAttached(String udid, List<String> attached) {
    List<String> shown = attached.stream().map(Printable::of).toList();
    return new Failure("device " + Printable.of(udid) + " is not attached"
        + (attached.isEmpty() ? "; no device is" : "; attached: " + String.join(", ", shown)));
  }

  /**
   * A value of the API's property maps as a property-list node, to print it as XML. XML 1.0 has no
   * place for most control characters, not even as character references, so the device's keys and
   * strings carry them escaped as tarnwick prints them.
   */
  private static NSObject plist(Object value) {
    if (value instanceof Map<?, ?> map) {
      NSDictionary dictionary = new NSDictionary();
      map.forEach((key, item) -> dictionary.put(Printable.of(key), plist(item)));
      return dictionary;
    }
    if (value instanceof List<?> list) {
      NSArray array = new NSArray(list.size());
      for (int i = 0; i < list.size(); i++) {
        array.setValue(i, plist(list.get(i)));
      }
      return array;
    }
    if (value instanceof Boolean flag) {
      return new NSNumber(flag);
    }
    if (value instanceof Long number) {
      return new NSNumber(number);
    }
    if (value instanceof Double number) {
      return new NSNumber(number);
    }
    if (value instanceof byte[] bytes) {
      return new NSData(bytes);
    }
    if (value instanceof Instant instant) {
      return new NSDate(Date.from(instant));
    }
    return new NSString(Printable.of(value));
  }
}
