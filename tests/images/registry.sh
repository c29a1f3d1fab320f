#!/usr/bin/env bash
# A private image registry for the pull tests: Debian's docker-registry on
# 127.0.0.1:<port> with htpasswd (bcrypt) authentication, its storage and
# settings inside <dir>, holding the local test image under
#   127.0.0.1:<port>/zembrik/busybox:1.0 and :latest
# The engine treats registries on 127.0.0.0/8 as insecure by default, so plain
# HTTP works without touching the daemon's settings. The push logs in with a
# private DOCKER_CONFIG inside <dir>, so the user's ~/.docker stays untouched,
# and the pushed tags are removed locally again, so a later pull really asks
# the registry. With "open" the registry asks for no credentials at all.
#
#   registry.sh start <dir> <port> [open]   <dir> must exist and be empty
#   registry.sh stop <dir>           stops the registry and removes <dir>
set -euo pipefail

USER_NAME=user
PASSWORD=pass
SOURCE_IMAGE="${ZEMBRIK_TEST_IMAGE:-zembrik-test/busybox:latest}"
REPOSITORY="zembrik/busybox"
TAGS=(1.0 latest)

die() {
  echo "registry.sh: $*" >&2
  exit 1
}

start() {
  local dir="$1" port="$2" open="${3:-}"
  [ -d "$dir" ] || die "$dir is not a directory"
  command -v docker-registry >/dev/null || die "docker-registry is not installed (Debian package docker-registry)"
  command -v htpasswd >/dev/null || die "htpasswd is not installed (Debian package apache2-utils)"
  bash "$(dirname "$0")/build-test-image.sh"

  mkdir -p "$dir/data" "$dir/docker-config"
  # The registry accepts only bcrypt entries.
  htpasswd -Bbn "$USER_NAME" "$PASSWORD" >"$dir/htpasswd"
  cat >"$dir/config.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $dir/data
http:
  addr: 127.0.0.1:$port
EOF
  if [ "$open" != open ]; then
    cat >>"$dir/config.yml" <<EOF
auth:
  htpasswd:
    realm: zembrik-test
    path: $dir/htpasswd
EOF
  fi
  # Its own session, so it outlives this script and the test's process group
  # does not get its signals.
  setsid docker-registry serve "$dir/config.yml" >"$dir/registry.log" 2>&1 </dev/null &
  echo $! >"$dir/registry.pid"

  local tries=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    kill -0 "$(cat "$dir/registry.pid")" 2>/dev/null || die "the registry exited: $(cat "$dir/registry.log")"
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || die "the registry does not listen on 127.0.0.1:$port"
    sleep 0.1
  done

  export DOCKER_CONFIG="$dir/docker-config"
  local host="127.0.0.1:$port"
  local out
  # Only a failure's output matters (a success warns about the plain-text file).
  if [ "$open" != open ]; then
    out="$(docker login "$host" -u "$USER_NAME" --password-stdin <<<"$PASSWORD" 2>&1)" || die "docker login failed: $out"
  fi
  for tag in "${TAGS[@]}"; do
    docker tag "$SOURCE_IMAGE" "$host/$REPOSITORY:$tag"
    docker push -q "$host/$REPOSITORY:$tag" >/dev/null
    docker rmi "$host/$REPOSITORY:$tag" >/dev/null
  done
  [ "$open" = open ] || docker logout "$host" >/dev/null
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  if [ -f "$dir/registry.pid" ]; then
    local pid
    pid="$(cat "$dir/registry.pid")"
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) [ $# -eq 3 ] || [ $# -eq 4 ] || die "usage: registry.sh start <dir> <port> [open]"; start "$2" "$3" "${4:-}" ;;
  stop) [ $# -eq 2 ] || die "usage: registry.sh stop <dir>"; stop "$2" ;;
  *) die "usage: registry.sh start <dir> <port> [open] | stop <dir>" ;;
esac
