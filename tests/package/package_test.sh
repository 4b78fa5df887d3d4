#!/usr/bin/env bash
# The Debian packages and `cmake --install`, checked from the outside as a user would meet them.
#
#   package_test.sh build | file_list | dependencies | versions | lintian | source_package |
#                   reproducible | launcher_without_java | lists_sample_device | man_page |
#                   readme_example | install_tree
#
# `build` makes two clean copies of the checkout and builds the packages in both at once without
# their tests: one the source and binary packages (WORK_DIR/a), the other the binary packages
# from another folder, with other file times, time zone and umask (WORK_DIR/b/...). It unpacks
# the first's packages with dpkg -x, each into WORK_DIR/packages/<name> and all into
# WORK_DIR/root; the other checks read those. Settings come from the environment (set by
# tests/package/CMakeLists.txt): BUILD_DIR SOURCE_DIR WORK_DIR VERSION JNI_DIR WORKER_DIR TRIPLET
# JAVA_DIR DEVICESIM_DIR SYSTEM_JARS JAVA JAVAC JAR CMAKE.
set -euo pipefail

PACKAGES=(libtarnwickdevice-jni libtarnwickdevice-java tarnwick tarnwick-devicesim)
SOURCE_NAME=libtarnwickdevice
FIRST=$WORK_DIR/a
SECOND=$WORK_DIR/b/elsewhere/deeper
ROOT=$WORK_DIR/root
SAMPLE_UDID=0123456789abcdef0123456789abcdef01234567
RELOCATED_UDID=00000000000000000000000000000000000000aa

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

package_file() {  # package_file PACKAGE [FOLDER]: the one .deb of PACKAGE
  local debs=("${2:-$FIRST}/${1}_${VERSION}_"*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb of $1 in ${2:-$FIRST}"
  printf '%s\n' "${debs[0]}"
}

field() {  # field PACKAGE NAME
  dpkg-deb -f "$(package_file "$1")" "$2"
}

# The checkout's files as git knows them, with what is not committed yet and without what it
# ignores (build folders): what a clean checkout of this tree would hold.
checkout_files() {
  git -C "$SOURCE_DIR" ls-files -z --cached --others --exclude-standard |
    (cd "$SOURCE_DIR" && while IFS= read -r -d '' file; do
      if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done)
}

clean_copy() {  # clean_copy FOLDER
  mkdir -p "$1"
  checkout_files | (cd "$SOURCE_DIR" && tar --null -T - -cf -) | tar -xf - -C "$1"
}

# package_build FOLDER UMASK ZONE [dpkg-buildpackage options]: one job each, as the two run at
# once. SOURCE_DATE_EPOCH is left to dpkg-buildpackage, which takes it from the changelog.
package_build() {
  local folder=$1 mask=$2 zone=$3
  shift 3
  (cd "$folder/$SOURCE_NAME-$VERSION" && umask "$mask" &&
    env -u SOURCE_DATE_EPOCH -u MAKEFLAGS TZ="$zone" DEB_BUILD_OPTIONS="nocheck parallel=1" \
      dpkg-buildpackage -us -uc -Pnocheck "$@") >"$folder.log" 2>&1
}

build() {
  command -v dpkg-buildpackage >/dev/null || fail "dpkg-buildpackage is not installed (./run installs it)"
  rm -rf "$WORK_DIR"
  clean_copy "$FIRST/$SOURCE_NAME-$VERSION"
  clean_copy "$SECOND/$SOURCE_NAME-$VERSION"
  # Other file times than the first copy's, later than the changelog's date (dpkg-deb clamps
  # later times to it) and earlier than now (ninja refuses files from the future).
  local epoch now
  epoch=$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Timestamp)
  now=$(date +%s)
  find "$SECOND/$SOURCE_NAME-$VERSION" -exec touch -h -d "@$(((epoch + now) / 2))" {} +
  package_build "$FIRST" 022 UTC &
  local first=$!
  package_build "$SECOND" 077 Etc/GMT-14 -b &
  local second=$!
  wait "$first" || { tail -n 40 "$FIRST.log" >&2; fail "dpkg-buildpackage failed (above)"; }
  wait "$second" || { tail -n 40 "$SECOND.log" >&2; fail "dpkg-buildpackage -b failed elsewhere (above)"; }
  local package
  mkdir -p "$WORK_DIR/packages"
  for package in "${PACKAGES[@]}"; do
    dpkg -x "$(package_file "$package")" "$WORK_DIR/packages/$package"
    dpkg -x "$(package_file "$package")" "$ROOT"
  done
}

