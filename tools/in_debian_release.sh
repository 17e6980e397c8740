#!/bin/bash
# Runs a command in a clean clone of this repository's HEAD inside a root file system of another
# Debian release, made by debootstrap: how `make test` is checked on a release that the machine
# does not run, and how that release's reference fits are recorded. Run as root:
#
#   tools/in_debian_release.sh trixie                  # make test there
#   tools/in_debian_release.sh trixie record           # record its reference fits here
#   tools/in_debian_release.sh trixie -- make demo     # any other command
#
# The root file system stays in /var/tmp/korvane-<release> for the next run (KORVANE_ROOTS
# moves it); the clone in it is made afresh each time. The machine's name resolution,
# certificate bundle and pip configuration are copied in, so that apt-get and pip reach what
# they reach here; pyenv's interpreters, where there are any, are mounted read-only, so that the
# Makefile finds the Python 3.10 it looks for.
set -euo pipefail

release=${1:?"usage: $0 RELEASE [record | -- COMMAND...]"}
shift
mode=test
if [[ ${1:-} == record ]]; then
  mode=record
  shift
elif [[ ${1:-} == -- ]]; then
  mode=command
  shift
fi
[[ $(id -u) -eq 0 ]] || { echo "$0 needs root (debootstrap, mount, chroot)" >&2; exit 1; }

repository=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
root=${KORVANE_ROOTS:-/var/tmp}/korvane-$release
if [[ ! -x $root/bin/bash ]]; then
  command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >/dev/null
  debootstrap --variant=minbase --include=ca-certificates,make,git "$release" "$root" \
    http://deb.debian.org/debian >/dev/null
fi

mounted=()
release_mounts() {
  local k
  for ((k = ${#mounted[@]} - 1; k >= 0; k--)); do umount "${mounted[k]}" || true; done
}
trap release_mounts EXIT
bind() {  # bind SOURCE into the root, read-only with a third argument
  mkdir -p "$root$1"
  mount --bind "$1" "$root$1"
  mounted+=("$root$1")
  if [[ -n ${2:-} ]]; then mount -o remount,bind,ro "$root$1"; fi
}
for directory in /proc /sys /dev /dev/pts; do bind "$directory"; done
pyenv_root=$(pyenv root 2>/dev/null || true)
if [[ -n $pyenv_root && -d $pyenv_root ]]; then bind "$pyenv_root" read-only; fi
# Local package indexes and wheel folders that pip's configuration may name.
if [[ -d /opt ]]; then bind /opt read-only; fi
copy_in() {  # copy_in FILE [DESTINATION]
  if [[ -f $1 ]]; then
    mkdir -p "$root$(dirname "${2:-$1}")"
    cp "$1" "$root${2:-$1}"
  fi
}
for file in /etc/resolv.conf /etc/hosts /etc/ssl/certs/ca-certificates.crt /etc/pip.conf \
            /etc/xdg/pip/pip.conf /etc/xdg/pip/constraints.txt; do
  copy_in "$file"
done
copy_in "$HOME/.config/pip/pip.conf" /root/.config/pip/pip.conf

clone=/root/korvane
rm -rf "$root$clone"
git clone -q "$repository" "$root$clone"
case $mode in
  test) inside=(make test) ;;
  # The editable install rebuilds on import, with the build tools of the environment.
  record) inside=(bash -c 'make build >/dev/null && PATH=$PWD/.venv/bin:$PATH
                           .venv/bin/python tests/python/record_reference_fits.py') ;;
  command) inside=("$@") ;;
esac
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
[[ -n $pyenv_root ]] && path=$pyenv_root/bin:$path
env_passed=(HOME=/root PATH="$path")
for name in $(env | grep -o '^PIP_[A-Z_]*'); do env_passed+=("$name=${!name}"); done
chroot "$root" /usr/bin/env -i "${env_passed[@]}" bash -c 'cd "$0" && exec "$@"' "$clone" \
  "${inside[@]}"
if [[ $mode == record ]]; then
  # The record is named as the recording script names it, by the release's os-release.
  name=$(. "$root/etc/os-release" && echo "$ID-${VERSION_ID%%.*}")
  cp "$root$clone/tests/python/fixtures/reference_fits/$name".* \
    "$repository/tests/python/fixtures/reference_fits/"
  echo "$name's reference fits copied into $repository/tests/python/fixtures/reference_fits/"
fi
