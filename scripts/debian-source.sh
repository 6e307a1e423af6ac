# shellcheck shell=bash
# Debian source packages through a private apt configuration: deb-src entries
# only, with their own index and download folders, so that the machine's apt
# sources and indexes are never touched and nothing from there can ever be
# installed. apt checks every fetched file against the index that the Debian
# archive keys sign.
#
#   source scripts/debian-source.sh
#   debian_source_init DIR SUITE_URL_PATH:SUITE...   e.g. debian:bookworm debian-security:bookworm-security
#   debian_apt_get update -q
#   debian_apt_cache showsrc --only-source libidn2
#
# Environment: DEBIAN_SOURCE_MIRROR (default http://deb.debian.org).

DEBIAN_SOURCE_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
DEBIAN_SOURCE_OPTS=()

debian_source_init() {
  local dir=$1 entry
  shift
  [[ -s $DEBIAN_SOURCE_KEYRING ]] || {
    echo "debian-source.sh: $DEBIAN_SOURCE_KEYRING missing (package debian-archive-keyring)" >&2
    return 1
  }
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/sources.list.d" "$dir/preferences.d"
  : >"$dir/status"
  {
    echo "# Debian source packages only (scripts/debian-source.sh)."
    for entry in "$@"; do
      echo "deb-src [signed-by=$DEBIAN_SOURCE_KEYRING] ${DEBIAN_SOURCE_MIRROR:-http://deb.debian.org}/${entry%%:*} ${entry#*:} main"
    done
  } >"$dir/sources.list"
  DEBIAN_SOURCE_OPTS=(
    -o "Dir::Etc::SourceList=$dir/sources.list"
    -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::Etc::Preferences=$dir/preferences"
    -o "Dir::Etc::PreferencesParts=$dir/preferences.d"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::State::status=$dir/status"
    -o "Dir::Cache=$dir/cache"
    -o "APT::Sandbox::User=$(id -un)"
    -o "Acquire::Languages=none"
  )
}

debian_apt_get() { apt-get "${DEBIAN_SOURCE_OPTS[@]}" "$@" </dev/null; }
debian_apt_cache() { apt-cache "${DEBIAN_SOURCE_OPTS[@]}" "$@" </dev/null; }

# The SHA-256 that source package PACKAGE=VERSION's .dsc lists for the file
# whose name matches the extended regular expression PATTERN.
debian_source_sha256() {
  debian_apt_cache showsrc --only-source "$1" 2>/dev/null | awk -v version="$2" -v pattern="$3" '
    /^Version: / { current = ($2 == version) }
    /^[A-Za-z-]+:/ { section = $1 }
    current && section == "Checksums-Sha256:" && NF == 3 && $3 ~ pattern { print $1; exit }'
}
