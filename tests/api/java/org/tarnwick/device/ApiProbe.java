package org.tarnwick.device;

import java.nio.file.Path;
import java.time.Instant;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.OptionalDouble;
import java.util.OptionalInt;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * The typed API as the tests drive it from the test process's VM: each method makes calls and
 * gives what they returned as text that the test compares, or the exception they threw.
 */
public final class ApiProbe {
  private ApiProbe() {}

  // ---- values as comparable text

  /** s:, i:, r:, b:, d: (hex), t: (ISO instant), [..] and {k=v, ...} in the map's own order. */
  public static String render(Object value) {
    if (value instanceof String text) {
      return "s:" + text;
    }
    if (value instanceof Long whole) {
      return "i:" + whole;
    }
    if (value instanceof Double real) {
      return "r:" + real;
    }
    if (value instanceof Boolean truth) {
      return "b:" + truth;
    }
    if (value instanceof byte[] bytes) {
      return "d:" + HexFormat.of().formatHex(bytes);
    }
    if (value instanceof Instant instant) {
      return "t:" + instant;
    }
    if (value instanceof List<?> list) {
      List<String> items = new ArrayList<>();
      list.forEach(item -> items.add(render(item)));
      return "[" + String.join(",", items) + "]";
    }
    if (value instanceof Map<?, ?> map) {
      List<String> items = new ArrayList<>();
      map.forEach((key, item) -> items.add(key + "=" + render(item)));
      return "{" + String.join(",", items) + "}";
    }
    return "?" + (value == null ? "null" : value.getClass().getName());
  }

  public static String renderBinary(byte[] bytes) {
    try {
      return render(PropertyLists.parseBinary(bytes));
    } catch (PropertyLists.MalformedException e) {
      return "malformed: " + e.getMessage();
    }
  }

  public static String renderXmlBytes(byte[] utf8) {
    return renderXml(new String(utf8, java.nio.charset.StandardCharsets.UTF_8));
  }

  public static String renderXml(String text) {
    try {
      return render(PropertyLists.parseXml(text));
    } catch (PropertyLists.MalformedException e) {
      return "malformed: " + e.getMessage();
    }
  }

  private static String optional(OptionalInt value) {
    return value.isPresent() ? Integer.toString(value.getAsInt()) : "-";
  }

  private static String optional(OptionalDouble value) {
    return value.isPresent() ? String.format("%.4f", value.getAsDouble()) : "-";
  }

  static String battery(BatteryReport report) {
    return "cycles=" + optional(report.cycleCount())
        + " design=" + optional(report.designCapacity())
        + " full=" + optional(report.fullChargeCapacity())
        + " charge=" + optional(report.chargePercent())
        + " voltage=" + optional(report.voltageMillivolts())
        + " health=" + optional(report.healthPercent())
        + " temperature=" + optional(report.temperatureCelsius())
        + " charging=" + report.charging().map(String::valueOf).orElse("-")
        + " gasGauge=" + !report.gasGauge().isEmpty()
        + " registry=" + !report.registry().isEmpty();
  }

  static String homeScreen(HomeScreen screen) {
    StringBuilder out = new StringBuilder("dock:");
    screen.dock().forEach(item -> out.append(' ').append(item(item)));
    for (List<HomeItem> page : screen.pages()) {
      out.append("\npage:");
      page.forEach(item -> out.append(' ').append(item(item)));
    }
    return out.toString();
  }

  private static String item(HomeItem item) {
    if (item instanceof HomeItem.Application app) {
      return app.bundleId();
    }
    if (item instanceof HomeItem.WebClip clip) {
      return "clip(" + clip.displayName() + " " + clip.url() + ")";
    }
    HomeItem.Folder folder = (HomeItem.Folder) item;
    List<String> pages = new ArrayList<>();
    for (List<HomeItem> page : folder.pages()) {
      pages.add(String.join(" ", page.stream().map(ApiProbe::item).toList()));
    }
    return "folder(" + folder.displayName() + ": " + String.join(" | ", pages) + ")";
  }

  /** Every directory as path=bytes, the children after their parent, indented by depth. */
  static String media(MediaUsage usage, String indent) {
    StringBuilder out = new StringBuilder(indent + usage.path() + "=" + usage.bytes() + "\n");
    usage.files().forEach(file ->
        out.append(indent).append(" file ").append(file.path()).append('=').append(file.bytes())
            .append('\n'));
    usage.children().forEach(child -> out.append(media(child, indent + " ")));
    return out.toString();
  }

