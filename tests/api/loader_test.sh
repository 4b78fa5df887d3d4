#!/usr/bin/env bash
# Where org.tarnwick.device loads its library from: each of its three places, in its order; the
# system property as the one place when it is set; one UnsatisfiedLinkError naming every place
# tried, at every call, when none works; a library of another build refused; for the copy inside
# the jar, that it is loaded and its worker started only from a folder that no other user can
# change; and the jar as a module in an image made by jlink. Each check runs a program of a named
# package, compiled against the device jar alone in a scratch folder, on the virtual device.
#   loader_test.sh CHECK   (settings in the environment: see tests/api/CMakeLists.txt)
# A check that needs root (to give files to the user nobody) exits 77, skipped, for other users.
set -euo pipefail

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

SCRATCH=$(mktemp -d)
PRIVATE_SCRATCH=
# Every process the check started goes with it, children first: a program paused between two
# calls would wait for its line for ever.
stop_processes() {  # stop_processes PID...
  local pid
  for pid in "$@"; do
    # shellcheck disable=SC2046 # one pid a word
    stop_processes $(pgrep -P "$pid")
    kill "$pid" 2>/dev/null || true
  done
}
# shellcheck disable=SC2046
trap 'stop_processes $(jobs -p); wait 2>/dev/null || true
      rm -rf "$SCRATCH" ${PRIVATE_SCRATCH:+"$PRIVATE_SCRATCH"}' EXIT
UDID=0123456789abcdef0123456789abcdef01234567
NATIVE=org/tarnwick/device/native/linux-x86_64
MARKER=$SCRATCH/another-users-program-ran

# Every folder from the root to the real path belongs to root or this user, and no one else may
# write it: what the loader asks of a cache folder.
is_private_path() {  # is_private_path PATH
  local path owner mode
  path=$(realpath -e "$1") || return 1
  while :; do
    read -r owner mode < <(stat -c '%u %a' "$path")
    [ "$owner" = 0 ] || [ "$owner" = "$(id -u)" ] || return 1
    (((8#$mode & 8#022) == 0)) || return 1
    [ "$path" = / ] && return 0
    path=$(dirname "$path")
  done
}

# A scratch folder on a private path, for the checks that expect the user's cache to be used: the
# build tree's folder, else the home folder (a checkout under /tmp, which others may write, is not
# private). Without one those checks cannot run.
private_scratch() {
  local base
  for base in "$BUILD_FOLDER" "$HOME"; do
    if [ -n "$base" ] && [ -w "$base" ] && is_private_path "$base"; then
      PRIVATE_SCRATCH=$(mktemp -d -p "$base" tw-loader-XXXXXX)
      return
    fi
  done
  echo "SKIP: neither $BUILD_FOLDER nor $HOME is on a path that only root and $(id -un) can write"
  exit 77
}

needs_root() {  # needs_root WHAT
  [ "$(id -u)" = 0 ] && return
  echo "SKIP: $1 needs root"
  exit 77
}

as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }

# app/run: the VM's options, "--", the program's arguments.
write_launcher() {  # write_launcher JAVA_COMMAND WHAT_TO_RUN (both as words of a shell command)
  cat >"$SCRATCH/app/run" <<LAUNCHER
#!/usr/bin/env bash
options=()
while [ "\$1" != -- ]; do options+=("\$1"); shift; done
shift
exec $1 "\${options[@]}" $2 "\$@"
LAUNCHER
  chmod +x "$SCRATCH/app/run"
}

# The jar alone in the scratch folder, and the program compiled against it alone. The program
# prints each device's battery health, its pid,
# and the path of the library file its process mapped (the health again, after a line on its
# standard input, with "pause"). With "errors" it makes three calls and prints the LinkageError of
# each, "call N: <error>", exiting 3 when one failed.
prepare() {  # prepare JAR
  mkdir -p "$SCRATCH/app/src/com/example" "$SCRATCH/app/classes" "$SCRATCH/tmp"
  write_launcher '"$JAVA"' '-cp classes:tarnwick-device.jar com.example.Battery'
  touch "$SCRATCH/nonexistent"
  cp "$1" "$SCRATCH/app/tarnwick-device.jar"
  cat >"$SCRATCH/app/src/com/example/Battery.java" <<'JAVA'
package com.example;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.tarnwick.device.BatteryReport;
import org.tarnwick.device.DeviceException;
import org.tarnwick.device.Devices;

public class Battery {
  public static void main(String[] args)
      throws DeviceException, InterruptedException, IOException {
    if (args.length > 0 && args[0].equals("errors")) {
      System.exit(printErrors());
    }
    printHealth();
    System.out.println("pid: " + ProcessHandle.current().pid());
    System.out.println("library: " + mappedLibrary());
    if (args.length > 0 && args[0].equals("pause")) {
      System.out.println("paused");
      System.out.flush();
      new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
      printHealth();
    }
  }

  private static int printErrors() throws DeviceException, InterruptedException {
    int failed = 0;
    for (int call = 1; call <= 3; call++) {
      try {
        if (call < 3) {
          Devices.udids();
        } else {
          Devices.workerConfinement();
        }
      } catch (LinkageError e) {
        System.out.println("call " + call + ": " + e);
        failed++;
      }
    }
    return failed == 0 ? 0 : 3;
  }

  private static void printHealth() throws DeviceException, InterruptedException {
    for (String udid : Devices.udids()) {
      BatteryReport battery = Devices.device(udid).battery();
      System.out.printf("%s: health %.1f %%%n", udid, battery.healthPercent().orElse(-1));
    }
  }

  private static String mappedLibrary() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
      if (line.contains("/libtarnwickdevice.so")) {
        return line.substring(line.indexOf('/')).replace(" (deleted)", "");
      }
    }
    return "none";
  }
}
JAVA
  "$JAVAC" -Xlint:all -Werror -cp "$SCRATCH/app/tarnwick-device.jar" -d "$SCRATCH/app/classes" \
    "$SCRATCH/app/src/com/example/Battery.java" || fail "the program does not compile against the jar"
  mkdir -p "$SCRATCH/jar" && (cd "$SCRATCH/jar" && "$JAR_TOOL" xf "$1")
}

