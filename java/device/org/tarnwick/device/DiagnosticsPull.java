package org.tarnwick.device;

import java.nio.file.Path;
import java.util.List;

/**
 * What {@link Device#pullDiagnostics} copied. Immutable, and so safe to share between threads.
 *
 * <pre>{@code
 * DiagnosticsPull pull = device.pullDiagnostics(Path.of("diagnostics"), event -> {});
 * System.out.println(pull.archives() + " archives, " + pull.bytes() + " bytes");
 * }</pre>
 *
 * @param archives the number of archives copied whole (each removed from the device)
 * @param files the host files the pull saved, in the order of their paths
 * @param bytes the total size of those files
 */
public record DiagnosticsPull(int archives, List<Path> files, long bytes) {
  /**
   * Copies the file list, so that the result cannot change after it is made.
   *
   * @param archives the number of archives copied whole
   * @param files the host files saved
   * @param bytes their total size
   */
  public DiagnosticsPull {
    files = List.copyOf(files);
  }
}
