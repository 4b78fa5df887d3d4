package org.tarnwick.cli;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Locale;
import java.util.concurrent.Callable;
import java.util.ArrayList;
import java.util.List;
import picocli.CommandLine.Command;
import picocli.CommandLine.Model.CommandSpec;
import picocli.CommandLine.ParameterException;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;
import picocli.CommandLine.Spec;

@Command(
    name = "rm",
    description = {
      "Removes a path of the media tree and everything below it, printing each removed path."
          + " Asks first, unless --yes is given; the whole tree (\"/\" or \"\") only with --yes."
    },
    mixinStandardHelpOptions = true)
final class RmCommand implements Callable<Integer> {
  @Spec CommandSpec spec;

  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  @Parameters(index = "1", paramLabel = "PATH", description = "The path, such as /Recordings; \"..\" is refused.")
  String path;

  @Option(names = {"-y", "--yes"}, description = "Remove without asking.")
  boolean yes;

  @Override
  public Integer call() throws DeviceLink.Failure, IOException, DeviceChoice.Unclear {
    String devicePath = devicePath(path);
    boolean wholeTree = devicePath.equals("/");
    if (wholeTree && !yes) {
      throw new DeviceLink.Failure(
          "removing \"" + path + "\" would empty the whole media tree; give --yes to do that");
    }
    udid = Tarnwick.device(udid);
    if (!yes && !confirmed(devicePath)) {
      System.err.println("Nothing removed.");
      return Tarnwick.FAILED;
    }
    int removed = Tarnwick.link().delete(
        udid, devicePath, gone -> System.out.println("removed " + Printable.of(gone)));
    if (removed == 0) {
      throw new DeviceLink.Failure(
          "no such path on device " + Printable.of(udid) + ": " + Printable.of(devicePath));
    }
    return 0;
  }

  /**
   * The path as the device names it: absolute, without repeated or trailing slashes or "."
   * components. ".." is refused rather than resolved: the device resolves nothing, and a path
   * that climbs is more likely a mistake than a wish, on a command that removes.
   */
  private String devicePath(String typed) {
    List<String> parts = new ArrayList<>();
    for (String part : typed.split("/")) {
      if (part.equals("..")) {
        throw new ParameterException(spec.commandLine(),
            "'..' is not allowed in the device path " + Printable.of(typed));
      }
      if (!part.isEmpty() && !part.equals(".")) {
        parts.add(part);
      }
    }
    return "/" + String.join("/", parts);
  }

  private boolean confirmed(String devicePath) throws IOException {
    System.err.print("Remove " + Printable.of(devicePath) + " and everything below it from "
        + Printable.of(udid) + "? [y/N] ");
    System.err.flush();
    String answer =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
    return answer != null && answer.trim().toLowerCase(Locale.ROOT).startsWith("y");
  }
}
