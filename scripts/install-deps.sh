#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, and nothing that is
# already there. Usage: install-deps.sh [build|test|windows|bench]...
#   build    compiler, CMake, OpenSSL and libidn2 headers (the default)
#   test     GoogleTest and the tools the tests talk to (openssl, certtool,
#            curl, valgrind, clang for fuzzers and sanitizers, exFAT's tools
#            for a file system that ignores case, e2fsprogs for an ext4
#            volume on a loop device)
#   windows  mingw-w64 and Wine for the Windows program and its tests, what
#            the release package and its installer are made and signed with
#            (zip, wixl and msitools, faketime for their time stamps,
#            osslsigncode), and what scripts/build-openssl-mingw.sh builds
#            libcrypto with
#   bench    the peer tools bench/run.sh measures the program against
#            (mkcert, cfssl, openssl) and what it measures with (valgrind,
#            time, strace, python3)
set -euo pipefail

packages=(build-essential cmake libssl-dev libidn2-dev openssl pkg-config)
for group in "${@:-build}"; do
  case $group in
    build) ;;
    test) packages+=(googletest libgtest-dev gnutls-bin curl valgrind clang libclang-rt-14-dev
                     tzdata python3 time exfatprogs exfat-fuse e2fsprogs) ;;
    windows) packages+=(g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64
                        dpkg-dev perl make gpg gpgv debian-archive-keyring osslsigncode zip unzip python3
                        wixl msitools faketime) ;;
    bench) packages+=(mkcert golang-cfssl valgrind time strace python3) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another build on the machine may be installing: wait for its lock.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${wait_for_lock[@]}" update -q
# Wine's recommended packages are for desktop programs; a console program
# needs none of them.
$sudo apt-get "${wait_for_lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