start_virtual_device() {
  "$DEVICESIM" "$SCRATCH/usbmuxd" "$DEVICES_DIR/sample-iphone.plist" >"$SCRATCH/devicesim.log" 2>&1 &
  for _ in $(seq 100); do [ -S "$SCRATCH/usbmuxd" ] && break; sleep 0.05; done
  [ -S "$SCRATCH/usbmuxd" ] || fail "the virtual device did not start"
  export USBMUXD_SOCKET_ADDRESS=UNIX:$SCRATCH/usbmuxd
}

# The program from the scratch folder, with no installed library on the library path, its cache
# in $CACHE (XDG_CACHE_HOME, unset when empty), its home in $USER_HOME and its temporary folder in
# $TEMPORARY: never the real user's.
CACHE=$SCRATCH/cache
USER_HOME=$SCRATCH/home
TEMPORARY=$SCRATCH/tmp
# A home that does not exist and that no one, root included, can make: below a regular file.
NO_HOME=$SCRATCH/nonexistent/home
# The program is started by app/run with the VM's options (a jlinked image has a run of its own).
run_program() {  # run_program JAVA_OPTION_OR_ARGUMENT...
  local -a options=() arguments=()
  for word in "$@"; do
    if [[ $word == -* ]]; then options+=("$word"); else arguments+=("$word"); fi
  done
  (cd "$SCRATCH/app" && env -u XDG_CACHE_HOME ${CACHE:+XDG_CACHE_HOME="$CACHE"} JAVA="$JAVA" \
    ./run -Xcheck:jni -Duser.home="$USER_HOME" -Djava.io.tmpdir="$TEMPORARY" \
    -Djava.library.path=/nonexistent "${options[@]}" -- "${arguments[@]}" 2>&1)
}

expect_health() {  # expect_health OUTPUT
  grep -qxF "$UDID: health 88.0 %" <<<"$1" || fail "no battery health line in:$(printf '\n')$1"
  if grep -qi 'warning' <<<"$1"; then fail "the VM warned: $1"; fi
}

library_of() { sed -n 's/^library: //p' <<<"$1"; }

# A run in which every one of the program's three calls failed with one UnsatisfiedLinkError that
# names each PLACE (a place with why it failed), never a NoClassDefFoundError.
expect_link_error() {  # expect_link_error CASE OUTPUT PLACE...
  local name=$1 output=$2 call line place
  shift 2
  for call in 1 2 3; do
    line=$(grep "^call $call: " <<<"$output") || fail "$name: call $call did not fail: $output"
    [[ $line == "call $call: java.lang.UnsatisfiedLinkError: libtarnwickdevice.so could not be loaded; tried "* ]] ||
      fail "$name: call $call: $line"
    for place in "$@"; do
      grep -qF -- "$place" <<<"$line" || fail "$name: call $call does not name $place: $line"
    done
  done
  [ "$(grep -c '^call ' <<<"$output")" = 3 ] || fail "$name: more than the three calls' errors: $output"
}

