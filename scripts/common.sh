# Shared set-up for scripts/run, scripts/test and the other scripts: install
# missing Debian packages (as root), configure and build.
# Usage inside a script:  source "$(dirname "$0")/common.sh"; quill_build BUILD_DIR [cmake args...]

set -euo pipefail
QUILL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

QUILL_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libicu-dev libisal-dev
                qt6-base-dev libbenchmark-dev libsqlite3-dev
                libcli11-dev libcsv-dev libfmt-dev)

# Wanted by some tests only; a test whose package cannot be had says so and
# skips.  chromium: the exported pages opened in a real browser; strace:
# commands of the vellum tool killed at a chosen write.
QUILL_TEST_EXTRAS=(chromium strace)

# Installs what it can of the packages named (as root); never fails.
quill_install_optional() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing for the tests: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
      echo "Could not install ${missing[*]}: the tests that need them skip" >&2
  else
    echo "Not installed: ${missing[*]} (the tests that need them skip; sudo apt-get install ${missing[*]})" >&2
  fi
  return 0
}

quill_install_packages() {
  local missing=()
  for p in "${QUILL_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

quill_build() {
  local dir="$1"; shift
  quill_install_packages
  cmake -S "$QUILL_ROOT" -B "$QUILL_ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$QUILL_ROOT/$dir"
}
