# Sourced by the scripts: makes sure Debian packages are installed.
# As root it installs what is missing; otherwise it prints the one apt-get line to run.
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
        if ! apt-get install -y -q "${missing[@]}" >/dev/null; then
            apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null
        fi
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# What every build of the project needs.
base_packages=(cmake ninja-build g++ libsqlite3-dev nlohmann-json3-dev libgtest-dev dash zsh)
