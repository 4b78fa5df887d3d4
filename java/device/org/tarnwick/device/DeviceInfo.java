package org.tarnwick.device;

import java.util.Map;
import java.util.Objects;
import java.util.Optional;

/**
 * Who a device is, from its default lockdown domain: {@link Device#info()} and {@link
 * DeviceSession#info()}. Everything else of the domain is in {@link Device#properties()}.
 * Immutable, and so safe to share between threads.
 *
 * <pre>{@code
 * DeviceInfo info = Devices.device(udid).info();
 * System.out.println(info.name().orElse(info.udid()) + " runs " + info.productVersion().orElse("?"));
 * }</pre>
 *
 * @param udid the device's UDID
 * @param name the name its owner gave it ({@code DeviceName})
 * @param productType the hardware model's identifier, such as {@code iPhone9,1}
 * @param modelName the model's name for people, where the device gives one ({@code
 *     MarketingName})
 * @param productVersion the system version, such as {@code 13.3.1}
 * @param buildVersion the system's build, such as {@code 17D50}
 * @param serialNumber the hardware serial number
 * @param wifiAddress the Wi-Fi interface's MAC address
 */
public record DeviceInfo(
    String udid,
    Optional<String> name,
    Optional<String> productType,
    Optional<String> modelName,
    Optional<String> productVersion,
    Optional<String> buildVersion,
    Optional<String> serialNumber,
    Optional<String> wifiAddress) {
  /**
   * Checks that no component is null; an absent value is an empty Optional.
   *
   * @param udid the device's UDID
   * @param name the name its owner gave it
   * @param productType the hardware model's identifier
   * @param modelName the model's name for people
   * @param productVersion the system version
   * @param buildVersion the system's build
   * @param serialNumber the hardware serial number
   * @param wifiAddress the Wi-Fi interface's MAC address
   */
  public DeviceInfo {
    Objects.requireNonNull(udid, "udid");
    Objects.requireNonNull(name, "name");
    Objects.requireNonNull(productType, "productType");
    Objects.requireNonNull(modelName, "modelName");
    Objects.requireNonNull(productVersion, "productVersion");
    Objects.requireNonNull(buildVersion, "buildVersion");
    Objects.requireNonNull(serialNumber, "serialNumber");
    Objects.requireNonNull(wifiAddress, "wifiAddress");
  }

  static DeviceInfo of(String udid, Map<String, Object> properties) {
    return new DeviceInfo(udid, text(properties, "DeviceName"), text(properties, "ProductType"),
        text(properties, "MarketingName"), text(properties, "ProductVersion"),
        text(properties, "BuildVersion"), text(properties, "SerialNumber"),
        text(properties, "WiFiAddress"));
  }

  private static Optional<String> text(Map<String, Object> properties, String key) {
    return properties.get(key) instanceof String text && !text.isEmpty()
        ? Optional.of(text)
        : Optional.empty();
  }
}
