# Sourced by the scripts: makes sure Debian packages are installed.
# As root it installs what is missing; otherwise it prints the one apt-get line to run.

# How long an apt-get here waits for another install or update to let go of the package
# manager's locks before it fails, in seconds (a CI machine often runs its own install just as
# the job starts).
apt_lock_timeout=${HOOK_CHAIN_APT_LOCK_TIMEOUT:-1800}

# apt-get ARGS...: apt-get, waiting for the locks that another apt or dpkg holds. apt waits for
# dpkg's lock itself (DPkg::Lock::Timeout) but fails at once on the lists' lock of an update
# under way, so a run that failed for a lock held elsewhere is tried again until the timeout.
apt_get() {
    local deadline=$((SECONDS + apt_lock_timeout)) errors status
    errors=$(mktemp)
    while :; do
        status=0
        apt-get -o "DPkg::Lock::Timeout=$apt_lock_timeout" "$@" 2>"$errors" || status=$?
        cat "$errors" >&2
        if ((status == 0)) || ! grep -qE 'Could not get lock|Unable to lock' "$errors" ||
            ((SECONDS >= deadline)); then
            rm -f "$errors"
            return "$status"
        fi
        echo "apt-get: another package install holds the lock; waiting" >&2
        sleep 5
    done
}

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing ${missing[*]}" >&2
        if ! apt_get install -y -q "${missing[@]}" >/dev/null; then
            apt_get update -q >/dev/null && apt_get install -y -q "${missing[@]}" >/dev/null
        fi
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# What every build of the project needs.
base_packages=(cmake ninja-build g++ libsqlite3-dev nlohmann-json3-dev libgtest-dev dash zsh)
