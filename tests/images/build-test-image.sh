#!/bin/sh
# Builds the tiny local image the Docker tests run: a rootfs holding Debian's
# statically linked busybox and its applet links, imported with `docker
# import`. No registry is needed, so it works on machines without internet.
# Does nothing when the image is already there.
set -eu

IMAGE="${ZEMBRIK_TEST_IMAGE:-zembrik-test/busybox:latest}"
BUSYBOX="${BUSYBOX:-/bin/busybox}"

if ! command -v docker >/dev/null 2>&1; then
  echo "build-test-image: the docker command is not installed" >&2
  exit 1
fi
if ! docker version --format '{{.Server.Version}}' >/dev/null 2>&1; then
  echo "build-test-image: the Docker Engine is unreachable (is the daemon running and may this user use its socket?)" >&2
  exit 1
fi

if docker image inspect "$IMAGE" >/dev/null 2>&1; then
  exit 0
fi

if [ ! -x "$BUSYBOX" ]; then
  echo "build-test-image: $BUSYBOX is missing; install Debian's busybox-static package" >&2
  exit 1
fi
# A dynamically linked busybox would need its libraries inside the image.
if command -v file >/dev/null 2>&1 && ! file -L "$BUSYBOX" | grep -q 'statically linked'; then
  echo "build-test-image: $BUSYBOX is not statically linked; install busybox-static" >&2
  exit 1
fi

rootfs="$(mktemp -d)"
trap 'rm -rf "$rootfs"' EXIT INT TERM
mkdir -p "$rootfs/bin" "$rootfs/tmp" "$rootfs/etc" "$rootfs/proc" "$rootfs/sys" "$rootfs/dev"
chmod 1777 "$rootfs/tmp"
cp "$BUSYBOX" "$rootfs/bin/busybox"
for applet in sh echo sleep cat ls true false printf env date yes head tail wc; do
  ln -s busybox "$rootfs/bin/$applet"
done

tar -C "$rootfs" --numeric-owner -c . |
  docker import --change 'ENV PATH=/bin' --change 'CMD ["/bin/sh"]' - "$IMAGE" >/dev/null
echo "build-test-image: built $IMAGE"