  static String apps(List<App> apps) {
    StringBuilder out = new StringBuilder();
    apps.forEach(app -> out.append(app.bundleId()).append(' ').append(app.type()).append(' ')
        .append(app.staticDiskUsage()).append(' ').append(app.dynamicDiskUsage()).append('\n'));
    return out.toString();
  }

  // ---- calls

  /** One call by name; its result as text, or the exception as "Type|udid|message|details". */
  public static String call(String udid, String what, String argument) {
    return callOn(DeviceHost.local(), udid, what, argument);
  }

  /** As call, on the devices of the host at address. */
  public static String callOnHost(String address, String udid, String what, String argument) {
    return callOn(DeviceHost.at(address), udid, what, argument);
  }

  private static String callOn(DeviceHost host, String udid, String what, String argument) {
    Device device = host.device(udid);
    try {
      switch (what) {
        case "udids":
          return String.join(",", host.udids());
        case "properties":
          return render(device.properties());
        case "domain":
          return render(device.properties(argument));
        case "battery":
          return battery(device.battery());
        case "apps":
          return apps(device.apps());
        case "icon":
          return HexFormat.of().formatHex(device.icon(argument));
        case "homeScreen":
          return homeScreen(device.homeScreen());
        case "mediaUsage":
          return media(device.mediaUsage(), "");
        case "delete":
          List<String> removed = new ArrayList<>();
          int count = device.delete(argument, removed::add);
          return count + " " + String.join(",", removed);
        case "pullDiagnostics":
          List<String> events = new ArrayList<>();
          DiagnosticsPull pull = device.pullDiagnostics(Path.of(argument),
              event -> events.add(event.getClass().getSimpleName()));
          return pull.archives() + " archives, " + pull.files().size() + " files, " + pull.bytes()
              + " bytes; " + events.stream().filter(e -> e.equals("Saved")).count() + " saved; "
              + String.join(",", pull.files().stream().map(Path::toString).toList());
        case "pullEvents":
          List<String> seen = new ArrayList<>();
          Path into = Path.of(argument);
          device.pullDiagnostics(into, event -> seen.add(event(into, event)));
          return String.join("\n", seen);
        case "info":
          return info(device.info());
        case "sessionInfo":
          try (DeviceSession session = device.open()) {
            return info(session.info());
          }
        case "batteryText":
          return device.battery().toString();
        case "sessionBattery":
          try (DeviceSession session = device.open()) {
            return battery(session.battery());
          }
        case "sessionApps":
          try (DeviceSession session = device.open()) {
            return apps(session.apps());
          }
        case "trust":
          return device.trust().name();
        case "pair":
          return device.pair().name();
        case "unpair":
          device.unpair();
          return "unpaired";
        case "sessionDomain":
          try (DeviceSession session = device.open()) {
            return render(session.properties(argument));
          }
        default:
          return "unknown call " + what;
      }
    } catch (DeviceException e) {
      return failure(e);
    } catch (InterruptedException e) {
      return "InterruptedException";
    } catch (java.io.IOException e) {
      return e.getClass().getSimpleName() + "|" + e.getMessage();
    }
  }

  static String event(Path folder, DiagnosticsEvent event) {
    if (event instanceof DiagnosticsEvent.Started started) {
      return "started " + started.archive() + " " + started.size();
    }
    if (event instanceof DiagnosticsEvent.Progress progress) {
      return "progress " + progress.archive() + " " + progress.copied() + "/" + progress.size();
    }
    if (event instanceof DiagnosticsEvent.Saved saved) {
      return "saved " + saved.archive() + " as " + folder.relativize(saved.file()) + " "
          + saved.size();
    }
    DiagnosticsEvent.Skipped skipped = (DiagnosticsEvent.Skipped) event;
    return "skipped " + skipped.archive() + ": " + skipped.reason();
  }

  static String info(DeviceInfo info) {
    return info.udid() + " " + info.name().orElse("-") + " " + info.productType().orElse("-") + " "
        + info.modelName().orElse("-") + " " + info.productVersion().orElse("-") + " "
        + info.buildVersion().orElse("-") + " " + info.serialNumber().orElse("-") + " "
        + info.wifiAddress().orElse("-");
  }

  /** The health the report gives for these capacities, as the battery line words it. */
  public static String healthOf(String full, String design) {
    return optional(Batteries.health(OptionalInt.of(Integer.parseInt(full)),
        OptionalInt.of(Integer.parseInt(design))));
  }

