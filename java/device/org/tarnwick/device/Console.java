package org.tarnwick.device;

import java.lang.System.Logger;
import java.lang.System.Logger.Level;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;

/**
 * Runs one native call, hands its console lines to the logger {@code org.tarnwick.device} at
 * DEBUG, naming the native and the device, and takes its failure record, even when a listener's
 * exception ends the call. A call whose thread was interrupted throws InterruptedException.
 */
final class Console {
  static final Logger LOGGER = System.getLogger("org.tarnwick.device");

  private Console() {}

  /** A native's result with the console lines it produced and what it noted of a failure. */
  record Outcome<T>(T value, List<String> lines, Failures.Record failure) {}

  /** A listener's way of stopping the call on an interrupt: thrown through the native. */
  static final class Interrupted extends RuntimeException {
    private static final long serialVersionUID = 1L;

    Interrupted() {
      super("interrupted", null, false, false);
    }
  }

  /** For the listener adapters: stops the native at its next callback once interrupted. */
  static void stopIfInterrupted() {
    if (Thread.currentThread().isInterrupted()) {
      throw new Interrupted();
    }
  }

  // The host of this thread's call under way, for a listener's call of another host to restore.
  private static final ThreadLocal<DeviceHost> HOST = ThreadLocal.withInitial(DeviceHost::local);

  /** A native call on the host's usbmuxd (a session's own worker keeps the one it opened on). */
  static <T> Outcome<T> call(DeviceHost host, String name, String udid, Supplier<T> nativeCall)
      throws InterruptedException {
    if (Thread.interrupted()) {
      throw interrupted(udid);
    }
    DeviceHost previous = HOST.get();
    useHost(host);
    Outcome<T> outcome;
    try {
      outcome = invoke(name, udid, nativeCall);
    } finally {
      useHost(previous);
    }
    // In the in-process mode a call without callbacks cannot stop early: it ends, then throws.
    if (Thread.interrupted()) {
      throw interrupted(udid);
    }
    return outcome;
  }

  /**
   * A call that never waits on the device and must run even on an interrupted thread (a
   * session's close), whose interrupt it leaves as it was.
   */
  static void runToTheEnd(String name, String udid, Runnable nativeCall) {
    boolean interrupted = Thread.interrupted();
    try {
      invoke(name, udid, () -> {
        nativeCall.run();
        return null;
      });
    } catch (InterruptedException notWaiting) {
      interrupted = true;
    } finally {
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
    }
  }

  private static <T> Outcome<T> invoke(String name, String udid, Supplier<T> nativeCall)
      throws InterruptedException {
    Natives.require();
    T value;
    try {
      value = nativeCall.get();
    } catch (Interrupted stopped) {
      log(name, udid, takeLines());
      Natives.takeFailure();
      Thread.interrupted();
      throw interrupted(udid);
    } catch (RuntimeException | Error listenerOrVm) {
      log(name, udid, takeLines());
      Natives.takeFailure();
      throw listenerOrVm;
    }
    List<String> lines = takeLines();
    log(name, udid, lines);
    Failures.Record failure = Failures.Record.of(Natives.takeFailure());
    if (failure != null && failure.interrupted()) {
      Thread.interrupted();
      throw interrupted(udid);
    }
    return new Outcome<>(value, lines, failure);
  }

  private static void useHost(DeviceHost host) {
    Natives.require();
    if (!Natives.useHost(host.usbmuxdAddress())) {
      throw new IllegalArgumentException("The library refused the usbmuxd address " + host);
    }
    HOST.set(host);
  }

  static Outcome<Void> run(DeviceHost host, String name, String udid, Runnable nativeCall)
      throws InterruptedException {
    return call(host, name, udid, () -> {
      nativeCall.run();
      return null;
    });
  }

  private static InterruptedException interrupted(String udid) {
    return new InterruptedException(
        "the call on " + (udid == null ? "the device list" : "device " + udid) + " was interrupted");
  }

  private static void log(String name, String udid, List<String> lines) {
    if (LOGGER.isLoggable(Level.DEBUG)) {
      String source = udid == null ? name + ": " : name + " " + udid + ": ";
      lines.forEach(line -> LOGGER.log(Level.DEBUG, source + line));
    }
  }

  private static List<String> takeLines() {
    String[] lines = Natives.takeConsoleLines();
    return lines == null ? List.of() : Arrays.asList(lines);
  }
}
