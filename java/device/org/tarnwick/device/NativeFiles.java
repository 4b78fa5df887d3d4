package org.tarnwick.device;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;

/**
 * The jar's native files for one platform, read into memory, each with its SHA-256, and the digest
 * that names their cache folder: the SHA-256 of the lines that {@code sha256sum files <name>...}
 * prints for the listing and its files, so a copy of another build never shares their folder.
 */
record NativeFiles(List<NativeFile> files, String digest) {
  /** One file: its path below the folder ("tarnwick/tarnwick-worker"), whether it is a program. */
  record NativeFile(String name, boolean executable, byte[] bytes, String sha256) {}

  private static final String LISTING = "files";

  // The listing names the files, one a line, programs marked with a trailing " x".
  static NativeFiles read(String folder) throws IOException {
    byte[] listing = resource(folder + LISTING, "the jar holds no library for " + folder);
    StringBuilder sums = new StringBuilder(sumLine(sha256(listing), LISTING));
    List<NativeFile> files = new ArrayList<>();
    for (String line : new String(listing, StandardCharsets.UTF_8).split("\n")) {
      String[] parts = line.strip().split(" ");
      if (parts[0].isEmpty()) {
        continue;
      }
      byte[] bytes = resource(folder + parts[0], "the jar lacks " + folder + parts[0]);
      NativeFile file = new NativeFile(parts[0], parts.length > 1 && parts[1].equals("x"), bytes,
          sha256(bytes));
      files.add(file);
      sums.append(sumLine(file.sha256(), file.name()));
    }
    return new NativeFiles(List.copyOf(files),
        sha256(sums.toString().getBytes(StandardCharsets.UTF_8)));
  }

  private static String sumLine(String sha256, String name) {
    return sha256 + "  " + name + "\n";
  }

  private static byte[] resource(String name, String missing) throws IOException {
    try (InputStream in = NativeFiles.class.getResourceAsStream(name)) {
      if (in == null) {
        throw new IOException(missing);
      }
      return in.readAllBytes();
    }
  }

  static String sha256(byte[] bytes) {
    return HexFormat.of().formatHex(digester().digest(bytes));
  }

  static MessageDigest digester() {
    try {
      return MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException e) {
      // Every Java platform must provide SHA-256.
      throw new IllegalStateException(e);
    }
  }
}