  static String failure(DeviceException e) {
    String details = "";
    if (e instanceof LockdownException lockdown) {
      details = "code " + lockdown.code() + " trust "
          + lockdown.trust().map(Trust::name).orElse("-");
    } else if (e instanceof ServiceException service) {
      details = service.service() + " code " + service.code();
    } else if (e instanceof UsbmuxdException usbmuxd) {
      details = "address " + usbmuxd.address();
    } else if (e instanceof DevicePathNotFoundException path) {
      details = "path " + path.path();
    }
    return e.getClass().getSimpleName() + "|" + e.udid() + "|" + e.getMessage() + "|" + details;
  }

  /**
   * One call by name on another thread, interrupted after delayMillis: how it ended and how long
   * it took from the interrupt, as "InterruptedException in N ms" or the call's own result.
   */
  public static String interruptAfter(String udid, String what, String argument, String delayMillis)
      throws Exception {
    return interrupted(() -> call(udid, what, argument), Long.parseLong(delayMillis));
  }

  private static String interrupted(java.util.function.Supplier<String> call, long delayMillis)
      throws InterruptedException {
    String[] result = new String[1];
    Thread caller = new Thread(() -> result[0] = call.get());
    caller.start();
    Thread.sleep(delayMillis);
    long interrupted = System.nanoTime();
    caller.interrupt();
    caller.join(10_000);
    long took = (System.nanoTime() - interrupted) / 1_000_000;
    return caller.isAlive() ? "still running" : result[0] + " in " + took + " ms";
  }

  /**
   * A pull into folder, interrupted as soon as an archive's temporary copy appears there (within
   * 20 s): how it ended and how long it took from the interrupt, then what the folder holds.
   */
  public static String interruptMidCopy(String udid, String folder) throws Exception {
    String[] result = new String[1];
    Thread caller = new Thread(() -> result[0] = call(udid, "pullDiagnostics", folder));
    caller.start();
    long until = System.nanoTime() + 20_000_000_000L;
    while (partials(Path.of(folder)).isEmpty() && System.nanoTime() < until && caller.isAlive()) {
      Thread.sleep(5);
    }
    long interrupted = System.nanoTime();
    caller.interrupt();
    caller.join(10_000);
    long took = (System.nanoTime() - interrupted) / 1_000_000;
    List<String> left = new ArrayList<>();
    if (java.nio.file.Files.isDirectory(Path.of(folder))) {
      try (java.util.stream.Stream<Path> files = java.nio.file.Files.walk(Path.of(folder))) {
        files.filter(java.nio.file.Files::isRegularFile)
            .forEach(file -> left.add(file.getFileName().toString()));
      }
    }
    return (caller.isAlive() ? "still running" : result[0] + " in " + took + " ms") + "; left: "
        + String.join(",", left);
  }

  private static List<Path> partials(Path folder) throws java.io.IOException {
    if (!java.nio.file.Files.isDirectory(folder)) {
      return List.of();
    }
    try (java.util.stream.Stream<Path> files = java.nio.file.Files.walk(folder)) {
      return files.filter(file -> file.toString().endsWith(".partial")).toList();
    } catch (java.io.UncheckedIOException gone) {
      return List.of();
    }
  }

  /** The same on a held session's call. */
  public static String interruptSessionAfter(DeviceSession session, String what, String argument,
      String delayMillis) throws Exception {
    return interrupted(() -> onSession(session, what, argument), Long.parseLong(delayMillis));
  }

  /** A session the test holds across calls (and across the device's going away). */
  public static DeviceSession open(String udid) {
    try {
      return Devices.device(udid).open();
    } catch (DeviceException | InterruptedException e) {
      return null;
    }
  }

  /** One call on a held session, as call() gives it. */
  public static String onSession(DeviceSession session, String what, String argument) {
    try {
      switch (what) {
        case "properties":
          return render(session.properties());
        case "domain":
          return render(session.properties(argument));
        case "battery":
          return battery(session.battery());
        case "apps":
          return apps(session.apps());
        case "info":
          return info(session.info());
        case "icon":
          return HexFormat.of().formatHex(session.icon(argument));
        case "homeScreen":
          return homeScreen(session.homeScreen());
        case "mediaUsage":
          return media(session.mediaUsage(), "");
        case "delete":
          List<String> removed = new ArrayList<>();
          int count = session.delete(argument, removed::add);
          return count + " " + String.join(",", removed);
        case "pullDiagnostics":
          List<String> events = new ArrayList<>();
          DiagnosticsPull pull = session.pullDiagnostics(Path.of(argument),
              event -> events.add(event.getClass().getSimpleName()));
          return pull.archives() + " archives, " + pull.files().size() + " files; "
              + events.stream().filter(e -> e.equals("Saved")).count() + " saved";
        case "close":
          session.close();
          return "closed";
        default:
          return "unknown call " + what;
      }
    } catch (DeviceException e) {
      return failure(e);
    } catch (InterruptedException e) {
      return "InterruptedException";
    } catch (java.io.IOException e) {
      return e.getClass().getSimpleName() + "|" + e.getMessage();
    } catch (IllegalStateException e) {
      return "IllegalStateException: " + e.getMessage();
    }
  }

