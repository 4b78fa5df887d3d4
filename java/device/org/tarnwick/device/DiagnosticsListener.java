package org.tarnwick.device;

/**
 * Progress of {@link Device#pullDiagnostics}, called on the calling thread during the pull. Both
 * methods do nothing unless overridden. An exception thrown here stops the pull and reaches the
 * caller of {@code pullDiagnostics} unchanged.
 *
 * <pre>{@code
 * device.pullDiagnostics(directory, new DiagnosticsListener() {
 *   @Override public void percent(double done) { progressBar.setValue((int) done); }
 * });
 * }</pre>
 */
public interface DiagnosticsListener {
  /** A line about the pull, such as the archive being copied. */
  default void message(String message) {}

  /** How far the pull is, from 0 to 100. */
  default void percent(double percent) {}
}
