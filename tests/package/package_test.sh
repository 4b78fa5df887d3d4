#!/usr/bin/env bash
# The Debian package and `cmake --install`, checked from the outside as a user would meet them.
#
#   package_test.sh build | file_list | dependencies | versions | lintian | launcher_without_java |
#                   lists_sample_device | man_page | readme_example | install_tree
#
# `build` makes the package from the build directory (no rebuild) and unpacks it with dpkg-deb -x
# into WORK_DIR/root; the other checks read that tree. Settings come from the environment (set by
# tests/package/CMakeLists.txt): BUILD_DIR SOURCE_DIR WORK_DIR PACKAGE_NAME VERSION JNI_DIR WORKER_DIR
# TRIPLET JAVA_DIR DEVICESIM_DIR DD_PLIST_JAR SYSTEM_JARS JAVA JAVAC JAR CMAKE CPACK.
set -euo pipefail

ROOT=$WORK_DIR/root
SAMPLE_UDID=0123456789abcdef0123456789abcdef01234567
RELOCATED_UDID=00000000000000000000000000000000000000aa

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

package_file() {
  local debs=("$WORK_DIR"/cpack/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $WORK_DIR/cpack"
  printf '%s\n' "${debs[0]}"
}

# Every entry below DIR as "type path [mode sha256 | -> target]", the same for equal trees. Folder
# modes are left out: both tools make folders as the umask says.
describe_tree() {
  (
    cd "$1"
    find . -mindepth 1 -printf '%y %m %P\n' | sort -k3 | while read -r type mode path; do
      case $type in
        f) printf 'f %s %s %s\n' "$path" "$mode" "$(sha256sum <"$path" | cut -d' ' -f1)" ;;
        l) printf 'l %s -> %s\n' "$path" "$(readlink "$path")" ;;
        *) printf '%s %s\n' "$type" "$path" ;;
      esac
    done
  )
}

build() {
  rm -rf "$WORK_DIR"
  mkdir -p "$WORK_DIR"
  "$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK_DIR/cpack" >"$WORK_DIR/cpack.log" 2>&1 ||
    { cat "$WORK_DIR/cpack.log" >&2; fail "cpack could not make the package"; }
  if grep -i 'warning' "$WORK_DIR/cpack.log" >&2; then fail "cpack warned (above)"; fi
  dpkg-deb -x "$(package_file)" "$ROOT"
}

file_list() {
  local expected actual
  expected=$(
    {
      printf '%s\n' usr/bin/tarnwick usr/bin/tarnwick-devicesim \
        "usr/$JNI_DIR/libtarnwickdevice.so" "usr/$WORKER_DIR/tarnwick-worker" \
        "usr/$JAVA_DIR/tarnwick-$VERSION.jar" "usr/$JAVA_DIR/tarnwick.jar" \
        "usr/$JAVA_DIR/tarnwick-device-$VERSION.jar" "usr/$JAVA_DIR/tarnwick-device.jar" \
        usr/share/man/man1/tarnwick.1.gz usr/share/man/man1/tarnwick-devicesim.1.gz \
        usr/share/bash-completion/completions/tarnwick \
        "usr/share/doc/$PACKAGE_NAME/README.md" "usr/share/doc/$PACKAGE_NAME/README.devicesim.md" \
        "usr/share/doc/$PACKAGE_NAME/copyright" "usr/share/doc/$PACKAGE_NAME/changelog.gz"
      (cd "$SOURCE_DIR/simulator" && find devices data \( -type f -o -type l \)) |
        sed "s|^|usr/$DEVICESIM_DIR/|"
    } | sort
  )
  actual=$(cd "$ROOT" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | sort)
  [ "$actual" = "$expected" ] ||
    fail "package files differ from the expected list:$(printf '\n')$(diff <(echo "$expected") <(echo "$actual"))"

  [ "$(readlink "$ROOT/usr/$JAVA_DIR/tarnwick.jar")" = "tarnwick-$VERSION.jar" ] ||
    fail "tarnwick.jar is not a link to tarnwick-$VERSION.jar"
  [ "$(readlink "$ROOT/usr/$JAVA_DIR/tarnwick-device.jar")" = "tarnwick-device-$VERSION.jar" ] ||
    fail "tarnwick-device.jar is not a link to tarnwick-device-$VERSION.jar"
  for program in bin/tarnwick bin/tarnwick-devicesim "$WORKER_DIR/tarnwick-worker"; do
    [ -x "$ROOT/usr/$program" ] || fail "usr/$program is not executable"
  done
  local library_mode
  library_mode=$(stat -c %a "$ROOT/usr/$JNI_DIR/libtarnwickdevice.so")
  [ "$library_mode" = 644 ] || fail "the library has mode $library_mode, not 644"
  diff -r "$SOURCE_DIR/simulator/devices" "$ROOT/usr/$DEVICESIM_DIR/devices" >&2 ||
    fail "installed sample devices differ from simulator/devices"
  diff -r "$SOURCE_DIR/simulator/data" "$ROOT/usr/$DEVICESIM_DIR/data" >&2 ||
    fail "installed sample data differs from simulator/data"

  # System.loadLibrary needs no flag only if Debian's JDK searches the JNI folder by default.
  "$JAVA" -XshowSettings:properties -version 2>&1 | grep -Eq "^ +(java\.library\.path = )?/usr/$JNI_DIR\$" ||
    fail "/usr/$JNI_DIR is not on the JDK's default java.library.path"
}