  /** A removal whose consumer throws: the caller gets that very exception. */
  public static String listenerException(String udid, String path) throws Exception {
    IllegalStateException thrown = new IllegalStateException("stop here");
    try {
      Devices.device(udid).delete(path, removed -> {
        throw thrown;
      });
      return "no exception";
    } catch (IllegalStateException e) {
      return e == thrown ? "the listener's own exception" : "another exception: " + e;
    }
  }

  /** Closed twice, then used: the use throws IllegalStateException. */
  public static String useAfterClose(String udid) throws Exception {
    DeviceSession session = Devices.device(udid).open();
    session.properties();
    session.close();
    session.close();
    try {
      session.properties("com.apple.mobile.battery");
      return "no exception";
    } catch (IllegalStateException e) {
      return "IllegalStateException: " + e.getMessage();
    }
  }

  /** A session left to the garbage collector; true once its cleaner has closed it. */
  public static void forgetSession(String udid) throws Exception {
    Devices.device(udid).open().properties();
  }

  /**
   * One session shared by threads, each making rounds of properties, battery and apps calls; what
   * every call gave must equal what the same calls give one after the other.
   */
  public static String sharedSession(String udid, int threads, int rounds) throws Exception {
    try (DeviceSession session = Devices.device(udid).open()) {
      // The default domain's clock (TimeIntervalSince1970) moves between calls.
      Callable<String> round = () -> session.properties().get("UniqueDeviceID") + "\n"
          + render(session.properties("com.apple.disk_usage")) + "\n"
          + render(session.properties("com.apple.mobile.battery")) + "\n"
          + battery(session.battery()) + "\n" + apps(session.apps());
      String expected = round.call();
      ExecutorService pool = Executors.newFixedThreadPool(threads);
      try {
        List<Future<String>> results = new ArrayList<>();
        for (int i = 0; i < threads * rounds; i++) {
          results.add(pool.submit(round));
        }
        for (Future<String> result : results) {
          String got = result.get();
          if (!got.equals(expected)) {
            return "a round differed:\n" + got + "\nexpected:\n" + expected;
          }
        }
      } finally {
        pool.shutdown();
      }
      return "all " + threads * rounds + " rounds alike";
    }
  }

  // ---- hosts

  /**
   * What DeviceHost.at and the library say of an address: "library ok|ok", or "library
   * refused|" and the IllegalArgumentException's message.
   */
  public static String addressVerdict(String address) {
    String java;
    try {
      DeviceHost.at(address);
      java = "ok";
    } catch (IllegalArgumentException refused) {
      java = refused.getMessage();
    }
    Natives.require();
    boolean library = Natives.useHost(address);
    Natives.useHost(null);
    return (library ? "library ok|" : "library refused|") + java;
  }

  /** Equality, hash and text of hosts, as "a=a b!=a local ..." facts. */
  public static String hostValues(String a, String b) {
    DeviceHost first = DeviceHost.at(a);
    DeviceHost again = DeviceHost.at(a);
    DeviceHost other = DeviceHost.at(b);
    return (first.equals(again) && first.hashCode() == again.hashCode()) + " "
        + first.equals(other) + " " + first.equals(DeviceHost.local()) + " "
        + DeviceHost.local().equals(Devices.device("x").host()) + " "
        + first.equals(first.device("x").host()) + " " + first + " " + DeviceHost.local();
  }

  // What one device of one host says: the host's list, the device's own UDID and model, and a
  // session's battery, each reached through that host.
  private static String reachedOn(DeviceHost host, String udid) throws Exception {
    Device device = host.device(udid);
    Map<String, Object> properties = device.properties();
    try (DeviceSession session = device.open()) {
      return String.join(",", host.udids()) + " " + properties.get("UniqueDeviceID") + " "
          + properties.get("ProductType") + " "
          + session.properties("com.apple.mobile.battery").get("BatteryCurrentCapacity") + " "
          + (device.host().equals(host) && session.host().equals(host));
    }
  }

