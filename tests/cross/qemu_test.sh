#!/usr/bin/env bash
# The jar's linux-aarch64 natives, as the jar holds them, under qemu-user: both files are arm64
# ELF beside the linux-x86_64 ones, and the driver (natives_driver.cpp, built for arm64) loads
# the jar's library and calls it on the virtual device (an amd64 program: its socket is the
# same), through the jar's worker, which a stand-in starts under qemu too: without binfmt_misc
# the kernel cannot run an arm64 program that the library starts itself.
#   qemu_test.sh   (settings in the environment: see tests/cross/CMakeLists.txt)
set -euo pipefail

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

if [ -z "$DRIVER" ]; then
  echo "SKIP: no linux-aarch64 natives in this build (./run test installs the cross build's)"
  exit 77
fi
if [ -z "$QEMU" ]; then
  echo "SKIP: no qemu-aarch64 (Debian's qemu-user)"
  exit 77
fi

SCRATCH=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$SCRATCH"' EXIT
NATIVE=org/tarnwick/device/native

# e_machine, the two bytes at offset 18 of an ELF header, little-endian.
elf_machine() {  # elf_machine FILE
  od -An -tu2 -j18 -N2 "$1" | tr -d ' '
}

unpack_jar() {
  mkdir "$SCRATCH/jar"
  (cd "$SCRATCH/jar" && "$JAR_TOOL" xf "$DEVICE_JAR" "$NATIVE")
  local platform file machine
  for platform in linux-x86_64:62 linux-aarch64:183; do
    for file in libtarnwickdevice.so tarnwick/tarnwick-worker; do
      [ -f "$SCRATCH/jar/$NATIVE/${platform%:*}/$file" ] ||
        fail "the jar has no ${platform%:*}/$file"
      machine=$(elf_machine "$SCRATCH/jar/$NATIVE/${platform%:*}/$file")
      [ "$machine" = "${platform#*:}" ] ||
        fail "the jar's ${platform%:*}/$file is for ELF machine $machine"
    done
    cmp -s "$SCRATCH/jar/$NATIVE/linux-x86_64/files" "$SCRATCH/jar/$NATIVE/${platform%:*}/files" ||
      fail "the jar's ${platform%:*}/files does not list what linux-x86_64's does"
  done
  chmod +x "$SCRATCH/jar/$NATIVE/linux-aarch64/tarnwick/tarnwick-worker"
}

start_virtual_device() {
  "$DEVICESIM" "$SCRATCH/usbmuxd" "$DEVICES_DIR/sample-iphone.plist" \
    >"$SCRATCH/devicesim.log" 2>&1 &
  for _ in $(seq 100); do [ -S "$SCRATCH/usbmuxd" ] && break; sleep 0.05; done
  [ -S "$SCRATCH/usbmuxd" ] || fail "the virtual device did not start"
  export USBMUXD_SOCKET_ADDRESS=UNIX:$SCRATCH/usbmuxd
}

# The stand-in leaves a mark, so that a call that never reached a worker fails.
write_stand_in() {
  cat >"$SCRATCH/worker" <<STANDIN
#!/bin/sh
touch "$SCRATCH/worker-started"
exec "$QEMU" "$SCRATCH/jar/$NATIVE/linux-aarch64/tarnwick/tarnwick-worker" "\$@"
STANDIN
  chmod +x "$SCRATCH/worker"
}

run_driver() {
  TW_LIBRARY=$SCRATCH/jar/$NATIVE/linux-aarch64/libtarnwickdevice.so \
    TARNWICK_WORKER=$SCRATCH/worker "$QEMU" "$DRIVER" ||
    fail "the linux-aarch64 natives failed under qemu"
  [ -e "$SCRATCH/worker-started" ] || fail "no call started the linux-aarch64 worker"
}

unpack_jar
start_virtual_device
write_stand_in
run_driver
