#!/bin/sh
# Runs the journal commit benchmark in the system's temporary folder, then again on a fresh
# ext4 made without `discard` in a loop-mounted image (when run as root with mkfs.ext4 and
# loop devices at hand; otherwise says why it skips that run). The image is unmounted and
# removed at the end.
#
#   bench/journal_commit_bench.sh BUILD_DIR [IMAGE_MIB]
set -eu
build=${1:?usage: journal_commit_bench.sh BUILD_DIR [IMAGE_MIB]}
mib=${2:-2048}
bench="$build/bench/journal_commit_bench"
[ -x "$bench" ] || { echo "no $bench: build the journal_commit_bench target first" >&2; exit 1; }

echo "== in ${TMPDIR:-/tmp}"
"$bench"

if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.ext4 >/dev/null 2>&1; then
  echo "== loop-mounted ext4 skipped: needs root and mkfs.ext4" >&2
  exit 0
fi
work=$(mktemp -d)
image="$work/ext4.img"
mnt="$work/mnt"
mkdir "$mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
truncate -s "${mib}M" "$image"
mkfs.ext4 -q -E nodiscard "$image"
if ! mount -o loop,nodiscard "$image" "$mnt"; then
  echo "== loop-mounted ext4 skipped: the loop mount failed" >&2
  exit 0
fi
echo "== on a loop-mounted ext4 without discard"
TMPDIR="$mnt" "$bench"
