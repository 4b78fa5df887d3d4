package org.tarnwick.cli;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Locale;
import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;

@Command(
    name = "rm",
    description = {
      "Removes a path of the media tree and everything below it, printing each removed path."
          + " Asks first, unless --yes is given; the whole tree (\"/\" or \"\") only with --yes."
    },
    mixinStandardHelpOptions = true)
final class RmCommand implements Callable<Integer> {
  @Parameters(index = "0", paramLabel = "UDID", description = "The device.")
  String udid;

  @Parameters(index = "1", paramLabel = "PATH", description = "The path, such as /Recordings.")
  String path;

  @Option(names = {"-y", "--yes"}, description = "Remove without asking.")
  boolean yes;

  @Override
  public Integer call() throws DeviceLink.Failure, IOException {
    boolean wholeTree = path.isEmpty() || path.equals("/");
    if (wholeTree && !yes) {
      throw new DeviceLink.Failure(
          "removing \"" + path + "\" would empty the whole media tree; give --yes to do that");
    }
    if (!yes && !confirmed()) {
      System.err.println("Nothing removed.");
      return Tarnwick.FAILED;
    }
    int removed = Tarnwick.link().delete(
        udid, path, gone -> System.out.println("removed " + Printable.of(gone)));
    if (removed == 0) {
      throw new DeviceLink.Failure(
          "no such path on device " + Printable.of(udid) + ": " + Printable.of(path));
    }
    return 0;
  }

  private boolean confirmed() throws IOException {
    System.err.print("Remove " + Printable.of(path) + " and everything below it from "
        + Printable.of(udid) + "? [y/N] ");
    System.err.flush();
    String answer =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
    return answer != null && answer.trim().toLowerCase(Locale.ROOT).startsWith("y");
  }
}
