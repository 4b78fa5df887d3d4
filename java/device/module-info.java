/**
 * Apple mobile devices attached to this computer, through libtarnwickdevice: the package {@link
 * org.tarnwick.device}, with the native library and its worker program for linux-x86_64 (and
 * linux-aarch64, in a jar built with its cross build) in the module's own resources, so that an
 * image made by {@code jlink} or {@code jpackage} needs nothing beside it. It reads {@code
 * java.xml} for the devices' XML property lists; its log records go through {@link
 * System.Logger}, so it needs no logging module.
 */
module org.tarnwick.device {
  requires java.xml;

  exports org.tarnwick.device;
}
