package org.tarnwick.device;

import java.lang.System.Logger.Level;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Objects;
import java.util.Set;
import java.util.function.Consumer;

/**
 * A watch of the devices that come and go, from {@link Devices#watch}: its listener is told each
 * device attached when the watch starts, then every device that is plugged in or pulled out, until
 * the watch is closed.
 *
 * <p>The listener is called on one thread of the library's, a daemon thread named {@code
 * tarnwick-device-watch}, one event at a time and in order; a listener that throws is logged (to
 * the logger {@code org.tarnwick.device}) and the watch goes on. usbmuxd is listened to by one
 * worker process for the watch's whole life. When that worker ends, or usbmuxd goes away, the
 * watch logs one record and reaches usbmuxd again (after 100 ms, doubling up to 2 s while it
 * cannot), and then tells the listener what changed meanwhile: {@code DETACHED} for each device
 * that is gone, {@code ATTACHED} for each that is new. So the devices the listener was told of
 * and not told gone are those attached, and no device is told of twice in a row.
 *
 * <pre>{@code
 * try (DeviceWatch watch = Devices.watch(event -> show(event))) {
 *   waitForTheWindowToClose();
 * }
 * }</pre>
 */
public final class DeviceWatch implements AutoCloseable {
  private static final long FIRST_RETRY_MS = 100;
  private static final long LAST_RETRY_MS = 2000;
  // Natives.watchDevices' endings (device/device_watch.h) and the sink's kinds.
  private static final int REFUSED = -2;
  private static final int ATTACHED = 0;
  private static final int DETACHED = 1;
  private static final int LISTED = 2;
  private static final int LIST_END = 3;
  // libusbmuxd's udid field holds 43 characters.
  private static final int MOST_UDID_CHARS = 43;

  private final String address;
  private final Consumer<DeviceEvent> listener;
  private final Thread thread;
  private final Object lock = new Object();
  private boolean closed; // guarded by lock
  // What the listener was told is attached; the watch thread's alone.
  private final Set<DeviceKey> attached = new LinkedHashSet<>();

  private DeviceWatch(String address, Consumer<DeviceEvent> listener) {
    this.address = address;
    this.listener = listener;
    this.thread = new Thread(this::watchUntilClosed, "tarnwick-device-watch");
    thread.setDaemon(true);
  }

  /**
   * Starts a watch of the devices of the usbmuxd at this address.
   *
   * @param usbmuxdAddress usbmuxd's address as {@code USBMUXD_SOCKET_ADDRESS} gives it ({@code
   *     UNIX:/path} or {@code host:port}); null for this process's own usbmuxd
   * @param listener told of every device that comes or goes
   * @return the running watch
   */
  static DeviceWatch start(String usbmuxdAddress, Consumer<DeviceEvent> listener) {
    Objects.requireNonNull(listener, "listener");
    Natives.require();
    DeviceWatch watch = new DeviceWatch(usbmuxdAddress, listener);
    watch.thread.start();
    return watch;
  }

  /**
   * Ends the watch: returns once the listener's last call has returned and the watch's worker
   * process is gone. Closing again does nothing. Called from the listener itself, it returns at
   * once, and the listener is not called again.
   */
  @Override
  public void close() {
    synchronized (lock) {
      closed = true;
    }
    if (Thread.currentThread() == thread) {
      return;
    }
    thread.interrupt();
    boolean interrupted = false;
    while (thread.isAlive()) {
      try {
        thread.join();
      } catch (InterruptedException e) {
        interrupted = true;
      }
    }
    if (interrupted) {
      Thread.currentThread().interrupt();
    }
  }

  private boolean isClosed() {
    synchronized (lock) {
      return closed;
    }
  }

  private void watchUntilClosed() {
    long retryMs = FIRST_RETRY_MS;
    boolean reported = false; // this outage has its log record
    while (!isClosed()) {
      Sink sink = new Sink();
      Ending ending = watchOnce(sink);
      if (isClosed()) {
        return;
      }
      if (sink.listed) {
        retryMs = FIRST_RETRY_MS;
        reported = false;
      }
      if (ending.code() == REFUSED) {
        Console.LOGGER.log(Level.ERROR, "device watch: " + ending.why() + "; it stops");
        waitUntilClosed(Long.MAX_VALUE);
        return;
      }
      if (!reported && !sink.reported) {
        Console.LOGGER.log(Level.WARNING,
            "device watch: " + ending.why() + "; it reaches usbmuxd again");
      }
      reported = true;
      waitUntilClosed(retryMs);
      retryMs = Math.min(retryMs * 2, LAST_RETRY_MS);
    }
  }

  private record Ending(int code, String why) {}

  private Ending watchOnce(Sink sink) {
    int code;
    try {
      code = Natives.watchDevices(address, sink);
    } finally {
      Thread.interrupted(); // the sink's or a close's, which ended the watch
    }
    String[] lines = Natives.takeConsoleLines();
    Natives.takeFailure();
    String why = "lost its connection to usbmuxd";
    for (String line : lines == null ? new String[0] : lines) {
      Console.LOGGER.log(Level.DEBUG, "watchDevices: " + line);
      if (line.startsWith("ERROR: ")) {
        why = line.substring("ERROR: ".length());
      }
    }
    return new Ending(code, why);
  }

