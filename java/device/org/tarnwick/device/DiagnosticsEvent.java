package org.tarnwick.device;

import java.nio.file.Path;

/**
 * What {@link Device#pullDiagnostics} tells its {@link DiagnosticsListener} about one archive: it
 * began to be copied, how far its copy is, it was saved, or it was passed over. Each archive is
 * named as the device lists it. Sizes are those the device reports, in bytes, as the pull's
 * progress knows them: to a hundredth of a MiB while the archive is copied, exact once it is
 * saved. Every event is an immutable record, safe to hand to another thread.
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
   * An archive was saved whole on the host and removed from the device.
   *
   * @param archive its name on the device
   * @param file the host file that holds it
   * @param size the file's size, in bytes
   */
  record Saved(String archive, Path file, long size) implements DiagnosticsEvent {}

  /**
   * An entry was passed over and stays on the device.
   *
   * @param archive its name on the device
   * @param reason why, in a few words
   */
  record Skipped(String archive, String reason) implements DiagnosticsEvent {}
}
