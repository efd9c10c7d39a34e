#!/bin/bash
# Splits the debugging symbols out of a binary package, as Debian's own tools
# do: every ELF file in PACKAGE.deb is stripped (symbols, .comment and .note,
# keeping its build ID) and linked to its debugging information, which goes to
# <name>-dbgsym_<version>_<arch>.deb in DBGSYM_DIR (default: beside it), under
# /usr/lib/debug/.build-id/<first two hex digits>/<rest>.debug, where debuggers
# look it up by the build ID. Both packages get their md5sums and
# Installed-Size anew. A package without ELF files is left as it is.
# Usage: split-debug-symbols.sh PACKAGE.deb [DBGSYM_DIR]
set -euo pipefail
deb=$(realpath "$1")
out_dir=$(realpath "${2:-$(dirname "$deb")}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
main="$work/main" dbgsym="$work/dbgsym"
dpkg-deb --raw-extract "$deb" "$main"

build_ids=()
while IFS= read -r -d '' file; do
  [[ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" == '177ELF' ]] || continue
  id=$(LC_ALL=C readelf --notes "$file" | sed -n 's/^ *Build ID: *//p')
  if [[ ! "$id" =~ ^[0-9a-f]{3,}$ ]]; then
    echo "split-debug-symbols.sh: no build ID in ${file#"$main"/}" >&2
    exit 1
  fi
  debug="$dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  mkdir -p "$(dirname "$debug")"
  objcopy --only-keep-debug --compress-debug-sections "$file" "$debug"
  chmod 0644 "$debug"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
  objcopy --add-gnu-debuglink="$debug" "$file"
  build_ids+=("$id")
done < <(find "$main" -path "$main/DEBIAN" -prune -o -type f -print0)
if ((${#build_ids[@]} == 0)); then
  exit 0
fi

# md5sums of every file, paths relative to the root; Installed-Size in KiB.
md5sums() { (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum); }
installed_size() { du -sk --apparent-size --exclude=DEBIAN "$1" | cut -f1; }
field() { sed -n "s/^$1: //p" "$main/DEBIAN/control"; }

md5sums "$main" > "$main/DEBIAN/md5sums"
sed -i "s/^Installed-Size: .*/Installed-Size: $(installed_size "$main")/" "$main/DEBIAN/control"

package=$(field Package) version=$(field Version) arch=$(field Architecture)
# The documentation is the main package's: the strict dependency makes the link valid.
mkdir -p "$dbgsym/usr/share/doc"
ln -s "$package" "$dbgsym/usr/share/doc/$package-dbgsym"
mkdir -p "$dbgsym/DEBIAN"
md5sums "$dbgsym" > "$dbgsym/DEBIAN/md5sums"
cat > "$dbgsym/DEBIAN/control" <<CONTROL
Package: $package-dbgsym
Source: $package
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $arch
Maintainer: $(field Maintainer)
Installed-Size: $(installed_size "$dbgsym")
Depends: $package (= $version)
Section: debug
Priority: optional
Description: debug symbols for $package
Build-Ids: ${build_ids[*]}
CONTROL

dpkg-deb --root-owner-group --build "$main" "$deb" > /dev/null
dpkg-deb --root-owner-group --build "$dbgsym" "$out_dir/${package}-dbgsym_${version}_${arch}.deb" > /dev/null
