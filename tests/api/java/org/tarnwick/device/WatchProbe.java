package org.tarnwick.device;

import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * A device watch as the tests drive it: its events as lines ("attached UDID usb"), the threads
 * its listener ran on, and the watch's log records of WARNING and above.
 */
public final class WatchProbe {
  private WatchProbe() {}

  private static final BlockingQueue<String> events = new LinkedBlockingQueue<>();
  private static final BlockingQueue<Long> times = new LinkedBlockingQueue<>();
  private static final Set<String> threads = ConcurrentHashMap.newKeySet();
  private static final BlockingQueue<String> warnings = new LinkedBlockingQueue<>();
  private static final Handler COLLECT = new Handler() {
    @Override
    public void publish(LogRecord record) {
      if (record.getLevel().intValue() >= Level.WARNING.intValue()) {
        Throwable thrown = record.getThrown();
        warnings.add(record.getMessage() + (thrown == null ? "" : " [" + thrown.getMessage() + "]"));
      }
    }

    @Override
    public void flush() {}

    @Override
    public void close() {}
  };
  private static DeviceWatch watch;

  /**
   * Starts a watch whose listener records each event; then, by mode, does nothing more
   * ("records"), throws ("throws"), or closes the watch and records "closed" ("closes").
   */
  public static void start(String address, String mode) {
    Logger logger = Logger.getLogger("org.tarnwick.device");
    logger.setLevel(Level.FINE);
    logger.setUseParentHandlers(false);
    logger.removeHandler(COLLECT);
    logger.addHandler(COLLECT);
    events.clear();
    times.clear();
    threads.clear();
    warnings.clear();
    CompletableFuture<DeviceWatch> started = new CompletableFuture<>();
    watch = DeviceWatch.start(address.isEmpty() ? null : address, event -> {
      times.add(System.nanoTime());
      threads.add(Thread.currentThread().getName() + (Thread.currentThread().isDaemon() ? " daemon" : ""));
      events.add(event.kind().name().toLowerCase() + " " + event.udid() + " "
          + event.connection().name().toLowerCase());
      switch (mode) {
        case "throws" -> throw new IllegalStateException("listener's own failure");
        case "closes" -> {
          started.join().close();
          events.add("closed");
        }
        default -> {}
      }
    });
    started.complete(watch);
  }

  /** The next event within the time, or "none". */
  public static String next(String milliseconds) throws InterruptedException {
    String event = events.poll(Long.parseLong(milliseconds), TimeUnit.MILLISECONDS);
    return event == null ? "none" : event;
  }

  /** When the listener was told of the next event (System.nanoTime), within the time, or "none". */
  public static String nextTime(String milliseconds) throws InterruptedException {
    Long told = times.poll(Long.parseLong(milliseconds), TimeUnit.MILLISECONDS);
    events.poll();
    return told == null ? "none" : Long.toString(told);
  }

  /** The bytes of the Java heap in use after a collection. */
  public static String heapAfterCollection() {
    Runtime runtime = Runtime.getRuntime();
    for (int i = 0; i < 3; i++) {
      System.gc();
    }
    return Long.toString(runtime.totalMemory() - runtime.freeMemory());
  }

  /** The next log record of WARNING or above within the time, or "none". */
  public static String nextWarning(String milliseconds) throws InterruptedException {
    String warning = warnings.poll(Long.parseLong(milliseconds), TimeUnit.MILLISECONDS);
    return warning == null ? "none" : warning;
  }

  /** Closes the watch (twice, as closing again must do nothing). */
  public static void close() {
    watch.close();
    watch.close();
  }

  public static String threads() {
    List<String> names = new ArrayList<>(threads);
    return String.join(",", names);
  }
}
