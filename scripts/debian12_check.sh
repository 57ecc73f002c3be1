#!/usr/bin/env bash
# Runs the two set-up commands of the README on a stock Debian 12 with
# nothing installed first: makes a bookworm root with debootstrap, copies
# the committed tree (git archive of HEAD, no build folders) into it and runs
# `./run.sh help`, then `./test.sh`, there as root in a chroot. Not part of
# ./test.sh: it takes long (a release build, then an ASan build and every
# test). Needs root and the Debian mirror.
#
#   scripts/debian12_check.sh [--fresh]
#
# VASTOLIN_CHECK_DIR (default /var/tmp/vastolin-debian12) holds the pristine
# bookworm base, made once and copied for each run (--fresh makes it again),
# the root of the last run and the log of each run. VASTOLIN_CHECK_CPUS
# (default 4) is how many processors the run may use, at a low priority:
# the commands build with as many jobs as they see.
set -euo pipefail
# Read whole before it runs: an edit of this file during a run cannot change it.
{
cd "$(dirname "$0")/.."

mirror=http://deb.debian.org/debian
dir="${VASTOLIN_CHECK_DIR:-/var/tmp/vastolin-debian12}"
cpus="${VASTOLIN_CHECK_CPUS:-4}"
fresh=0
case "${1:-}" in
  "") ;;
  --fresh) fresh=1 ;;
  *)
    echo "usage: $0 [--fresh]" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "debian12_check: run as root (debootstrap, mount and chroot need it)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap
fi

# The mounts of the run live in a mount namespace of their own: none is seen
# outside, and none outlives the run even when it is killed.
if [ "${VASTOLIN_CHECK_NAMESPACE:-}" != "$$" ]; then
  exec unshare --mount --propagation private env VASTOLIN_CHECK_NAMESPACE="$$" "$0" "$@"
fi

rev="$(git rev-parse HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "debian12_check: uncommitted changes are not part of the check, which takes HEAD ($rev)" >&2
fi
mkdir -p "$dir"
# One run at a time: a second one would remove the root under the first.
exec 9>"$dir/lock"
if ! flock -n 9; then
  echo "debian12_check: another check is running in $dir" >&2
  exit 1
fi
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
log="$dir/run-$stamp.log"
exec > >(tee "$log") 2>&1
echo "debian12_check: $rev at $(date -u '+%F %T UTC'), log $log"

base="$dir/base"
if ((fresh)) || [ ! -f "$dir/base.done" ]; then
  rm -rf "$base" "$base.part" "$dir/base.done"
  echo "debian12_check: debootstrap bookworm from $mirror"
  debootstrap bookworm "$base.part" "$mirror"
  mv "$base.part" "$base"
  touch "$dir/base.done"
fi

root="$dir/root"
if grep -q " $root/" /proc/mounts; then
  echo "debian12_check: something is still mounted under $root" >&2
  exit 1
fi
rm -rf "$root"
cp -a "$base" "$root"

# What the installer of a stock system leaves beside the base system: its
# host name among the loopback names, the security and update suites, and
# a resolver.
cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
127.0.1.1	debian12
::1	localhost ip6-localhost ip6-loopback
ff02::1	ip6-allnodes
ff02::2	ip6-allrouters
EOF
echo debian12 >"$root/etc/hostname"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror-security bookworm-security main
deb $mirror bookworm-updates main
EOF
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# The local certificate authorities of this machine, which its network may
# need as it needs its resolver (npm reaches its registry over HTTPS); the
# root's ca-certificates takes them in when it is installed.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi

mkdir -p "$root/root/vastolin"
git archive HEAD | tar -x -C "$root/root/vastolin"

cleanup() {
  # Whatever the run left behind in the root ends with it.
  local pid
  for pid in /proc/[0-9]*; do
    if [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${pid#/proc/}" 2>/dev/null || true
    fi
  done
  for m in dev/shm dev sys proc; do
    if mountpoint -q "$root/$m"; then umount -R -l "$root/$m" || true; fi
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"

# A root login's environment and nothing of this machine's; no locale is
# set, as on a system installed without one.
inside() {
  nice -n 10 taskset -c "0-$((cpus - 1))" \
    env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" /bin/bash -lc "cd /root/vastolin && $1"
}

results=()
failed=0
for cmd in "./run.sh help" "./test.sh"; do
  echo "debian12_check: $cmd, from $(date -u '+%F %T UTC')"
  start=$SECONDS
  # In the background, so that a signal ends the wait and the run at once.
  inside "$cmd" </dev/null &
  if wait $!; then
    results+=("$cmd: passed in $(((SECONDS - start) / 60)) min")
  else
    results+=("$cmd: FAILED (exit $?) after $(((SECONDS - start) / 60)) min")
    failed=1
  fi
  echo "debian12_check: ${results[-1]}"
  if ((failed)); then break; fi
done
echo "debian12_check: Debian 12 at $(date -u '+%F %T UTC'), $rev:"
printf '  %s\n' "${results[@]}"
exit "$failed"
}