# The package that holds a shared library of this architecture, by its file name (NEEDED entries
# name no folder).
package_of_library() {
  dpkg -S "*/$TRIPLET/$1" 2>/dev/null | head -n 1 | cut -d: -f1
}

# The package names in a relation field, one a line, alternatives and versions left out.
depends_names() {
  tr ',|' '\n\n' <<<"$1" | awk 'NF { print $1 }'
}

dependencies() {
  local depends needed library package
  depends=$(dpkg-deb -f "$(package_file)" Depends)
  printf 'Depends: %s\n' "$depends"
  local names
  names=$(depends_names "$depends")
  needed=$(readelf -d "$ROOT/usr/$JNI_DIR/libtarnwickdevice.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for library in libimobiledevice libplist libusbmuxd; do
    grep -q "^$library" <<<"$needed" || fail "the library does not link $library: $needed"
  done
  for library in $needed; do
    package=$(package_of_library "$library")
    [ -n "$package" ] || fail "no installed package holds $library"
    grep -qxF "$package" <<<"$names" || fail "Depends does not name $package (for $library)"
  done
  # The Java libraries of the installed tarnwick, which the launcher names.
  for package in libdd-plist-java libpicocli-java libgoogle-gson-java libjline3-java; do
    grep -qxF "$package" <<<"$names" || fail "Depends does not name $package"
  done
  # A Java runtime is recommended only: the library runs in its user's VM.
  local recommends
  recommends=$(depends_names "$(dpkg-deb -f "$(package_file)" Recommends)")
  for package in default-jre-headless java17-runtime-headless usbmuxd; do
    grep -qxF "$package" <<<"$recommends" || fail "Recommends does not name $package"
    if grep -qxF "$package" <<<"$names"; then fail "Depends names $package"; fi
  done
}

versions() {
  local manifest note
  [ "$(dpkg-deb -f "$(package_file)" Version)" = "$VERSION" ] || fail "package version is not $VERSION"
  [ "$("$ROOT/usr/bin/tarnwick" --version | head -n 1)" = "tarnwick $VERSION" ] ||
    fail "tarnwick --version does not say $VERSION"
  [ "$("$ROOT/usr/bin/tarnwick-devicesim" --version)" = "tarnwick-devicesim $VERSION" ] ||
    fail "tarnwick-devicesim --version does not say $VERSION"
  local changelog=$ROOT/usr/share/doc/$PACKAGE_NAME/changelog.gz
  [ "$(zcat "$changelog" | dpkg-parsechangelog -l - -S Version)" = "$VERSION" ] ||
    fail "the changelog's latest entry is not for $VERSION: packaging/changelog needs an entry"
  manifest=$(mktemp -d)
  (cd "$manifest" && "$JAR" xf "$ROOT/usr/$JAVA_DIR/tarnwick.jar" META-INF/MANIFEST.MF)
  tr -d '\r' <"$manifest/META-INF/MANIFEST.MF" | grep -qxF "Implementation-Version: $VERSION" ||
    fail "the jar's manifest does not give Implementation-Version $VERSION"
  rm -rf "$manifest"
  for binary in "usr/$JNI_DIR/libtarnwickdevice.so" "usr/$WORKER_DIR/tarnwick-worker" \
    usr/bin/tarnwick-devicesim; do
    note=$(readelf -n "$ROOT/$binary")
    grep -qF "\"name\":\"$PACKAGE_NAME\",\"version\":\"$VERSION\"" <<<"$note" ||
      fail "$binary carries no package note for $PACKAGE_NAME $VERSION: $note"
  done
}

# The packaging notes of docs/packaging.md: from their heading to the next heading.
packaging_notes() {
  awk '/^#+ Packaging notes$/ { inside = 1; next } inside && /^#/ { exit } inside { print }' \
    "$SOURCE_DIR/docs/packaging.md"
}

# No error from lintian, and each warning's tag explained in the packaging notes.
lintian_check() {
  command -v lintian >/dev/null || fail "lintian is not installed (./run installs it)"
  local report status=0
  report=$(lintian --no-cfg "$(package_file)" 2>"$WORK_DIR/lintian.err") || status=$?
  printf '%s\n' "$report"
  if grep -q '^E: ' <<<"$report"; then fail "lintian reports errors (above)"; fi
  [ "$status" -eq 0 ] || fail "lintian failed with status $status: $(cat "$WORK_DIR/lintian.err")"
  local notes tag
  notes=$(packaging_notes)
  [ -n "$notes" ] || fail "docs/packaging.md has no packaging notes"
  for tag in $(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' <<<"$report" | sort -u); do
    grep -qF -- "\`$tag\`" <<<"$notes" ||
      fail "lintian warns $tag, which the packaging notes of docs/packaging.md do not explain"
  done
}

# Without a Java runtime (the package only recommends one) the launcher says what to install.
launcher_without_java() {
  local tools=$WORK_DIR/tools-without-java
  rm -rf "$tools"
  mkdir -p "$tools"
  local tool
  for tool in dirname readlink; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
  local output status=0
  output=$(PATH=$tools "$ROOT/usr/bin/tarnwick" list 2>"$WORK_DIR/launcher.err") || status=$?
  [ "$status" -eq 1 ] || fail "without java the launcher exits $status, not 1"
  [ -z "$output" ] || fail "without java the launcher printed on standard output: $output"
  expect_line "$(cat "$WORK_DIR/launcher.err")" \
    "tarnwick: no Java runtime (java) on the PATH; install default-jre-headless" \
    "the launcher without java"
}

# start_virtual_device TREE DEVICE_FILE...: starts TREE's unpacked virtual device on a fresh socket;
# sets USBMUXD_SOCKET_ADDRESS, SIMULATOR (its pid) and SOCKET_DIR, and stops it when the script
# exits.
start_virtual_device() {
  local tree=$1
  shift
  SOCKET_DIR=$(mktemp -d)  # short, for the socket path limit
  local socket=$SOCKET_DIR/usbmuxd log=$SOCKET_DIR/devicesim.log
  "$tree/usr/bin/tarnwick-devicesim" "$socket" "$@" >"$log" 2>&1 &
  SIMULATOR=$!
  trap 'kill "$SIMULATOR" 2>/dev/null; wait "$SIMULATOR" 2>/dev/null; rm -rf "$SOCKET_DIR"' EXIT
  for _ in $(seq 100); do
    [ -S "$socket" ] && break
    kill -0 "$SIMULATOR" 2>/dev/null || { cat "$log" >&2; fail "the virtual device did not start"; }
    sleep 0.05
  done
  [ -S "$socket" ] || fail "the virtual device made no socket"
  export USBMUXD_SOCKET_ADDRESS="UNIX:$socket"
}

expect_line() {  # expect_line TEXT LINE WHAT
  grep -qxF -- "$2" <<<"$1" || fail "$3: no line '$2' in:$(printf '\n')$1"
}

expect_text() {  # expect_text TEXT PART WHAT
  grep -qF -- "$2" <<<"$1" || fail "$3: no '$2' in:$(printf '\n')$1"
}

lists_sample_device() {
  # A copy of its own: this check adds a data file, which the tree comparison must not see.
  PRIVATE=$WORK_DIR/lists_sample_device
  rm -rf "$PRIVATE"
  cp -a "$ROOT" "$PRIVATE"
  local data=$PRIVATE/usr/$DEVICESIM_DIR/data
  # A device file away from the installation, naming a data file that only the installed data
  # folder holds: it loads only if the unpacked program finds the data relative to itself.
  local elsewhere=$PRIVATE/elsewhere
  mkdir -p "$elsewhere"
  sed 's|<string>iPhone7_1331</string>|<string>found-in-installed-data</string>|' \
    "$data/lockdown-getvalue-default-iPhone9_1-13.3.1.plist" >"$data/package-check-default.plist"
  cat >"$elsewhere/relocated.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>UDID</key>
	<string>$RELOCATED_UDID</string>
	<key>DefaultDomain</key>
	<string>package-check-default.plist</string>
</dict>
</plist>
EOF
  start_virtual_device "$PRIVATE" "$PRIVATE/usr/$DEVICESIM_DIR/devices/sample-iphone.plist" \
    "$elsewhere/relocated.plist"

  # The VM sees only the unpacked JNI folder and jar, and Debian's jars.
  local listing
  listing=$("$JAVA" -Xcheck:jni -Djava.library.path="$PRIVATE/usr/$JNI_DIR" \
    -cp "$PRIVATE/usr/$JAVA_DIR/tarnwick.jar:$SYSTEM_JARS" org.tarnwick.cli.Tarnwick list 2>&1) ||
    fail "tarnwick list failed: $listing"
  expect_text "$listing" "$SAMPLE_UDID  iPhone" "the VM's list"
  expect_text "$listing" "$RELOCATED_UDID  found-in-installed-data" "the VM's list"
  if grep -qi 'warning' <<<"$listing"; then fail "the VM warned: $listing"; fi

  local info
  info=$("$PRIVATE/usr/bin/tarnwick" info "$SAMPLE_UDID" 2>&1) || fail "tarnwick info failed: $info"
  expect_text "$info" "iPhone7_1331" "the unpacked launcher's info"
  info=$("$PRIVATE/usr/bin/tarnwick" info "$RELOCATED_UDID" 2>&1) ||
    fail "tarnwick info of the relocated device failed: $info"
  expect_text "$info" "found-in-installed-data" "the relocated device's info"
}

# tarnwick(1) as man shows it on a terminal of 80 columns: no line wider, and examples.
man_page() {
  command -v man >/dev/null || fail "man is not installed (./run installs man-db)"
  local page=$ROOT/usr/share/man/man1/tarnwick.1.gz text
  text=$(MANWIDTH=80 MAN_KEEP_FORMATTING=0 man -l "$page" 2>"$WORK_DIR/man.err" | col -b) ||
    fail "man cannot show tarnwick(1): $(cat "$WORK_DIR/man.err")"
  [ ! -s "$WORK_DIR/man.err" ] || fail "man warned on tarnwick(1): $(cat "$WORK_DIR/man.err")"
  local wide
  wide=$(awk 'length($0) > 80' <<<"$text")
  [ -z "$wide" ] || fail "tarnwick(1) has lines wider than 80 columns:$(printf '\n')$wide"
  local heading
  for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" EXAMPLES ENVIRONMENT; do
    expect_line "$text" "$heading" "tarnwick(1)"
  done
  for command in list info battery apps icon layout du rm sysdiagnose; do
    grep -qE "^   tarnwick $command( |\$)" <<<"$text" || fail "tarnwick(1) does not describe $command"
  done
  expect_text "$text" "\$ tarnwick du UDID --svg media.svg" "tarnwick(1)'s examples"
}

# The marked example of docs/api.md, and the README's quick start, compiled and run as a new user
# would, against the unpacked jar alone; the library loads from the unpacked package's JNI folder.
readme_example() {
  local example=$WORK_DIR/readme_example
  rm -rf "$example"
  mkdir -p "$example/classes"
  awk '/<!-- compiled and run .*ListDevices.java/ { marked = 1; next }
       marked && /^```java$/ { inside = 1; next }
       inside && /^```$/ { exit }
       inside { print }' "$SOURCE_DIR/docs/api.md" >"$example/ListDevices.java"
  [ -s "$example/ListDevices.java" ] || fail "docs/api.md has no marked ListDevices.java example"
  {
    printf 'package com.example;\nimport org.tarnwick.device.*;\n'
    printf 'public class QuickStart {\n  public static void main(String[] args) throws Exception {\n'
    awk '/^## Quick start$/ { start = 1 } start && /^```java$/ { inside = 1; next }
         inside && /^```$/ { exit } inside { print }' "$SOURCE_DIR/README.md"
    printf '  }\n}\n'
  } >"$example/QuickStart.java"
  grep -q 'Devices.udids' "$example/QuickStart.java" || fail "the README has no quick-start example"
  local class_path=$ROOT/usr/$JAVA_DIR/tarnwick-device.jar
  "$JAVAC" -Xlint:all -Werror -cp "$class_path" -d "$example/classes" "$example/ListDevices.java" \
    "$example/QuickStart.java" || fail "the examples of docs/api.md and the README do not compile"
  start_virtual_device "$ROOT" "$ROOT/usr/$DEVICESIM_DIR/devices/sample-iphone.plist"
  local output
  # No temporary folder for a private copy: a library that came from the jar fails the run even
  # where the cache folder is refused (a work folder on a path that others may write).
  output=$(XDG_CACHE_HOME=$example/cache "$JAVA" -Xcheck:jni -Djava.io.tmpdir="$example/no-tmp" \
    -Djava.library.path="$ROOT/usr/$JNI_DIR" -cp "$example/classes:$class_path" \
    com.example.ListDevices 2>&1) ||
    fail "the example of docs/api.md failed: $output"
  expect_line "$output" "$SAMPLE_UDID: iPhone7_1331, iPhone9,1, system version 13.3.1" \
    "the example of docs/api.md"
  expect_text "$output" "battery health 88 %" "the example of docs/api.md"
  output=$(XDG_CACHE_HOME=$example/cache "$JAVA" -Xcheck:jni -Djava.io.tmpdir="$example/no-tmp" \
    -Djava.library.path="$ROOT/usr/$JNI_DIR" -cp "$example/classes:$class_path" \
    com.example.QuickStart 2>&1) || fail "the README's quick start failed: $output"
  expect_line "$output" "$SAMPLE_UDID: iPhone7_1331, health 88 %" "the README's quick start"
  [ ! -e "$example/cache" ] || fail "the library came from the jar, not from the package's folder"
  if grep -qi 'warning' <<<"$output"; then fail "the VM warned: $output"; fi
}

install_tree() {
  local prefix=$WORK_DIR/prefix
  rm -rf "$prefix"
  "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" --strip >/dev/null
  local packaged installed
  packaged=$(describe_tree "$ROOT/usr")
  installed=$(describe_tree "$prefix")
  [ "$packaged" = "$installed" ] ||
    fail "cmake --install differs from the package:$(printf '\n')$(diff <(echo "$packaged") <(echo "$installed"))"
  # The installed launcher runs from the new prefix too, also through a link from elsewhere.
  [ "$("$prefix/bin/tarnwick" --version | head -n 1)" = "tarnwick $VERSION" ] ||
    fail "the installed tarnwick does not run"
  mkdir -p "$WORK_DIR/links"
  ln -sf "$prefix/bin/tarnwick" "$WORK_DIR/links/tarnwick"
  [ "$("$WORK_DIR/links/tarnwick" --version | head -n 1)" = "tarnwick $VERSION" ] ||
    fail "the installed tarnwick does not run through a link"
}

case $1 in
  lintian) lintian_check ;;
  *) "$1" ;;
esac
