# Sourced by the set-up scripts: install_debs LABEL PACKAGE... installs with
# apt-get those of the Debian packages that are not installed yet.
install_debs() {
    local label="$1" deb
    shift
    local missing=()
    for deb in "$@"; do
        dpkg-query -W -f='${Status}' "$deb" 2>/dev/null | grep -q "ok installed" || missing+=("$deb")
    done
    if ((${#missing[@]})); then
        echo "$label: installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}