# A package's files and links, one a line, without folders.
package_list() {
  (cd "$WORK_DIR/packages/$1" && find . -mindepth 1 ! -type d -printf '%P\n' | sort)
}

expected_list() {
  local doc=usr/share/doc/$1
  case $1 in
    libtarnwickdevice-jni)
      printf '%s\n' "usr/$JNI_DIR/libtarnwickdevice.so" "usr/$WORKER_DIR/tarnwick-worker" ;;
    libtarnwickdevice-java)
      printf '%s\n' "usr/$JAVA_DIR/tarnwick-$VERSION.jar" "usr/$JAVA_DIR/tarnwick.jar" \
        "usr/$JAVA_DIR/tarnwick-device-$VERSION.jar" "usr/$JAVA_DIR/tarnwick-device.jar" \
        "$doc/README.md" ;;
    tarnwick)
      printf '%s\n' "usr/$JAVA_DIR/tarnwick-cli-$VERSION.jar" "usr/$JAVA_DIR/tarnwick-cli.jar" \
        usr/bin/tarnwick usr/share/man/man1/tarnwick.1.gz \
        usr/share/bash-completion/completions/tarnwick ;;
    tarnwick-devicesim)
      printf '%s\n' usr/bin/tarnwick-devicesim usr/share/man/man1/tarnwick-devicesim.1.gz \
        "$doc/README.md"
      (cd "$SOURCE_DIR/simulator" && find devices data \( -type f -o -type l \)) |
        sed "s|^|usr/$DEVICESIM_DIR/|" ;;
  esac
  printf '%s\n' "$doc/copyright" "$doc/changelog.gz"
}

is_elf() {
  [ -f "$1" ] && [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]
}