# The folder name the loader derives from the jar's native files: the SHA-256 of sha256sum's
# lines for the listing and each file it lists.
digest() {
  local -a names
  mapfile -t names < <(native_names)
  (cd "$SCRATCH/jar/$NATIVE" && sha256sum files "${names[@]}" | sha256sum | cut -d' ' -f1)
}

native_names() { cut -d' ' -f1 "$SCRATCH/jar/$NATIVE/files"; }

jar_sha256() { sha256sum <"$SCRATCH/jar/$NATIVE/$1" | cut -d' ' -f1; }

# A program that leaves the marker where a check looks for it: what another user plants.
plant_program() {  # plant_program PATH
  printf '#!/bin/sh\ntouch %s\nexit 1\n' "$MARKER" >"$1"
  chmod 0755 "$1"
}

expect_no_planted_program_ran() {  # expect_no_planted_program_ran CASE
  [ ! -e "$MARKER" ] || fail "$1: a program another user planted ran"
}

# The files of a copy are regular files of this user that no one else may write, with the jar's
# bytes, and no partial copy is left beside them.
expect_whole_copy() {  # expect_whole_copy CASE FOLDER
  local name
  while read -r name; do
    if [ ! -f "$2/$name" ] || [ -L "$2/$name" ]; then fail "$1: $2/$name is no regular file"; fi
    [ "$(stat -c %u "$2/$name")" = "$(id -u)" ] || fail "$1: $2/$name is not this user's"
    (((8#$(stat -c %a "$2/$name") & 8#022) == 0)) || fail "$1: others may write $2/$name"
    [ "$(sha256sum <"$2/$name" | cut -d' ' -f1)" = "$(jar_sha256 "$name")" ] ||
      fail "$1: $2/$name does not hold the jar's bytes"
  done < <(native_names)
  [ -x "$2/tarnwick/tarnwick-worker" ] || fail "$1: the worker is not executable"
  [ -z "$(find "$2" -name '*.part')" ] || fail "$1: a partial copy was left: $(find "$2" -name '*.part')"
}

private_folders() { find "$TEMPORARY" -maxdepth 1 -name 'tarnwick-device-*' | sort; }

# A run that must load from a private folder of its VM, named for its pid, gone when it exits.
expect_private_folder_used() {  # expect_private_folder_used CASE OUTPUT
  local library pid
  library=$(library_of "$2")
  pid=$(sed -n 's/^pid: //p' <<<"$2")
  local rest=${library#"$TEMPORARY/tarnwick-device-$pid-"}
  [[ -n $pid && $rest != "$library" && $rest =~ ^[0-9]+/libtarnwickdevice\.so$ ]] ||
    fail "$1: the library came from $library, not from a private folder of VM $pid"
  [ ! -e "$(dirname "$library")" ] || fail "$1: the private folder outlived its VM"
}

# What a folder holds, with owners and modes, to show that a refused cache was left as it was.
tree_state() { find "$1" -printf '%p %y %s %T@ %U %m %l\n' | sort | sha256sum; }

# Each case makes a cache that must be refused (under $CASE_DIR, with $CACHE set): the program still
# works, from a private folder, and the refused cache is left as it was.
expect_refused() {  # expect_refused CASE SETUP
  local before output
  CASE_DIR=$PRIVATE_SCRATCH/$2 CACHE=$PRIVATE_SCRATCH/$2/cache
  mkdir -p "$CACHE"
  "$2"
  before=$(tree_state "$CASE_DIR")
  output=$(run_program) || fail "$1: the program failed: $output"
  expect_health "$output"
  expect_private_folder_used "$1" "$output"
  expect_no_planted_program_ran "$1"
  [ "$(tree_state "$CASE_DIR")" = "$before" ] || fail "$1: the refused cache was changed"
}

# A digest folder holding the real library and a planted worker: loaded as it is, the planted
# worker would run at the first call.
plant_copy() {  # plant_copy FOLDER
  mkdir -p "$1/tarnwick"
  cp "$SCRATCH/jar/$NATIVE/libtarnwickdevice.so" "$1/"
  plant_program "$1/tarnwick/tarnwick-worker"
}

group_writable_cache() { chmod 0770 "$CACHE"; }
folder_above_writable_by_others() {
  CACHE=$CASE_DIR/up/cache
  mkdir -p "$CACHE"
  chmod 0757 "$CASE_DIR/up"
}
folder_above_like_tmp() {
  CACHE=$CASE_DIR/up/cache
  mkdir -p "$CACHE"
  chmod 1777 "$CASE_DIR/up"
}
group_writable_tarnwick_device_folder() {
  mkdir "$CACHE/tarnwick-device"
  chmod 0770 "$CACHE/tarnwick-device"
}
digest_folder_a_link() {
  plant_copy "$CASE_DIR/elsewhere"
  mkdir "$CACHE/tarnwick-device"
  ln -s "$CASE_DIR/elsewhere" "$CACHE/tarnwick-device/$(digest)"
}
cache_a_link_to_a_group_writable_folder() {
  mkdir -m 0770 "$CASE_DIR/shared"
  chmod 0770 "$CASE_DIR/shared"
  rmdir "$CACHE"
  ln -s "$CASE_DIR/shared" "$CACHE"
}
cache_of_nobody() { chown nobody "$CACHE"; }
digest_folder_of_nobody() {
  plant_copy "$CACHE/tarnwick-device/$(digest)"
  chown -R nobody "$CACHE/tarnwick-device/$(digest)"
}
worker_folder_of_nobody() {
  plant_copy "$CACHE/tarnwick-device/$(digest)"
  chown -R nobody "$CACHE/tarnwick-device/$(digest)/tarnwick"
}

# Each case changes a file of a copy made by a first run: the next run writes that file anew and
# loads from the cache, never running what was planted.
expect_rewritten() {  # expect_rewritten CASE CHANGE
  local folder output
  CASE_DIR=$PRIVATE_SCRATCH/$2 CACHE=$PRIVATE_SCRATCH/$2/cache
  mkdir -p "$CASE_DIR"
  folder=$CACHE/tarnwick-device/$(digest)
  output=$(run_program) || fail "$1: the first run failed: $output"
  [ -d "$folder" ] || fail "$1: the first run made no copy in $folder"
  "$2" "$folder"
  output=$(run_program) || fail "$1: the program failed: $output"
  expect_health "$output"
  [ "$(library_of "$output")" = "$folder/libtarnwickdevice.so" ] ||
    fail "$1: the library came from $(library_of "$output"), not from $folder"
  expect_whole_copy "$1" "$folder"
  expect_no_planted_program_ran "$1"
}

library_with_other_bytes() { printf 'not the library' >"$1/libtarnwickdevice.so"; }
worker_with_other_bytes() { plant_program "$1/tarnwick/tarnwick-worker"; chmod 0700 "$1/tarnwick/tarnwick-worker"; }
library_a_link_to_a_whole_copy() {
  mv "$1/libtarnwickdevice.so" "$CASE_DIR/outside.so"
  ln -s "$CASE_DIR/outside.so" "$1/libtarnwickdevice.so"
}
worker_a_link_to_a_planted_program() {
  plant_program "$CASE_DIR/planted"
  ln -sf "$CASE_DIR/planted" "$1/tarnwick/tarnwick-worker"
}
worker_group_writable() { chmod 0770 "$1/tarnwick/tarnwick-worker"; }
worker_not_executable() { chmod 0600 "$1/tarnwick/tarnwick-worker"; }
library_of_nobody() { chown nobody "$1/libtarnwickdevice.so"; }
worker_of_nobody() { chown nobody "$1/tarnwick/tarnwick-worker"; }

# Leftover folders of private runs: removed only when named for a dead VM, this user's, mode 0700,
# and a folder (a link is not followed); what they link to stays.
dead_pid() {
  sleep 0 &
  wait $!
  echo $!
}

expect_stale_folders_sorted() {  # expect_stale_folders_sorted OWNER (this user, or nobody)
  local dead output
  dead=$(dead_pid)
  mkdir -p "$SCRATCH/outside" && echo kept >"$SCRATCH/outside/file"
  mkdir -m 0700 "$TEMPORARY/tarnwick-device-$dead-1" "$TEMPORARY/tarnwick-device-$$-2" \
    "$TEMPORARY/tarnwick-device-$dead-3"
  mkdir -m 0700 "$TEMPORARY/tarnwick-device-$dead-1/tarnwick"
  ln -s "$SCRATCH/outside" "$TEMPORARY/tarnwick-device-$dead-1/tarnwick/link"
  ln -s "$SCRATCH/outside" "$TEMPORARY/tarnwick-device-$dead-4"
  chmod 0755 "$TEMPORARY/tarnwick-device-$dead-3"
  chown -R "$1" "$TEMPORARY/tarnwick-device-$dead-1"
  output=$(run_program) || fail "stale folders: the program failed: $output"
  expect_private_folder_used "stale folders" "$output"
  local expected=("$TEMPORARY/tarnwick-device-$$-2" "$TEMPORARY/tarnwick-device-$dead-3"
    "$TEMPORARY/tarnwick-device-$dead-4")
  [ "$1" = "$(id -u)" ] || expected=("$TEMPORARY/tarnwick-device-$dead-1" "${expected[@]}")
  [ "$(private_folders)" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
    fail "stale folders: left $(private_folders), expected ${expected[*]}"
  [ "$(cat "$SCRATCH/outside/file")" = kept ] || fail "stale folders: a link was followed"
}

case "$1" in
  property)
    prepare "$DEVICE_JAR"
    start_virtual_device
    output=$(run_program "-Dorg.tarnwick.device.library=$LIBRARY") || fail "the program failed: $output"
    expect_health "$output"
    [ "$(library_of "$output")" = "$(realpath "$LIBRARY")" ] ||
      fail "the library came from $(library_of "$output"), not from the system property"
    # A property that names no library is the error, with the library path and the jar's copy,
    # either of which would work, left untried.
    printf 'not a library' >"$SCRATCH/not-a-library.so"
    for named in "$SCRATCH/missing.so" "$SCRATCH/not-a-library.so" "$SCRATCH"; do
      output=$(run_program "-Dorg.tarnwick.device.library=$named" \
        "-Djava.library.path=$(dirname "$LIBRARY")" errors) && fail "$named: the program ran: $output"
      expect_link_error "the property naming $named" "$output" \
        "system property org.tarnwick.device.library ($named): " \
        'no other place is tried while the property is set'
      if grep -qF -e 'System.loadLibrary' -e 'the copy inside the jar' <<<"$output"; then
        fail "the property naming $named: another place was tried: $output"
      fi
    done
    ;;
  system)
    prepare "$DEVICE_JAR"
    start_virtual_device
    output=$(run_program "-Djava.library.path=$(dirname "$LIBRARY")") || fail "the program failed: $output"
    expect_health "$output"
    [ "$(library_of "$output")" = "$(realpath "$LIBRARY")" ] ||
      fail "the library came from $(library_of "$output"), not from the library path"
    ;;
  jar)
    private_scratch
    prepare "$DEVICE_JAR"
    start_virtual_device
    CACHE=$PRIVATE_SCRATCH/cache
    output=$(run_program) || fail "the program failed: $output"
    expect_health "$output"
    folder=$CACHE/tarnwick-device/$(digest)
    [ "$(library_of "$output")" = "$folder/libtarnwickdevice.so" ] ||
      fail "the library came from $(library_of "$output"), not from $folder"
    expect_whole_copy "first run" "$folder"
    for made in "$CACHE/tarnwick-device" "$folder" "$folder/tarnwick"; do
      [ "$(stat -c %a "$made")" = 700 ] || fail "$made has mode $(stat -c %a "$made"), not 700"
    done
    [ -z "$(private_folders)" ] || fail "a private folder was made beside the cache: $(private_folders)"
    # A second start keeps the copy it finds.
    before=$(stat -c %Y.%i "$folder/libtarnwickdevice.so" "$folder/tarnwick/tarnwick-worker")
    sleep 1
    output=$(run_program) || fail "the second run failed: $output"
    expect_health "$output"
    [ "$(stat -c %Y.%i "$folder/libtarnwickdevice.so" "$folder/tarnwick/tarnwick-worker")" = "$before" ] ||
      fail "the copy was written again"
    # Without XDG_CACHE_HOME, ~/.cache, which may be a link to a private folder: the folder it
    # resolves to is the one checked and used.
    mkdir -m 0700 "$PRIVATE_SCRATCH/home" "$PRIVATE_SCRATCH/elsewhere"
    ln -s "$PRIVATE_SCRATCH/elsewhere" "$PRIVATE_SCRATCH/home/.cache"
    output=$(CACHE='' USER_HOME=$PRIVATE_SCRATCH/home run_program) || fail "the run with ~/.cache failed: $output"
    expect_health "$output"
    [ "$(library_of "$output")" = "$PRIVATE_SCRATCH/elsewhere/tarnwick-device/$(digest)/libtarnwickdevice.so" ] ||
      fail "with ~/.cache a link, the library came from $(library_of "$output")"
    ;;
  refused)
    private_scratch
    prepare "$DEVICE_JAR"
    start_virtual_device
    expect_refused "a group-writable cache folder" group_writable_cache
    expect_refused "a folder above the cache that others may write" folder_above_writable_by_others
    expect_refused "a folder above the cache that anyone may write, with the sticky bit" \
      folder_above_like_tmp
    expect_refused "a group-writable tarnwick-device folder" group_writable_tarnwick_device_folder
    expect_refused "the digest folder a link to a planted copy" digest_folder_a_link
    expect_refused "the cache a link to a group-writable folder" cache_a_link_to_a_group_writable_folder
    ;;
  rewritten)
    private_scratch
    prepare "$DEVICE_JAR"
    start_virtual_device
    expect_rewritten "the library with other bytes" library_with_other_bytes
    expect_rewritten "the worker with other bytes" worker_with_other_bytes
    expect_rewritten "the library a link to a whole copy" library_a_link_to_a_whole_copy
    [ "$(sha256sum <"$PRIVATE_SCRATCH/library_a_link_to_a_whole_copy/outside.so" | cut -d' ' -f1)" = \
      "$(jar_sha256 libtarnwickdevice.so)" ] || fail "the link's target was written through"
    expect_rewritten "the worker a link to a planted program" worker_a_link_to_a_planted_program
    expect_rewritten "a group-writable worker" worker_group_writable
    expect_rewritten "a worker that is not executable" worker_not_executable
    ;;
  owner)
    needs_root "giving files to the user nobody"
    private_scratch
    prepare "$DEVICE_JAR"
    start_virtual_device
    expect_refused "a cache folder of nobody" cache_of_nobody
    expect_refused "a digest folder of nobody" digest_folder_of_nobody
    expect_refused "a worker folder of nobody" worker_folder_of_nobody
    expect_rewritten "the library, whole, but nobody's" library_of_nobody
    expect_rewritten "the worker, whole, but nobody's" worker_of_nobody
    CACHE='' USER_HOME=$NO_HOME expect_stale_folders_sorted nobody
    ;;
  private)
    prepare "$DEVICE_JAR"
    start_virtual_device
    # No usable home (a service account's /nonexistent), no XDG_CACHE_HOME. The folder name the
    # loader once used, made first by another user for anyone to write, is left alone.
    mkdir -p "$TEMPORARY/tarnwick-device-$(id -un)/tarnwick"
    plant_program "$TEMPORARY/tarnwick-device-$(id -un)/tarnwick/tarnwick-worker"
    chmod 0777 "$TEMPORARY/tarnwick-device-$(id -un)"
    output=$(CACHE='' USER_HOME=$NO_HOME run_program) || fail "the program failed: $output"
    expect_health "$output"
    expect_private_folder_used "no home" "$output"
    expect_no_planted_program_ran "no home"
    rm -rf "${TEMPORARY:?}"/*
    CACHE='' USER_HOME=$NO_HOME expect_stale_folders_sorted "$(id -u)"
    # A temporary folder that others may write without the sticky bit (they could swap a private
    # folder for theirs) is refused, and the error says so.
    chmod 0777 "$TEMPORARY"
    output=$(CACHE='' USER_HOME=$NO_HOME run_program) && fail "the program ran: $output"
    grep -qF "no private folder either: $TEMPORARY is writable by its group or others" <<<"$output" ||
      fail "the error does not name the temporary folder: $output"
    ;;
  swap)
    # The user nobody, between two calls of a VM, replacing its worker or a folder on the way to
    # it, as one did in a folder of the temporary folder with a name anyone could guess and make
    # first: in a private folder (in a temporary folder like /tmp, that anyone may write but only
    # owners rename in) and in the user's cache, every attempt fails, and the second call runs the
    # jar's worker.
    needs_root "acting as the user nobody"
    private_scratch
    prepare "$DEVICE_JAR"
    start_virtual_device
    plant_program "$SCRATCH/planted"
    chmod 0755 "$SCRATCH" "$PRIVATE_SCRATCH"
    chmod 1777 "$TEMPORARY"
    as_nobody mkdir -m 0777 "$TEMPORARY/tarnwick-device-$(id -un)"
    for cache in '' "$PRIVATE_SCRATCH/cache"; do
      mkfifo "$SCRATCH/go" && exec 7<>"$SCRATCH/go"
      CACHE=$cache USER_HOME=$NO_HOME run_program pause <"$SCRATCH/go" >"$SCRATCH/out" &
      program=$!
      for _ in $(seq 600); do grep -q paused "$SCRATCH/out" && break; sleep 0.1; done
      grep -q paused "$SCRATCH/out" || fail "the first call did not end: $(cat "$SCRATCH/out")"
      worker=$(dirname "$(library_of "$(cat "$SCRATCH/out")")")/tarnwick/tarnwick-worker
      [ -x "$worker" ] || fail "no worker at $worker"
      [ "$(stat -c '%a %u' "$(dirname "$worker")/..")" = "700 0" ] ||
        fail "the library's folder is not root's alone: $(stat -c '%a %u' "$(dirname "$worker")/..")"
      for attack in 'cp "$2" "$1"' 'ln -sf "$2" "$1"' 'mv "$1" "$1.moved"' 'rm -f "$1"'; do
        if as_nobody sh -c "$attack" - "$worker" "$SCRATCH/planted" 2>/dev/null; then
          fail "nobody could $attack on $worker"
        fi
      done
      # Each folder on the way, moved aside and copied back with the planted worker in it.
      folder=$(dirname "$worker")
      while [ "$folder" != "$TEMPORARY" ] && [ "$folder" != "$PRIVATE_SCRATCH" ]; do
        if as_nobody sh -c 'mv "$1" "$1.moved" && cp -r "$1.moved" "$1" && cp "$3" "$2"' - \
          "$folder" "$worker" "$SCRATCH/planted" 2>/dev/null; then
          fail "nobody could swap $folder"
        fi
        folder=$(dirname "$folder")
      done
      echo >&7
      wait "$program" || fail "the program failed: $(cat "$SCRATCH/out")"
      [ "$(grep -cxF "$UDID: health 88.0 %" "$SCRATCH/out")" = 2 ] ||
        fail "the two calls did not both work: $(cat "$SCRATCH/out")"
      expect_no_planted_program_ran "a swap between two calls"
      exec 7>&-
      rm -f "$SCRATCH/go"
    done
    ;;
  concurrent)
    # VMs unpacking at once into one empty cache, and each into its own private folder: every one
    # loads a whole copy, none is left half written.
    private_scratch
    prepare "$DEVICE_JAR"
    start_virtual_device
    for round in 1 2 3; do
      for cache in "$PRIVATE_SCRATCH/cache-$round" ''; do
        pids=()
        for vm in 1 2 3 4; do
          CACHE=$cache USER_HOME=$NO_HOME run_program >"$SCRATCH/out-$vm" &
          pids+=($!)
        done
        for vm in 1 2 3 4; do
          wait "${pids[$((vm - 1))]}" || fail "round $round, VM $vm failed: $(cat "$SCRATCH/out-$vm")"
          output=$(cat "$SCRATCH/out-$vm")
          expect_health "$output"
          if [ -n "$cache" ]; then
            folder=$cache/tarnwick-device/$(digest)
            [ "$(library_of "$output")" = "$folder/libtarnwickdevice.so" ] ||
              fail "round $round, VM $vm loaded $(library_of "$output")"
          else
            expect_private_folder_used "round $round, VM $vm" "$output"
          fi
        done
        [ -z "$cache" ] || expect_whole_copy "round $round" "$cache/tarnwick-device/$(digest)"
        [ -z "$(private_folders)" ] || fail "round $round: private folders left: $(private_folders)"
      done
    done
    ;;
  none)
    # No place gives a library: every call, not the first alone, names the three and why; a
    # library that refuses a jar of another build as it loads is one such place.
    prepare "$CLASSES_JAR"  # the classes without the native files
    refusing=$OTHER_BUILDS/refusing
    for path in /nonexistent "$refusing"; do
      output=$(run_program "-Djava.library.path=$path" errors) &&
        fail "the program ran without a library: $output"
      if [ "$path" = /nonexistent ]; then
        why='no tarnwickdevice in java.library.path: /nonexistent'
      else
        why="$(realpath "$refusing")/libtarnwickdevice.so is of another build: the library is version 0.0.0-other, worker protocol ${JAR_IDENTITY##*protocol }, this jar $JAR_IDENTITY"
      fi
      expect_link_error "no library on $path" "$output" 'system property org.tarnwick.device.library: not set' \
        "System.loadLibrary(\"tarnwickdevice\") on java.library.path ($path): $why" \
        'the copy inside the jar (/org/tarnwick/device/native/linux-x86_64/): the jar holds no library'
    done
    ;;
  other-build)
    # Libraries that load but belong to another build: refused with both identities, by the
    # property and on the library path alike, and the jar's own copy is not tried after them.
    prepare "$DEVICE_JAR"
    for build in other-version other-protocol unnamed; do
      library=$OTHER_BUILDS/$build/libtarnwickdevice.so
      case $build in
        other-version) theirs="version 0.0.0-other, worker protocol ${JAR_IDENTITY##*protocol }" ;;
        other-protocol) theirs="${JAR_IDENTITY% *} $((${JAR_IDENTITY##*protocol } + 1))" ;;
        unnamed) theirs='of a build that does not name its version' ;;
      esac
      story="$(realpath "$library") is of another build: the library is $theirs, this jar $JAR_IDENTITY"
      output=$(run_program "-Dorg.tarnwick.device.library=$library" errors) &&
        fail "$build by the property: the program ran: $output"
      expect_link_error "$build by the property" "$output" \
        "system property org.tarnwick.device.library ($library): $story" \
        'a library once loaded cannot be unloaded, so no other place is tried'
      output=$(run_program "-Djava.library.path=$(dirname "$library")" errors) &&
        fail "$build on the library path: the program ran: $output"
      expect_link_error "$build on the library path" "$output" \
        "System.loadLibrary(\"tarnwickdevice\") on java.library.path ($(dirname "$library")): $story"
      if grep -qF 'the copy inside the jar' <<<"$output"; then
        fail "$build on the library path: the jar's copy was tried after it: $output"
      fi
    done
    # A library that refuses the jar as it loads is unloaded again: on the library path the jar's
    # own copy is loaded after it; named by the property it is the error.
    start_virtual_device
    refusing=$OTHER_BUILDS/refusing
    output=$(CACHE='' USER_HOME=$NO_HOME run_program "-Djava.library.path=$refusing") ||
      fail "the jar's copy was not loaded after a refusing library: $output"
    expect_health "$output"
    expect_private_folder_used "after a refusing library" "$output"
    output=$(run_program "-Dorg.tarnwick.device.library=$refusing/libtarnwickdevice.so" errors) &&
      fail "a refusing library by the property: the program ran: $output"
    expect_link_error "a refusing library by the property" "$output" \
      "system property org.tarnwick.device.library ($refusing/libtarnwickdevice.so): $(realpath "$refusing")/libtarnwickdevice.so is of another build: the library is version 0.0.0-other" \
      'no other place is tried while the property is set'
    ;;
  module)
    # The jar as a named module, linked with a program of a module of its own into an image by
    # jlink: the image holds only the modules they need, and the library comes from the module's
    # resources through the user's cache.
    private_scratch
    prepare "$DEVICE_JAR"
    start_virtual_device
    jdk=$(dirname "$(dirname "$(realpath "$JAVAC")")")
    mkdir -p "$SCRATCH/module/src/com/example" "$SCRATCH/module/classes"
    cp "$SCRATCH/app/src/com/example/Battery.java" "$SCRATCH/module/src/com/example/"
    printf 'module com.example.battery {\n  requires org.tarnwick.device;\n}\n' \
      >"$SCRATCH/module/src/module-info.java"
    "$JAVAC" -Xlint:all -Werror --module-path "$SCRATCH/app/tarnwick-device.jar" \
      -d "$SCRATCH/module/classes" "$SCRATCH/module/src/module-info.java" \
      "$SCRATCH/module/src/com/example/Battery.java" || fail "the module does not compile against the jar"
    "$jdk/bin/jlink" --module-path "$jdk/jmods:$SCRATCH/app/tarnwick-device.jar:$SCRATCH/module/classes" \
      --add-modules com.example.battery --output "$SCRATCH/image" --no-header-files --no-man-pages ||
      fail "jlink made no image"
    modules=$("$SCRATCH/image/bin/java" --list-modules | sed 's/@.*//' | sort | tr '\n' ' ')
    [ "$modules" = "com.example.battery java.base java.xml org.tarnwick.device " ] ||
      fail "the image holds the modules $modules"
    write_launcher "$(printf %q "$SCRATCH/image/bin/java")" '-m com.example.battery/com.example.Battery'
    CACHE=$PRIVATE_SCRATCH/cache
    output=$(run_program) || fail "the image's program failed: $output"
    expect_health "$output"
    folder=$CACHE/tarnwick-device/$(digest)
    [ "$(library_of "$output")" = "$folder/libtarnwickdevice.so" ] ||
      fail "the image's library came from $(library_of "$output"), not from $folder"
    expect_whole_copy "the image" "$folder"
    ;;
  *)
    fail "unknown check $1"
    ;;
esac
