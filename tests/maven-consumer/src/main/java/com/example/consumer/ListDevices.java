package com.example.consumer;

import org.tarnwick.device.DeviceException;
import org.tarnwick.device.DeviceInfo;
import org.tarnwick.device.Devices;

/** Each attached device's UDID and product type, one a line. */
public final class ListDevices {
  private ListDevices() {}

  public static void main(String[] args) throws DeviceException, InterruptedException {
    for (String udid : Devices.udids()) {
      DeviceInfo info = Devices.device(udid).info();
      System.out.println(udid + " " + info.productType().orElse("(no product type)"));
    }
  }
}
