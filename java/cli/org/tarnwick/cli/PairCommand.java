package org.tarnwick.cli;

import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Parameters;

@Command(
    name = "pair",
    description = {
      "Pairs a device with this computer: the device asks \"Trust this computer?\", and the"
          + " command waits for the answer up to the call deadline (tarnwick.deadline.seconds,"
          + " 30 s unless set)."
    },
    mixinStandardHelpOptions = true)
final class PairCommand implements Callable<Integer> {
  @Parameters(index = "0", paramLabel = "UDID", description = "The device.")
  String udid;

  @Override
  public Integer call() throws DeviceLink.Failure {
    DeviceLink.Trust trust = Tarnwick.link().pair(udid);
    if (trust != DeviceLink.Trust.TRUSTED) {
      throw new DeviceLink.Failure(ApiDeviceLink.refusal(udid, trust));
    }
    System.out.println("device " + Printable.of(udid) + " is paired");
    return 0;
  }
}
