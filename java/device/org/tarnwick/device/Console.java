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

  static <T> Outcome<T> call(String name, String udid, Supplier<T> nativeCall)
      throws InterruptedException {
    if (Thread.interrupted()) {
      throw interrupted(udid);
    }
    Outcome<T> outcome = invoke(name, udid, nativeCall);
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

  static Outcome<Void> run(String name, String udid, Runnable nativeCall)
      throws InterruptedException {
    return call(name, udid, () -> {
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
