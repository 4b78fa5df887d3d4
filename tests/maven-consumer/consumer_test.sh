#!/usr/bin/env bash
# The build's Maven repository as a Maven build sees it: Debian's own Maven, offline, resolves
# org.tarnwick:tarnwick-device from it (a file:// repository whose checksums must match) into a
# scratch local repository, compiles the consumer project against it, and the program runs from
# the resolved jar alone on the virtual device. Plugins come from Debian's /usr/share/maven-repo.
#   consumer_test.sh   (settings in the environment: see tests/maven-consumer/CMakeLists.txt)
set -euo pipefail

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

SCRATCH=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$SCRATCH"' EXIT
UDID=0123456789abcdef0123456789abcdef01234567
ARTIFACT_DIR=$MAVEN_REPOSITORY/org/tarnwick/tarnwick-device

# Every file of the layout has both checksums, and they are its own.
check_checksums() {
  local file algorithm
  for file in "$ARTIFACT_DIR/maven-metadata.xml" "$ARTIFACT_DIR/$VERSION"/*; do
    case $file in *.sha1 | *.sha256 | *.md5) continue ;; esac
    for algorithm in sha1 sha256; do
      [ -f "$file.$algorithm" ] || fail "no $algorithm checksum of $file"
      [ "$(cat "$file.$algorithm")" = "$("${algorithm}sum" "$file" | cut -d' ' -f1)" ] ||
        fail "the $algorithm checksum of $file is not its own"
    done
  done
}

check_metadata() {
  local metadata=$ARTIFACT_DIR/maven-metadata.xml field
  for field in groupId:org.tarnwick artifactId:tarnwick-device versioning/latest:"$VERSION" \
    versioning/release:"$VERSION" versioning/versions/version:"$VERSION"; do
    [ "$(xmllint --xpath "string(/metadata/${field%%:*})" "$metadata")" = "${field#*:}" ] ||
      fail "maven-metadata.xml has no ${field%%:*} ${field#*:}: $(cat "$metadata")"
  done
  xmllint --xpath "string(/metadata/versioning/lastUpdated)" "$metadata" | grep -Eqx '[0-9]{14}' ||
    fail "maven-metadata.xml has no lastUpdated of 14 digits"
}

# Debian's repository stands in for Maven Central (it has no checksums); the build's repository
# must match its checksums.
write_settings() {
  cat >"$SCRATCH/settings.xml" <<SETTINGS
<settings>
  <localRepository>$SCRATCH/local-repository</localRepository>
  <offline>true</offline>
  <profiles>
    <profile>
      <id>offline</id>
      <repositories>
        <repository>
          <id>central</id>
          <url>file:///usr/share/maven-repo</url>
          <releases><checksumPolicy>ignore</checksumPolicy></releases>
          <snapshots><enabled>false</enabled></snapshots>
        </repository>
        <repository>
          <id>tarnwick-build</id>
          <url>file://$MAVEN_REPOSITORY</url>
          <releases><checksumPolicy>fail</checksumPolicy></releases>
          <snapshots><enabled>false</enabled></snapshots>
        </repository>
      </repositories>
      <pluginRepositories>
        <pluginRepository>
          <id>central</id>
          <url>file:///usr/share/maven-repo</url>
          <releases><checksumPolicy>ignore</checksumPolicy></releases>
          <snapshots><enabled>false</enabled></snapshots>
        </pluginRepository>
      </pluginRepositories>
    </profile>
  </profiles>
  <activeProfiles><activeProfile>offline</activeProfile></activeProfiles>
</settings>
SETTINGS
}

build_consumer() {
  mkdir "$SCRATCH/project"
  cp -r "$CONSUMER_DIR/pom.xml" "$CONSUMER_DIR/src" "$SCRATCH/project/"
  (cd "$SCRATCH/project" && "$MVN" -o -B -q -s "$SCRATCH/settings.xml" \
    -Daether.offline.protocols=file -Dtarnwick.version="$VERSION" compile) \
    >"$SCRATCH/mvn.log" 2>&1 || { cat "$SCRATCH/mvn.log" >&2; fail "mvn compile failed"; }
  ! grep -i "checksum" "$SCRATCH/mvn.log" || fail "Maven warned about checksums"
  RESOLVED=$SCRATCH/local-repository/org/tarnwick/tarnwick-device/$VERSION
  RESOLVED+=/tarnwick-device-$VERSION.jar
  cmp -s "$RESOLVED" "$ARTIFACT_DIR/$VERSION/tarnwick-device-$VERSION.jar" ||
    fail "the local repository holds no copy of the build's jar"
}

start_virtual_device() {
  "$DEVICESIM" "$SCRATCH/usbmuxd" "$DEVICES_DIR/sample-iphone.plist" \
    >"$SCRATCH/devicesim.log" 2>&1 &
  for _ in $(seq 100); do [ -S "$SCRATCH/usbmuxd" ] && break; sleep 0.05; done
  [ -S "$SCRATCH/usbmuxd" ] || fail "the virtual device did not start"
  export USBMUXD_SOCKET_ADDRESS=UNIX:$SCRATCH/usbmuxd
}

# The library from the resolved jar's own copy: nothing on the library path, and the system
# property unset.
run_consumer() {
  local output
  mkdir -p "$SCRATCH/no-libraries"
  output=$(XDG_CACHE_HOME=$SCRATCH/cache "$JAVA" -Djava.library.path="$SCRATCH/no-libraries" \
    -cp "$SCRATCH/project/target/classes:$RESOLVED" com.example.consumer.ListDevices 2>&1) ||
    fail "the consumer failed: $output"
  [ "$output" = "$UDID iPhone9,1" ] || fail "the consumer printed: $output"
}

# What ./run test installs; a build without it skips.
needs_maven() {
  local plugins=/usr/share/maven-repo/org/apache/maven/plugins
  if [ -z "$MVN" ] || [ ! -d $plugins/maven-compiler-plugin/3.10.1 ] ||
    [ ! -d $plugins/maven-resources-plugin/3.3.0 ]; then
    echo "SKIP: no Maven with Debian's compiler and resources plugins (see ./run's test packages)"
    exit 77
  fi
}

check_checksums
check_metadata
needs_maven
write_settings
build_consumer
start_virtual_device
run_consumer
