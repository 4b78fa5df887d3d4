package org.tarnwick.device;

/**
 * Progress of {@link Device#pullDiagnostics}, called on the calling thread during the pull, one
 * {@link DiagnosticsEvent} at a time. An exception thrown here stops the pull and reaches the
 * caller of {@code pullDiagnostics} unchanged. The listener is called only from the thread that
 * pulls, so it needs no locking of its own unless it shares state with other threads.
 *
 * <pre>{@code
 * device.pullDiagnostics(directory, event -> {
 *   if (event instanceof DiagnosticsEvent.Saved saved) {
 *     System.out.println("saved " + saved.file());
 *   }
 * });
 * }</pre>
 */
@FunctionalInterface
public interface DiagnosticsListener {
  /**
   * Called for each event of the pull, in order.
   *
   * @param event what happened to one archive
   */
  void onEvent(DiagnosticsEvent event);
}
