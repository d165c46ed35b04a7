#!/usr/bin/env bash
# Installs the Debian packages of one use of this repository:
#   setup.sh build   what building and running the program needs (scripts/run.sh);
#   setup.sh test    that, plus the test servers and test tools: PostgreSQL, MariaDB, Redis, OpenSSH,
#                    gnome-keyring in a D-Bus session, Xvfb and WebKitWebDriver (scripts/test.sh).
# Without an argument it is `test`, everything. Idempotent: when everything is present it only
# checks and returns.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-all-dev libpq-dev libmariadb-dev libsqlite3-dev freetds-dev libhiredis-dev
  libssh-dev libssl-dev nlohmann-json3-dev libre2-dev libfmt-dev libxlsxwriter-dev
  libzip-dev libexpat1-dev libsnappy-dev libzstd-dev zlib1g-dev libbrotli-dev brotli liblz4-dev
  libsecret-1-dev libwebkit2gtk-4.1-dev libgtk-3-dev libgtest-dev libgmock-dev libicu-dev
)
TEST_PACKAGES=(
  clang-format postgresql postgresql-15-hypopg postgresql-15-postgis-3 postgresql-client-15 mariadb-server mariadb-client
  mariadb-plugin-connect
  redis-server redis-tools openssh-server openssh-client openssl
  gnome-keyring dbus dbus-x11 libsecret-tools
  xvfb xauth webkit2gtk-driver
  xdotool sqlite3 faketime clang libclang-rt-14-dev locales
)
# The money tests set the test server's lc_monetary to these, whose separators (and ja_JP's fraction digits) differ from C's.
TEST_LOCALES=(de_DE.UTF-8 en_IN.UTF-8 fr_FR.UTF-8 ja_JP.UTF-8)

case "${1:-test}" in
  build) wanted=("${BUILD_PACKAGES[@]}") ;;
  test) wanted=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [build|test]" >&2
    exit 2
    ;;
esac
readonly set_name=${1:-test}

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} package(s) for $set_name: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$set_name" = test ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  generate=0
  for name in "${TEST_LOCALES[@]}"; do
    if ! grep -qx "$name UTF-8" /etc/locale.gen 2>/dev/null; then
      echo "$name UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
      generate=1
    fi
    # locale -a lists de_DE.UTF-8 as de_DE.utf8.
    locale -a 2>/dev/null | grep -qix "${name%.UTF-8}.utf8" || generate=1
  done
  if [ "$generate" = 1 ]; then
    echo "setup: generating the locales ${TEST_LOCALES[*]}"
    $SUDO locale-gen >/dev/null
  fi
fi
echo "setup: all packages for $set_name present"
