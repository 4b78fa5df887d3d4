package org.tarnwick.cli;

import com.google.gson.GsonBuilder;
import com.google.gson.JsonObject;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.function.Consumer;
import org.tarnwick.device.DeviceEvent;
import org.tarnwick.device.DeviceWatch;
import org.tarnwick.device.DeviceHost;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;

@Command(
    name = "watch",
    description = {
      "Prints a line for each device as it is attached or detached, until Ctrl-C or until"
          + " standard output closes: first the devices attached now, then each change, such as"
          + " 'attached 00008030-001A35E22E3A802E usb'. A device reached over the network says"
          + " 'network'. When usbmuxd stops and starts again, the devices that went meanwhile"
          + " are told detached. With --host given more than once, the devices of every host,"
          + " each line starting with its host."
    },
    mixinStandardHelpOptions = true)
final class WatchCommand implements Callable<Integer> {
  @Option(names = "--json",
      description = "Print one JSON object a line instead:"
          + " {\"event\":\"attached\",\"udid\":\"...\",\"connection\":\"usb\"}.")
  boolean json;

  @Override
  public Integer call() throws InterruptedException {
    List<DeviceHost> hosts = Tarnwick.hosts();
    boolean several = hosts.size() > 1;
    CountDownLatch outputClosed = new CountDownLatch(1);
    List<DeviceWatch> watches = new ArrayList<>();
    // Ctrl-C ends the program as it does every command; a closed output ends the watch here.
    try {
      for (DeviceHost host : hosts) {
        String shown = several ? host.toString() : null;
        watches.add(start(host, event -> print(shown, event, outputClosed)));
      }
      outputClosed.await();
    } finally {
      for (DeviceWatch watch : watches) {
        watch.close();
      }
    }
    return 0;
  }

  // Each host's watch tells on a thread of its own: one line at a time, whole.
  private void print(String host, DeviceEvent event, CountDownLatch outputClosed) {
    synchronized (WatchCommand.class) {
      System.out.println(json ? jsonLine(host, event) : line(host, event));
      System.out.flush();
      if (System.out.checkError()) {
        outputClosed.countDown();
      }
    }
  }

  /** The one place where the command's watches start. */
  static DeviceWatch start(DeviceHost host, Consumer<DeviceEvent> listener) {
    return host.watch(listener);
  }

  static String line(String host, DeviceEvent event) {
    return (host == null ? "" : Printable.of(host) + " ") + word(event.kind()) + " " + Printable.of(event.udid()) + " " + word(event.connection());
  }

  static String jsonLine(String host, DeviceEvent event) {
    JsonObject object = new JsonObject();
    if (host != null) {
      object.addProperty("host", host);
    }
    object.addProperty("event", word(event.kind()));
    object.addProperty("udid", event.udid());
    object.addProperty("connection", word(event.connection()));
    return new GsonBuilder().disableHtmlEscaping().create().toJson(object);
  }

  private static String word(Enum<?> value) {
    return value.name().toLowerCase(Locale.ROOT);
  }
}
