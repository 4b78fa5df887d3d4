package org.tarnwick.cli;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;

/** Host folders and files the commands write to, and their failures in one line. */
final class HostFiles {
  private HostFiles() {}

  /** "permission denied: /x", "not a directory: /x/y", ...: the cause first, then the path. */
  static String describe(IOException e) {
    String path = e instanceof FileSystemException f && f.getFile() != null ? f.getFile() : null;
    String cause;
    if (e instanceof AccessDeniedException) {
      cause = "permission denied";
    } else if (e instanceof NoSuchFileException) {
      cause = "no such file or directory";
    } else if (e instanceof NotDirectoryException) {
      cause = "not a directory";
    } else if (e instanceof FileSystemException f && f.getReason() != null) {
      cause = f.getReason().toLowerCase(java.util.Locale.ROOT);
    } else {
      cause = String.valueOf(e.getMessage());
    }
    return path == null ? cause : cause + ": " + Printable.of(path);
  }

  /** A folder to write into: it exists or can be made (its parent exists), and is writable. */
  static void requireWritableFolder(Path folder) throws DeviceLink.Failure {
    Path absolute = folder.toAbsolutePath();
    if (Files.exists(absolute) && !Files.isDirectory(absolute)) {
      throw new DeviceLink.Failure("not a directory: " + Printable.of(folder));
    }
    Path existing = Files.isDirectory(absolute) ? absolute : absolute.getParent();
    if (existing == null || !Files.exists(existing)) {
      throw new DeviceLink.Failure(
          "no such directory: " + Printable.of(existing == null ? folder : existing));
    }
    if (!Files.isDirectory(existing)) {
      throw new DeviceLink.Failure("not a directory: " + Printable.of(existing));
    }
    if (!Files.isWritable(existing)) {
      throw new DeviceLink.Failure("permission denied: " + Printable.of(existing));
    }
  }

  /** Writes a whole file, replacing it. */
  static void write(Path file, byte[] content) throws DeviceLink.Failure {
    try {
      Files.write(file, content);
    } catch (IOException e) {
      throw new DeviceLink.Failure("cannot write " + Printable.of(file) + ": " + describe(e));
    }
  }
}