  /**
   * Both hosts' devices from several threads at once, each thread going from one host to the
   * other: every call must reach its own host's device, as one call alone does.
   */
  public static String hostsAtOnce(String addressA, String udidA, String addressB, String udidB,
      int threads, int rounds) throws Exception {
    DeviceHost[] hosts = {DeviceHost.at(addressA), DeviceHost.at(addressB)};
    String[] udids = {udidA, udidB};
    String[] expected = new String[2];
    try {
      for (int i = 0; i < 2; i++) {
        expected[i] = reachedOn(hosts[i], udids[i]);
      }
    } catch (DeviceException e) {
      return failure(e);
    }
    ExecutorService pool = Executors.newFixedThreadPool(threads);
    try {
      List<Future<String>> results = new ArrayList<>();
      for (int t = 0; t < threads; t++) {
        int first = t % 2;
        results.add(pool.submit(() -> {
          for (int r = 0; r < rounds; r++) {
            int i = (first + r) % 2;
            String got = reachedOn(hosts[i], udids[i]);
            if (!got.equals(expected[i])) {
              return "host " + hosts[i] + " gave " + got + ", alone " + expected[i];
            }
          }
          return null;
        }));
      }
      for (Future<String> result : results) {
        String differed = result.get();
        if (differed != null) {
          return differed;
        }
      }
    } finally {
      pool.shutdown();
    }
    return expected[0] + "; " + expected[1];
  }

  // ---- for the benchmarks

  /** Reads of one domain through one session; null when one failed. */
  public static String sessionReads(String udid, String domain, int reads) {
    try (DeviceSession session = Devices.device(udid).open()) {
      Map<String, Object> last = null;
      for (int i = 0; i < reads; i++) {
        last = session.properties(domain);
      }
      return String.valueOf(last);
    } catch (DeviceException | InterruptedException e) {
      return null;
    }
  }

  /** One call of the mixed rounds, by the size of what it gave. */
  private interface SizedCall {
    int size() throws DeviceException, InterruptedException, java.io.IOException;
  }

  private static String twoRounds(SizedCall... calls)
      throws DeviceException, InterruptedException, java.io.IOException {
    StringBuilder gave = new StringBuilder();
    for (int round = 0; round < 2; round++) {
      for (SizedCall call : calls) {
        gave.append(call.size()).append(' ');
      }
    }
    return gave.toString();
  }

  /**
   * Two rounds of properties, battery, apps, icon and home screen through one session: the sizes
   * of what they gave, or null when one failed.
   */
  public static String mixedInSession(String udid, String bundleId) {
    try (DeviceSession session = Devices.device(udid).open()) {
      return twoRounds(() -> session.properties().size(),
          () -> session.battery().toString().length(), () -> session.apps().size(),
          () -> session.icon(bundleId).length, () -> session.homeScreen().pages().size());
    } catch (DeviceException | InterruptedException | java.io.IOException e) {
      return null;
    }
  }

  /** The same ten calls, each {@link Device} call on a connection of its own. */
  public static String mixedSeparately(String udid, String bundleId) {
    Device device = Devices.device(udid);
    try {
      return twoRounds(() -> device.properties().size(),
          () -> device.battery().toString().length(), () -> device.apps().size(),
          () -> device.icon(bundleId).length, () -> device.homeScreen().pages().size());
    } catch (DeviceException | InterruptedException | java.io.IOException e) {
      return null;
    }
  }

  /** The pull's own listener adapter around an application listener that does nothing. */
  public static Object quietPullListener() {
    return new Sessions.Progress(event -> {});
  }

  // ---- the logger

  private static final List<String> logged = new ArrayList<>();
  private static final Handler COLLECT = new Handler() {
    @Override
    public void publish(LogRecord record) {
      synchronized (logged) {
        logged.add(record.getLevel() + " " + record.getMessage());
      }
    }

    @Override
    public void flush() {}

    @Override
    public void close() {}
  };

  /** The logger's records at DEBUG (java.util.logging's FINE) from now on. */
  public static void collectLog() {
    Logger logger = Logger.getLogger("org.tarnwick.device");
    logger.setLevel(Level.FINE);
    logger.setUseParentHandlers(false);
    logger.removeHandler(COLLECT);
    logger.addHandler(COLLECT);
    takeLog();
  }

  public static String takeLog() {
    synchronized (logged) {
      String text = String.join("\n", logged);
      logged.clear();
      return text;
    }
  }
}
