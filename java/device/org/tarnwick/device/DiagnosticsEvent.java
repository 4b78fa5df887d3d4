package org.tarnwick.device;

import java.nio.file.Path;

/**
 * What {@link Device#pullDiagnostics} tells its {@link DiagnosticsListener} about one archive: it
 * began to be copied, how far its copy is, it was saved, or it was passed over, each as the pull
 * meets it. Each archive is named as the device lists it; sizes are in bytes, the size as the
 * device reports it. Every event is an immutable record, safe to hand to another thread.
 *
 * <pre>{@code
 * device.pullDiagnostics(folder, event -> {
 *   switch (event) {
 *     case DiagnosticsEvent.Progress p -> bar.setValue((int) (100 * p.copied() / p.size()));
 *     case DiagnosticsEvent.Saved s -> log("saved " + s.file());
 *     default -> {}
 *   }
 * });
 * }</pre>
 */
public sealed interface DiagnosticsEvent {
  /**
   * The archive concerned.
   *
   * @return its name on the device
   */
  String archive();

  /**
   * An archive's copy began.
   *
   * @param archive its name on the device
   * @param size its size, in bytes
   */
  record Started(String archive, long size) implements DiagnosticsEvent {}

  /**
   * How far an archive's copy is.
   *
   * @param archive its name on the device
   * @param copied the bytes copied so far
   * @param size its size, in bytes
   */
  record Progress(String archive, long copied, long size) implements DiagnosticsEvent {}

  /**
   * An archive was saved whole on the host, synced under its final name; it is then removed from
   * the device.
   *
   * @param archive its name on the device
   * @param file the host file that holds it
   * @param size the bytes copied into it
   */
  record Saved(String archive, Path file, long size) implements DiagnosticsEvent {}

  /**
   * An entry was passed over, or its copy was not saved; it stays on the device.
   *
   * @param archive its name on the device
   * @param reason why, in a few words: {@code unfinished}, {@code not a diagnostic archive},
   *     {@code no space left on device}, {@code copied short of its size}...
   */
  record Skipped(String archive, String reason) implements DiagnosticsEvent {}
}
