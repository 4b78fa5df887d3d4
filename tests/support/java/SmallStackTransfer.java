/** Runs a diagnostic transfer on a Java thread of its own with the stack size asked for. */
public final class SmallStackTransfer {
  private SmallStackTransfer() {}

  public static int run(String udid, byte[] directory, Object listener, long stackBytes)
      throws InterruptedException {
    int[] result = {Integer.MIN_VALUE};
    Thread thread =
        new Thread(
            null,
            () -> result[0] = DeviceBattery.transferSysDiagnose(udid, directory, listener),
            "small-stack-transfer",
            stackBytes);
    thread.start();
    thread.join();
    return result[0];
  }
}