  private void waitUntilClosed(long milliseconds) {
    long end = System.nanoTime() + milliseconds * 1_000_000;
    synchronized (lock) {
      while (!closed) {
        long left = (end - System.nanoTime()) / 1_000_000;
        if (milliseconds != Long.MAX_VALUE && left <= 0) {
          return;
        }
        try {
          lock.wait(milliseconds == Long.MAX_VALUE ? 0 : left);
        } catch (InterruptedException byClose) {
          // close sets closed before it interrupts: the loop sees it
        }
      }
    }
  }

  /** A device as the watch tells it: one per UDID and connection. */
  private record DeviceKey(String udid, DeviceEvent.Connection connection) {}

  /**
   * What one worker's watch tells: the devices listed, then each change. Everything it is told is
   * checked, as a worker that a device took over may send anything; a wrong event ends the
   * worker's watch with one log record, and the watch starts again.
   *
   * <p>The sink ends a watch by interrupting its own thread, never by throwing: the calling side
   * then ends the worker at its next wait (and the in-process watch at its next check), whatever
   * the worker does next, while an exception pending would leave a worker that stops talking to
   * hold the thread.
   */
  private final class Sink {
    boolean listed; // the list came whole
    boolean reported; // a log record said why the watch ended
    private boolean stopping;
    private final List<DeviceKey> listing = new ArrayList<>();

    @SuppressWarnings("unused") // called by the native
    void deviceEvent(int kind, String udid, int connection) {
      if (stopping || stopIfClosed()) {
        return;
      }
      DeviceKey device = checked(kind, udid, connection);
      if (stopping) {
        return;
      }
      switch (kind) {
        case LISTED -> listing.add(device);
        case LIST_END -> {
          listed = true;
          tellDifference(listing);
        }
        case ATTACHED -> {
          if (attached.add(device)) {
            tell(DeviceEvent.Kind.ATTACHED, device);
          }
        }
        default -> {
          if (attached.remove(device)) {
            tell(DeviceEvent.Kind.DETACHED, device);
          }
        }
      }
    }

    private boolean stopIfClosed() {
      if (isClosed()) {
        stop();
      }
      return stopping;
    }

    private void stop() {
      stopping = true;
      Thread.currentThread().interrupt();
    }

    private DeviceKey checked(int kind, String udid, int connection) {
      if (kind < ATTACHED || kind > LIST_END) {
        return wrong("an event of kind " + kind);
      }
      if ((kind == LISTED || kind == LIST_END) == listed) {
        return wrong("an event of kind " + kind + " out of order");
      }
      if (kind == LIST_END) {
        if (udid == null || !udid.isEmpty() || connection != 0) {
          return wrong("an end of the device list with a device");
        }
        return null;
      }
      if (!isUdid(udid)) {
        return wrong(udid == null ? "a null UDID" : "a UDID of " + udid.length() + " characters "
            + "that is none");
      }
      DeviceEvent.Connection how = connectionOf(connection);
      return how == null ? null : new DeviceKey(udid, how);
    }

    private DeviceEvent.Connection connectionOf(int connection) {
      return switch (connection) {
        case 1 -> DeviceEvent.Connection.USB;
        case 2 -> DeviceEvent.Connection.NETWORK;
        default -> wrong("a connection type " + connection);
      };
    }

    // Null, for the checks' returns: the event is not told.
    private <T> T wrong(String what) {
      reported = true;
      Console.LOGGER.log(Level.WARNING,
          "device watch: its worker process sent " + what + "; it reaches usbmuxd again");
      stop();
      return null;
    }

    private void tellDifference(List<DeviceKey> present) {
      Set<DeviceKey> gone = new LinkedHashSet<>(attached);
      present.forEach(gone::remove);
      for (DeviceKey device : gone) {
        attached.remove(device);
        tell(DeviceEvent.Kind.DETACHED, device);
      }
      for (DeviceKey device : present) {
        if (attached.add(device)) {
          tell(DeviceEvent.Kind.ATTACHED, device);
        }
      }
    }

    private void tell(DeviceEvent.Kind kind, DeviceKey device) {
      if (stopping || stopIfClosed()) {
        return;
      }
      try {
        listener.accept(new DeviceEvent(kind, device.udid(), device.connection()));
      } catch (RuntimeException | Error thrown) {
        if (thrown instanceof VirtualMachineError) {
          throw thrown;
        }
        Console.LOGGER.log(Level.WARNING, "device watch: its listener threw; the watch goes on",
            thrown);
      }
      stopIfClosed();
    }
  }

  // As libusbmuxd holds one: 1 to 43 letters, digits and dashes (real ones are 40 hex digits, or
  // 8 and 16 with a dash between).
  static boolean isUdid(String udid) {
    if (udid == null || udid.isEmpty() || udid.length() > MOST_UDID_CHARS) {
      return false;
    }
    return udid.chars().allMatch(c -> c == '-' || (c < 128 && Character.isLetterOrDigit(c)));
  }
}
