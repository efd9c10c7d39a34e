# The packages of an upgrade, installed as an operator installs them: the
# previous release's Debian package, built from its commit in this repository,
# and this build tree's package; each goes into dpkg roots of their own below
# OUT_DIR (dpkg --root, a status database of its own, nothing of this host
# touched):
#   previous/  the previous release installed;
#   unedited/  the previous release, then this package over it;
#   edited/    the previous release, its Nagios file edited by the operator,
#              then this package over it with --force-confold (what an
#              unattended upgrade that keeps local changes does).
# It checks what dpkg did: a higher version, the unedited Nagios file replaced
# by the new one, the edited one kept with the new one beside it.
# The previous release's package is kept in BUILD_DIR/upgrade-previous/<commit>/.
# Usage: upgrade_packages.sh SOURCE_DIR BUILD_DIR OUT_DIR
set -euo pipefail
source=$1 build=$2 out=$3

# The commit of the previous release (25): the tree as packaged before the
# round that renamed the scheduler definitions began. A new release sets the
# commit of the one before it here.
previous_release=df2b9caff1155d94b7ec4026e9c4d9e417449ae0
nagios_file=etc/nagios-plugins/config/quorvel.cfg

die() {
    echo "FAIL: $*"
    exit 1
}

has_previous() { git -C "$source" cat-file -e "$previous_release^{commit}" 2> /dev/null; }
# A shallow clone lacks the history: its origin is asked for the one commit, or for the whole history.
if ! has_previous && [[ "$(git -C "$source" rev-parse --is-shallow-repository 2> /dev/null)" == true ]]; then
    git -C "$source" fetch -q --depth=1 origin "$previous_release" 2> /dev/null ||
        git -C "$source" fetch -q --unshallow origin 2> /dev/null || true
fi
if ! has_previous; then
    die "the previous release's commit $previous_release is not in $source (a shallow clone? git fetch --unshallow)"
fi

# The previous release's package, built once per build tree; the tests that start together wait for the one
# that builds it.
cache="$build/upgrade-previous/$previous_release"
mkdir -p "$build/upgrade-previous"
exec 9> "$build/upgrade-previous/lock"
flock 9
previous_deb=$(find "$cache" -maxdepth 1 -name 'quorvel_*.deb' ! -name '*dbgsym*' 2> /dev/null | head -n 1 || true)
if [[ -z "$previous_deb" ]]; then
    rm -rf "$cache"
    mkdir -p "$cache/src"
    git -C "$source" archive "$previous_release" | tar -x -C "$cache/src"
    if ! { cmake -S "$cache/src" -B "$cache/build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF \
        -DQUORVEL_BENCH=OFF && cmake --build "$cache/build" &&
        (cd "$cache/build" && cpack -G DEB -B "$cache"); } > "$cache/build.log" 2>&1; then
        tail -n 40 "$cache/build.log"
        die "building the previous release's package"
    fi
    previous_deb=$(find "$cache" -maxdepth 1 -name 'quorvel_*.deb' ! -name '*dbgsym*' | head -n 1)
    [[ -n "$previous_deb" ]] || die "the previous release's build made no package"
fi

flock -u 9

mkdir -p "$out/new"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/new" > "$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    die "cpack -G DEB of this tree"
fi
new_deb=$(find "$out/new" -maxdepth 1 -name 'quorvel_*.deb' ! -name '*dbgsym*' | head -n 1)
[[ -n "$new_deb" ]] || die "cpack made no package of this tree"

previous_version=$(dpkg-deb -f "$previous_deb" Version)
new_version=$(dpkg-deb -f "$new_deb" Version)
dpkg --compare-versions "$new_version" gt "$previous_version" ||
    die "this package's version $new_version is not above the previous release's $previous_version"

# dpkg_root ROOT ARGS...: dpkg on the root's own status database.
dpkg_root() {
    local root=$1
    shift
    dpkg --root="$root" --log=/dev/null --force-unsafe-io "$@" > "$root.dpkg.log" 2>&1 ||
        { cat "$root.dpkg.log"; die "dpkg --root=$root $*"; }
}
for root in previous unedited edited; do
    rm -rf "${out:?}/$root"
    mkdir -p "$out/$root/var/lib/dpkg/info" "$out/$root/var/lib/dpkg/updates"
    touch "$out/$root/var/lib/dpkg/status"
    dpkg_root "$out/$root" --force-depends -i "$previous_deb"
done
echo "# changed by the operator" >> "$out/edited/$nagios_file"
cp "$out/edited/$nagios_file" "$out/edited.before"
dpkg_root "$out/unedited" --force-depends -i "$new_deb"
dpkg_root "$out/edited" --force-depends --force-confdef --force-confold -i "$new_deb"

dpkg-deb --fsys-tarfile "$new_deb" | tar -xO "./$nagios_file" > "$out/new.cfg"
cmp -s "$out/unedited/$nagios_file" "$out/new.cfg" || die "the unedited Nagios file was not replaced"
cmp -s "$out/edited/$nagios_file" "$out/edited.before" || die "the edited Nagios file was not kept"
cmp -s "$out/edited/$nagios_file.dpkg-dist" "$out/new.cfg" || die "no new Nagios file beside the edited one"
for root in unedited edited; do
    installed=$(dpkg-query --admindir="$out/$root/var/lib/dpkg" -W -f '${Version}' quorvel)
    [[ "$installed" == "$new_version" ]] || die "$root: quorvel $installed installed, not $new_version"
done
echo "upgraded $previous_version -> $new_version"
