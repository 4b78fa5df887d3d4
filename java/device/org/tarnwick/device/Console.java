package org.tarnwick.device;

import java.lang.System.Logger;
import java.lang.System.Logger.Level;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;

/**
 * Runs one native call and hands its console lines to the logger {@code org.tarnwick.device} at
 * DEBUG, even when a listener's exception ends the call, each as "Device.apps: line".
 */
final class Console {
  static final Logger LOGGER = System.getLogger("org.tarnwick.device");

  private Console() {}

  /** A native's result with the console lines it produced. */
  record Outcome<T>(T value, List<String> lines) {}

  static <T> Outcome<T> call(Supplier<T> nativeCall) {
    Natives.require();
    T value;
    try {
      value = nativeCall.get();
    } catch (RuntimeException | Error listenerOrVm) {
      log(takeLines());
      throw listenerOrVm;
    }
    List<String> lines = takeLines();
    log(lines);
    return new Outcome<>(value, lines);
  }

  // Each line names the method that made the call: System.Logger cannot set a record's source,
  // and a backend that infers one would name this class.
  private static void log(List<String> lines) {
    if (lines.isEmpty() || !LOGGER.isLoggable(Level.DEBUG)) {
      return;
    }
    String source = caller();
    for (String line : lines) {
      LOGGER.log(Level.DEBUG, () -> source + ": " + line);
    }
  }

  // The innermost frame outside this class, such as "Device.apps" or "DeviceSession.battery".
  private static String caller() {
    return StackWalker.getInstance().walk(frames -> frames
        .filter(frame -> !frame.getClassName().startsWith(Console.class.getName()))
        .findFirst()
        .map(frame -> frame.getClassName().substring(frame.getClassName().lastIndexOf('.') + 1)
            + "." + frame.getMethodName())
        .orElse(LOGGER.getName()));
  }

  static Outcome<Void> run(Runnable nativeCall) {
    return call(
        () -> {
          nativeCall.run();
          return null;
        });
  }

  private static List<String> takeLines() {
    String[] lines = Natives.takeConsoleLines();
    return lines == null ? List.of() : Arrays.asList(lines);
  }
}
