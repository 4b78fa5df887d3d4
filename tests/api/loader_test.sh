#!/usr/bin/env bash
# Where org.tarnwick.device loads its library from: each of its three places, in its order, and
# one UnsatisfiedLinkError naming all three when none works. Each check runs a program of a named
# package, compiled against the device jar alone in a scratch folder, on the virtual device.
#   loader_test.sh CHECK   (settings in the environment: see tests/api/CMakeLists.txt)
set -euo pipefail

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

SCRATCH=$(mktemp -d)
trap 'kill "${SIMULATOR:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$SCRATCH"' EXIT
UDID=0123456789abcdef0123456789abcdef01234567

# The jar alone in the scratch folder, and the example compiled against it alone.
prepare() {  # prepare JAR
  mkdir -p "$SCRATCH/app/src/com/example" "$SCRATCH/app/classes"
  cp "$1" "$SCRATCH/app/tarnwick-device.jar"
  cat >"$SCRATCH/app/src/com/example/Battery.java" <<'JAVA'
package com.example;

import org.tarnwick.device.BatteryReport;
import org.tarnwick.device.DeviceException;
import org.tarnwick.device.Devices;

public class Battery {
  public static void main(String[] args) throws DeviceException {
    for (String udid : Devices.udids()) {
      BatteryReport battery = Devices.device(udid).battery();
      System.out.printf("%s: health %.1f %%%n", udid, battery.healthPercent().orElse(-1));
    }
  }
}
JAVA
  "$JAVAC" -Xlint:all -Werror -cp "$SCRATCH/app/tarnwick-device.jar" -d "$SCRATCH/app/classes" \
    "$SCRATCH/app/src/com/example/Battery.java" || fail "the program does not compile against the jar"
}

start_virtual_device() {
  "$DEVICESIM" "$SCRATCH/usbmuxd" "$DEVICES_DIR/sample-iphone.plist" >"$SCRATCH/devicesim.log" 2>&1 &
  SIMULATOR=$!
  for _ in $(seq 100); do [ -S "$SCRATCH/usbmuxd" ] && break; sleep 0.05; done
  [ -S "$SCRATCH/usbmuxd" ] || fail "the virtual device did not start"
  export USBMUXD_SOCKET_ADDRESS=UNIX:$SCRATCH/usbmuxd
}

# The program with a cache folder of its own, from the scratch folder, with no installed library
# on the library path.
run_program() {  # run_program JAVA_OPTION...
  (cd "$SCRATCH/app" && XDG_CACHE_HOME=$SCRATCH/cache HOME=$SCRATCH/home \
    "$JAVA" -Xcheck:jni "$@" -cp classes:tarnwick-device.jar com.example.Battery 2>&1)
}

expect_health() {  # expect_health OUTPUT
  grep -qxF "$UDID: health 88.0 %" <<<"$1" || fail "no battery health line in:$(printf '\n')$1"
  if grep -qi 'warning' <<<"$1"; then fail "the VM warned: $1"; fi
}

cache_is_empty() { [ -z "$(find "$SCRATCH/cache" -type f 2>/dev/null)" ]; }

case "$1" in
  property)
    prepare "$DEVICE_JAR"
    start_virtual_device
    output=$(run_program "-Dorg.tarnwick.device.library=$LIBRARY" -Djava.library.path=/nonexistent) ||
      fail "the program failed: $output"
    expect_health "$output"
    cache_is_empty || fail "the library came from the jar, not from the system property"
    ;;
  system)
    prepare "$DEVICE_JAR"
    start_virtual_device
    output=$(run_program "-Djava.library.path=$(dirname "$LIBRARY")") || fail "the program failed: $output"
    expect_health "$output"
    cache_is_empty || fail "the library came from the jar, not from the library path"
    ;;
  jar)
    prepare "$DEVICE_JAR"
    start_virtual_device
    output=$(run_program -Djava.library.path=/nonexistent) || fail "the program failed: $output"
    expect_health "$output"
    folder=$(find "$SCRATCH/cache/tarnwick-device" -name linux-x86_64 -type d)
    [ -f "$folder/libtarnwickdevice.so" ] || fail "no library unpacked into the cache folder"
    [ -x "$folder/tarnwick/tarnwick-worker" ] || fail "no worker program unpacked beside it"
    [[ $folder == */tarnwick-device/$VERSION/linux-x86_64 ]] || fail "not a folder per version: $folder"
    # A second start keeps the copy it finds.
    before=$(stat -c %Y.%i "$folder/libtarnwickdevice.so")
    sleep 1
    output=$(run_program -Djava.library.path=/nonexistent) || fail "the second run failed: $output"
    expect_health "$output"
    [ "$(stat -c %Y.%i "$folder/libtarnwickdevice.so")" = "$before" ] || fail "the copy was written again"
    ;;
  none)
    prepare "$CLASSES_JAR"  # the classes without the native files
    output=$(run_program "-Dorg.tarnwick.device.library=$SCRATCH/missing.so" \
      -Djava.library.path=/nonexistent) && fail "the program ran without a library: $output"
    grep -qF 'java.lang.UnsatisfiedLinkError: libtarnwickdevice.so could not be loaded; tried' <<<"$output" ||
      fail "no UnsatisfiedLinkError: $output"
    for place in "system property org.tarnwick.device.library ($SCRATCH/missing.so)" \
      'System.loadLibrary("tarnwickdevice") on java.library.path (/nonexistent)' \
      'the copy inside the jar (/org/tarnwick/device/native/linux-x86_64/): the jar holds no library'; do
      grep -qF -- "$place" <<<"$output" || fail "the error does not name $place: $output"
    done
    [ "$(grep -c 'UnsatisfiedLinkError' <<<"$output")" = 1 ] || fail "more than one error: $output"
    ;;
  *)
    fail "unknown check $1"
    ;;
esac
