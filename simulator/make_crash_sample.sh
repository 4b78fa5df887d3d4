#!/usr/bin/env bash
# Writes the sample device's sysdiagnose archives in data/crash-sample: gzip-compressed tar files,
# as a real device keeps them, each of an exact size that the tests count on (copied bytes,
# progress steps). Each holds one folder named after the archive, with a note saying what it is
# and pseudo-random filler that gives the archive its size; the filler does not compress, so one
# byte more of it is about one byte more of archive, and the first length that lands on the size
# is taken (with another filler stream if none does). The output is the same on every run: fixed
# filler streams, times, owners and order.
#
#   simulator/make_crash_sample.sh     (needs tar, gzip and openssl)
set -euo pipefail
cd "$(dirname "$0")/data/crash-sample/DiagnosticLogs/sysdiagnose"

# Deterministic bytes that do not compress: AES-CTR over zeros, under a fixed key.
filler() {  # filler SEED LENGTH
  head -c "$2" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 7461726e7769636b2d64657669636573 \
      -iv "$(printf '%032x' "$1")"
}

# write_archive WORK FOLDER TIME SEED LENGTH: WORK/archive of WORK/FOLDER, with LENGTH bytes of
# filler; prints the archive's size.
write_archive() {
  local work=$1 folder=$2 time=$3
  filler "$4" "$5" >"$work/$folder/filler.bin"
  tar --create --format=ustar --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="$time" --mode=u=rwX,go=rX --directory="$work" "$folder" |
    gzip -9 --no-name >"$work/archive"
  stat -c %s "$work/archive"
}

# fit WORK FOLDER TIME SEED SIZE: WORK/archive of exactly SIZE bytes, if a filler length of this
# seed gives it.
fit() {
  local work=$1 folder=$2 time=$3 seed=$4 size=$5
  local length=0 actual
  actual=$(write_archive "$work" "$folder" "$time" "$seed" "$length")
  # Half the shortfall at a time: the compressed filler grows a little faster than the filler.
  while [ "$actual" -lt $((size - 128)) ]; do
    length=$((length + (size - actual) / 2))
    actual=$(write_archive "$work" "$folder" "$time" "$seed" "$length")
  done
  # Near the size, deflate's block choices make the growth uneven (it may step over the size), so
  # each length in turn.
  while [ "$actual" -ne "$size" ]; do
    [ "$actual" -lt $((size + 128)) ] || return 1
    length=$((length + 1))
    actual=$(write_archive "$work" "$folder" "$time" "$seed" "$length")
  done
}

# archive FILE SIZE TIME NOTE: FILE of SIZE bytes, its entries dated TIME.
archive() {
  local file=$1 size=$2 time=$3 note=$4
  local folder=${file%.synced}
  folder=$(basename "${folder%.tar.gz}")
  local work seed
  work=$(mktemp -d)
  mkdir "$work/$folder"
  printf '%s\n' "$note" \
    "It holds no device data: filler.bin is pseudo-random bytes that give the archive its size." \
    >"$work/$folder/README.txt"
  for seed in $(seq 0 15); do
    if fit "$work" "$folder" "$time" "$seed" "$size"; then
      mv "$work/archive" "$file"
      rm -rf "$work"
      return
    fi
  done
  rm -rf "$work"
  echo "no filler gives $file $size bytes" >&2
  exit 1
}

finished="A finished sysdiagnose archive of the sample device of tarnwick-devicesim."
archive older/sysdiagnose_2023.12.24_18-40-02-0800_iPhone-OS_iPhone_17C54.tar.gz 5000 \
  "2023-12-24 18:40:02 -0800" "$finished"
archive sysdiagnose_2024.01.05_10-15-30-0800_iPhone-OS_iPhone_17D50.tar.gz 200000 \
  "2024-01-05 10:15:30 -0800" "$finished"
archive sysdiagnose_2024.02.11_08-02-11-0800_iPhone-OS_iPhone_17D50.tar.gz.synced 70000 \
  "2024-02-11 08:02:11 -0800" \
  "$finished Its name ends in .synced, as a device renames an archive once it has synced it."
archive IN_PROGRESS_sysdiagnose_2024.03.01_09-00-00-0800_iPhone-OS_iPhone_17D50.tar.gz 1000 \
  "2024-03-01 09:00:00 -0800" \
  "The sample device's unfinished sysdiagnose archive: transfers leave it on the device."
