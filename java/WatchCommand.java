import com.google.gson.GsonBuilder;
import com.google.gson.JsonObject;
import java.util.Locale;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.function.Consumer;
import org.tarnwick.device.DeviceEvent;
import org.tarnwick.device.DeviceWatch;
import org.tarnwick.device.Devices;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;

@Command(
    name = "watch",
    description = {
      "Prints a line for each device as it is attached or detached, until Ctrl-C or until"
          + " standard output closes: first the devices attached now, then each change, such as"
          + " 'attached 00008030-001A35E22E3A802E usb'. A device reached over the network says"
          + " 'network'. When usbmuxd stops and starts again, the devices that went meanwhile"
          + " are told detached."
    },
    mixinStandardHelpOptions = true)
final class WatchCommand implements Callable<Integer> {
  @Option(names = "--json",
      description = "Print one JSON object a line instead:"
          + " {\"event\":\"attached\",\"udid\":\"...\",\"connection\":\"usb\"}.")
  boolean json;

  @Override
  public Integer call() throws InterruptedException {
    CountDownLatch outputClosed = new CountDownLatch(1);
    // Ctrl-C ends the program as it does every command; a closed output ends the watch here.
    DeviceWatch watch = start(event -> {
      System.out.println(json ? jsonLine(event) : line(event));
      System.out.flush();
      if (System.out.checkError()) {
        outputClosed.countDown();
      }
    });
    try {
      outputClosed.await();
    } finally {
      watch.close();
    }
    return 0;
  }

  /** The one place where the command's watch starts. */
  static DeviceWatch start(Consumer<DeviceEvent> listener) {
    return Devices.watch(listener);
  }

  static String line(DeviceEvent event) {
    return word(event.kind()) + " " + Printable.of(event.udid()) + " " + word(event.connection());
  }

  static String jsonLine(DeviceEvent event) {
    JsonObject object = new JsonObject();
    object.addProperty("event", word(event.kind()));
    object.addProperty("udid", event.udid());
    object.addProperty("connection", word(event.connection()));
    return new GsonBuilder().disableHtmlEscaping().create().toJson(object);
  }

  private static String word(Enum<?> value) {
    return value.name().toLowerCase(Locale.ROOT);
  }
}