# Each package holds what its role says and nothing else; the architecture-independent ones and
# /usr/share hold no machine code.
file_list() {
  local package expected actual
  for package in "${PACKAGES[@]}"; do
    expected=$(expected_list "$package" | sort)
    # dh_compress gzips a README past a size: its name either way.
    actual=$(package_list "$package" | sed 's|^\(usr/share/doc/[^/]*/README\.md\)\.gz$|\1|')
    [ "$actual" = "$expected" ] ||
      fail "$package's files differ from the expected list:$(printf '\n')$(diff <(echo "$expected") <(echo "$actual"))"
  done
  local arch
  arch=$(dpkg --print-architecture)
  for package in libtarnwickdevice-jni tarnwick-devicesim; do
    [ "$(field "$package" Architecture)" = "$arch" ] || fail "$package is not Architecture: $arch"
  done
  for package in libtarnwickdevice-java tarnwick; do
    [ "$(field "$package" Architecture)" = all ] || fail "$package is not Architecture: all"
    while IFS= read -r file; do
      if is_elf "$WORK_DIR/packages/$package/$file"; then fail "$package (all) holds the ELF file $file"; fi
    done < <(package_list "$package")
  done
  local file
  while IFS= read -r file; do
    if is_elf "$file"; then fail "an ELF file under /usr/share: ${file#"$ROOT"/}"; fi
  done < <(find "$ROOT/usr/share" -type f)
  # The jar's own natives are the Maven jar's: the Debian one loads the JNI package's library.
  local natives
  natives=$("$JAR" tf "$ROOT/usr/$JAVA_DIR/tarnwick-device.jar" | grep '/native/' || true)
  [ -z "$natives" ] || fail "tarnwick-device.jar carries natives: $natives"

  local jar
  for jar in tarnwick tarnwick-device tarnwick-cli; do
    [ "$(readlink "$ROOT/usr/$JAVA_DIR/$jar.jar")" = "$jar-$VERSION.jar" ] ||
      fail "$jar.jar is not a link to $jar-$VERSION.jar"
  done
  # DeviceBattery's jar holds the existing application's classes alone, in the unnamed package.
  local legacy
  legacy=$("$JAR" tf "$ROOT/usr/$JAVA_DIR/tarnwick.jar" | grep '\.class$' | sort | tr '\n' ' ')
  [ "$legacy" = "DeleteListener.class DeviceBattery.class ProgressListener.class SizeListener.class " ] ||
    fail "tarnwick.jar holds other classes than DeviceBattery's: $legacy"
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

# The relations of a field, one a line, as "name (op version)" without spaces at the ends.
relations() {
  tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ *$//' | grep -v '^$'
}

expect_relation() {  # expect_relation PACKAGE FIELD RELATION
  relations "$(field "$1" "$2")" | grep -qxF -- "$3" ||
    fail "$1's $2 has no '$3': $(field "$1" "$2")"
}

dependencies() {
  local names needed library package
  for package in "${PACKAGES[@]}"; do
    printf '%s: Depends: %s; Recommends: %s\n' "$package" "$(field "$package" Depends)" \
      "$(field "$package" Recommends)"
  done
  names=$(depends_names "$(field libtarnwickdevice-jni Depends)")
  needed=$(readelf -d "$ROOT/usr/$JNI_DIR/libtarnwickdevice.so" "$ROOT/usr/$WORKER_DIR/tarnwick-worker" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
  for library in libimobiledevice libplist libusbmuxd; do
    grep -q "^$library" <<<"$needed" || fail "the library does not link $library: $needed"
  done
  for library in $needed; do
    package=$(package_of_library "$library")
    [ -n "$package" ] || fail "no installed package holds $library"
    grep -qxF "$package" <<<"$names" || fail "libtarnwickdevice-jni does not depend on $package (for $library)"
  done
  expect_relation libtarnwickdevice-jni Recommends usbmuxd
  # The loader refuses a library of another source version; a binNMU of the library (+bN) is
  # still of this one.
  expect_relation libtarnwickdevice-java Depends "libtarnwickdevice-jni (>= $VERSION)"
  expect_relation libtarnwickdevice-java Depends "libtarnwickdevice-jni (<< $VERSION.1~)"
  expect_relation tarnwick Depends "libtarnwickdevice-java (= $VERSION)"
  # The Java libraries of the installed tarnwick, which the launcher names.
  for package in libdd-plist-java libpicocli-java libgoogle-gson-java libjline3-java; do
    depends_names "$(field tarnwick Depends)" | grep -qxF "$package" ||
      fail "tarnwick does not depend on $package"
  done
  # A Java runtime is recommended only: the library runs in its user's VM.
  local recommends
  recommends=$(depends_names "$(field tarnwick Recommends)")
  for package in default-jre-headless java17-runtime-headless; do
    grep -qxF "$package" <<<"$recommends" || fail "tarnwick does not recommend $package"
  done
  for package in "${PACKAGES[@]}"; do
    if depends_names "$(field "$package" Depends)" | grep -Eq 'jre|jdk|runtime'; then
      fail "$package depends on a Java runtime: $(field "$package" Depends)"
    fi
  done
}

versions() {
  local package manifest note jar
  [ "$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Version)" = "$VERSION" ] ||
    fail "the build's version $VERSION is not debian/changelog's latest"
  for package in "${PACKAGES[@]}"; do
    [ "$(field "$package" Version)" = "$VERSION" ] || fail "$package's version is not $VERSION"
  done
  [ "$("$ROOT/usr/bin/tarnwick" --version | head -n 1)" = "tarnwick $VERSION" ] ||
    fail "tarnwick --version does not say $VERSION"
  [ "$("$ROOT/usr/bin/tarnwick-devicesim" --version)" = "tarnwick-devicesim $VERSION" ] ||
    fail "tarnwick-devicesim --version does not say $VERSION"
  for jar in tarnwick.jar tarnwick-device.jar tarnwick-cli.jar; do
    manifest=$(mktemp -d)
    (cd "$manifest" && "$JAR" xf "$ROOT/usr/$JAVA_DIR/$jar" META-INF/MANIFEST.MF)
    tr -d '\r' <"$manifest/META-INF/MANIFEST.MF" | grep -qxF "Implementation-Version: $VERSION" ||
      fail "$jar's manifest does not give Implementation-Version $VERSION"
    rm -rf "$manifest"
  done
  local binary
  for binary in "libtarnwickdevice-jni usr/$JNI_DIR/libtarnwickdevice.so" \
    "libtarnwickdevice-jni usr/$WORKER_DIR/tarnwick-worker" \
    "tarnwick-devicesim usr/bin/tarnwick-devicesim"; do
    package=${binary%% *}
    note=$(readelf -n "$ROOT/${binary#* }")
    grep -qF "\"name\":\"$package\",\"version\":\"$VERSION\"" <<<"$note" ||
      fail "${binary#* } carries no package note for $package $VERSION: $note"
  done
}

# The lintian section of docs/packaging.md: from its heading to the next heading of its level.
lintian_notes() {
  awk '/^## Lintian/ { inside = 1; next } inside && /^## / { exit } inside { print }' \
    "$SOURCE_DIR/docs/packaging.md"
}

# lintian on the source and binary packages at once, pedantic, informational and experimental
# tags included: no error, and every other tag explained in docs/packaging.md.
lintian_check() {
  command -v lintian >/dev/null || fail "lintian is not installed (./run installs it)"
  local changes=$FIRST/${SOURCE_NAME}_${VERSION}_$(dpkg --print-architecture).changes
  local report status=0
  report=$(lintian --no-cfg --pedantic --display-info --display-experimental \
    --no-tag-display-limit "$changes" 2>"$WORK_DIR/lintian.err") ||
    status=$?
  printf '%s\n' "$report"
  if grep -q '^E: ' <<<"$report"; then fail "lintian reports errors (above)"; fi
  [ "$status" -eq 0 ] || fail "lintian failed with status $status: $(cat "$WORK_DIR/lintian.err")"
  local notes tag
  notes=$(lintian_notes)
  [ -n "$notes" ] || fail "docs/packaging.md has no lintian section"
  for tag in $(sed -n 's/^[A-Z]: [^:]*: \([^ ]*\).*/\1/p' <<<"$report" | sort -u); do
    grep -qF -- "\`$tag\`" <<<"$notes" ||
      fail "lintian gives $tag, which docs/packaging.md's lintian section does not explain"
  done
}

# The source package of the first build: the checkout's files and nothing the build made, and
# the build dependencies of debian/control at hand.
source_package() {
  local tarball=$FIRST/${SOURCE_NAME}_$VERSION.tar.xz
  [ -f "$FIRST/${SOURCE_NAME}_$VERSION.dsc" ] && [ -f "$tarball" ] ||
    fail "dpkg-buildpackage made no source package"
  local expected actual
  # dpkg-source leaves out version control files (its default tar-ignore): .gitignore.
  expected=$(checkout_files | tr '\0' '\n' | grep -Ev '(^|/)\.gitignore$' | sort)
  actual=$(tar -tJf "$tarball" | sed -n "s|^$SOURCE_NAME-$VERSION/||p" | grep -v '/$' | grep -v '^$' | sort)
  [ "$actual" = "$expected" ] ||
    fail "the source package's files differ from the checkout's:$(printf '\n')$(diff <(echo "$expected") <(echo "$actual"))"
  (cd "$FIRST/$SOURCE_NAME-$VERSION" && dpkg-checkbuilddeps) ||
    fail "debian/control's build dependencies are not installed: ./run installs them"
  local binaries
  binaries=$(sed -n 's/^Binary: //p' "$FIRST/${SOURCE_NAME}_${VERSION}_"*.changes | tr ' ' '\n' | sort)
  [ "$binaries" = "$(printf '%s\n' "${PACKAGES[@]}" "${PACKAGES[0]}-dbgsym" tarnwick-devicesim-dbgsym | sort)" ] ||
    fail "the .changes lists other packages: $binaries"
}

# The two builds, in other folders with other file times, time zones and umasks, made the same
# bytes, debug symbols included.
reproducible() {
  local first second deb
  first=$(cd "$FIRST" && ls ./*.deb)
  second=$(cd "$SECOND" && ls ./*.deb)
  [ "$first" = "$second" ] || fail "the builds made other packages: $first / $second"
  for deb in $first; do
    cmp -s "$FIRST/$deb" "$SECOND/$deb" ||
      fail "$deb differs between the builds:$(printf '\n')$(diff <(dpkg-deb -c "$FIRST/$deb") <(dpkg-deb -c "$SECOND/$deb"))"
  done
}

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
    -cp "$PRIVATE/usr/$JAVA_DIR/tarnwick-cli.jar:$PRIVATE/usr/$JAVA_DIR/tarnwick-device.jar:$SYSTEM_JARS" \
    org.tarnwick.cli.Tarnwick list 2>&1) ||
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
  # No temporary folder for a private copy: the Debian jar has no library of its own to unpack,
  # and one unpacked from elsewhere fails the run.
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
  [ ! -e "$example/cache" ] || fail "the library came from a cache, not from the package's folder"
  if grep -qi 'warning' <<<"$output"; then fail "the VM warned: $output"; fi
}

# Every file and link below DIR as "path mode" or "path -> target", documentation left out, the
# same for equal trees. Contents are left out: this build is not the packages' (other compiler
# flags, jars not normalised); and folders: each tool makes them as the umask says.
describe_tree() {
  (
    cd "$1"
    find . -mindepth 1 ! -type d ! -path './share/doc/*' -printf '%y %m %P\n' | sort -k3 |
      while read -r type mode path; do
        case $type in
          l) printf '%s -> %s\n' "$path" "$(readlink "$path")" ;;
          *) printf '%s %s\n' "$path" "$mode" ;;
        esac
      done
  )
}

expect_same_tree() {  # expect_same_tree PACKAGED INSTALLED WHAT
  local packaged installed
  packaged=$(describe_tree "$1")
  installed=$(describe_tree "$2")
  [ "$packaged" = "$installed" ] ||
    fail "$3 differs from the package:$(printf '\n')$(diff <(echo "$packaged") <(echo "$installed"))"
}

# cmake --install makes the packages' tree (their documentation apart), and each install
# component the tree of its package.
install_tree() {
  local prefix=$WORK_DIR/prefix
  rm -rf "$prefix" "$WORK_DIR/components"
  "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" --strip >/dev/null
  expect_same_tree "$ROOT/usr" "$prefix" "cmake --install"
  local component package
  for component in jni:libtarnwickdevice-jni java:libtarnwickdevice-java cli:tarnwick \
    devicesim:tarnwick-devicesim; do
    package=${component#*:}
    "$CMAKE" --install "$BUILD_DIR" --prefix "$WORK_DIR/components/$package" \
      --component "${component%%:*}" >/dev/null
    expect_same_tree "$WORK_DIR/packages/$package/usr" "$WORK_DIR/components/$package" \
      "the install component ${component%%:*}"
  done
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
