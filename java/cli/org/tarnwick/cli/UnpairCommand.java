package org.tarnwick.cli;

import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Parameters;

@Command(
    name = "unpair",
    description = {
      "Removes the pairing of a device with this computer, on the device and on this computer."
          + " The next command that reads the device pairs again, and the device asks whether to"
          + " trust this computer."
    },
    mixinStandardHelpOptions = true)
final class UnpairCommand implements Callable<Integer> {
  @Parameters(index = "0", paramLabel = "UDID", description = "The device.")
  String udid;

  @Override
  public Integer call() throws DeviceLink.Failure {
    Tarnwick.link().unpair(udid);
    System.out.println("device " + Printable.of(udid) + " is unpaired");
    return 0;
  }
}
