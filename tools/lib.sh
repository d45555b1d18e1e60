# Sourced by the tool scripts: the tree's root, messages, the module's C++
# files (setup.py names them) and the venvs that hold a build of the module
# of their own (the sanitizer and debug builds).
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
die() { say "error: $*"; exit 1; }

# --- the module's files -----------------------------------------------------------

# setup.py's list NAME (a line `NAME = ["a", "b"]`), one item a line.
setup_list() {
    local line item items
    line=$(grep -E "^$1 = \[.*\]$" "$ROOT/setup.py") || die "setup.py has no line '$1 = [...]'"
    line=${line#*[}
    IFS=, read -r -a items <<<"${line%]}"
    for item in "${items[@]}"; do
        item=${item//\"/}
        item=${item// /}
        if [[ -n $item ]]; then printf '%s\n' "$item"; fi
    done
}

# The translation units and the headers, as paths from the root.
mapfile -t CXX_UNITS < <(setup_list SOURCES)
mapfile -t CXX_HEADERS < <(setup_list HEADERS)
((${#CXX_UNITS[@]})) || die "setup.py names no C++ sources"

# What a build of the package reads: the package directory whole (sources,
# headers, Python files, stub), whatever its files are called, and the
# project files setuptools reads.
BUILD_INPUTS=(zem setup.py pyproject.toml MANIFEST.in README.md LICENSE)

# The files of BUILD_INPUTS under DIR, one a line, from DIR.
build_files() {
    local dir=$1 p
    for p in "${BUILD_INPUTS[@]}"; do
        [[ -e $dir/$p ]] || continue
        (cd "$dir" && find "$p" -type f ! -path '*/__pycache__/*' ! -name '*.so' ! -name '*.py[cod]')
    done | LC_ALL=C sort
}

# A hash of every file a build reads under DIR (names and contents) and of
# the extra words given, such as the compile flags.
build_stamp() {
    local dir=$1; shift
    { (cd "$dir" && build_files . | tr '\n' '\0' | xargs -0 -r sha256sum); printf '%s\n' "$@"; } \
        | sha256sum | cut -d' ' -f1
}

# --- a venv with a build of its own --------------------------------------------------

# build_venv VENV PY: VENV on the interpreter PY, made anew when missing or
# made from another interpreter. It has no pip of its own: the project venv's
# pip installs into it (see PIP_INSTALL), which saves unpacking and compiling
# a second pip. Sets PIP_INSTALL, the install command of the project venv's pip
# for VENV.
build_venv() {
    local venv=$1 py=$2
    if [[ ! -x $venv/bin/python || $(cat "$venv/.zem-python" 2>/dev/null) != "$py" ]]; then
        say "creating ${venv##*/} from $py"
        rm -rf "$venv"
        "$py" -m venv --without-pip "$venv" >&2
        echo "$py" > "$venv/.zem-python"
    fi
    PIP_INSTALL=("$("$ROOT/tools/bootstrap" venv)" -m pip --python "$venv/bin/python"
        --disable-pip-version-check install -q --no-compile)
}

# install_requirements VENV PIP-ARGS...: `PIP_INSTALL PIP-ARGS` unless VENV
# has them already (files among the arguments count by their contents).
install_requirements() {
    local venv=$1; shift
    local req arg
    req=$( {
        printf '%s\n' "$@"
        for arg in "$@"; do if [[ -f $arg ]]; then cat "$arg"; fi; done
    } | sha256sum | cut -d' ' -f1)
    [[ $(cat "$venv/.zem-requirements" 2>/dev/null) == "$req" ]] && return 0
    say "installing $*"
    "${PIP_INSTALL[@]}" "$@" >&2
    echo "$req" > "$venv/.zem-requirements"
}

# install_build VENV CXXFLAGS LDFLAGS: builds the module with these extra
# flags and installs it with PIP_INSTALL, unless VENV holds that build of the
# tree's files as they are.
install_build() {
    local venv=$1 cxxflags=$2 ldflags=$3 src stamp
    stamp=$(build_stamp "$ROOT" "$cxxflags" "$ldflags")
    [[ $(cat "$venv/.zem-sources" 2>/dev/null) == "$stamp" ]] && return 0
    say "building zem${cxxflags:+ with $cxxflags}"
    # From a copy: setuptools would reuse objects of another build that it
    # finds in the tree's build/.
    src=$(mktemp -d)
    (cd "$ROOT" && build_files . | xargs -d '\n' cp --parents -t "$src")
    ZEM_STRICT=1 ZEM_CXXFLAGS="$cxxflags" ZEM_LDFLAGS="$ldflags" \
        "${PIP_INSTALL[@]}" --no-deps --no-build-isolation --force-reinstall "$src" >&2 \
        || { rm -rf "$src"; die "building zem failed"; }
    rm -rf "$src"
    echo "$stamp" > "$venv/.zem-sources"
}
