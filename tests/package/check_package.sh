#!/usr/bin/env bash
# The Debian package, made from the executable of an existing build:
#   check_package.sh <source dir> <build dir> <version> <application id>
# Its control fields and file list, its dependencies against the libraries
# the executable needs, no build path inside, the desktop entry and the
# AppStream data through their validators, lintian, apt's resolution on this
# machine and on one with nothing installed, an install and purge into a
# private dpkg database, and the unpacked program started through its desktop
# entry under Xvfb up to the sign-in panel. Nothing outside a temporary folder
# is changed.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ -z "${TFB_PACKAGE_TEST_INNER:-}" ]; then
  source_dir=$(cd "$1" && pwd)
  build=$(cd "$2" && pwd)
  version=$3
  app_id=$4
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  arch=$(dpkg --print-architecture)

  deb=$("$source_dir/scripts/package" --from-build "$build" --output "$work" | tail -n 1)
  [ "$deb" = "$work/termforgebox_${version}_$arch.deb" ] || fail "package written as '$deb'"

  # Control fields.
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = termforgebox ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not the program's $version"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
  [ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
  [ "$(field Recommends)" = "gnome-keyring | org.freedesktop.secrets" ] || fail "Recommends: $(field Recommends)"
  depends=$(field Depends)
  depended=$(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/^ *//; s/ *$//' | sort -u)
  # Every library the executable loads directly comes from a package named in
  # Depends; nothing of the build, the tests or the page's tooling is there.
  dpkg-deb -x "$deb" "$work/root"
  exe=$work/root/usr/bin/termforgebox
  for library in $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldd "$exe" | awk -v lib="$library" '$1 == lib { print $3 }')
    [ -n "$path" ] && [ "$path" != "not" ] || fail "$library does not resolve"
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path") || fail "no package holds $path"
    owner=${owner%%:*}
    grep -qxF "$owner" <<<"$depended" || fail "$library comes from $owner, which Depends does not name: $depends"
  done
  forbidden='-dev$|^(gcc|g\+\+|cpp|clang|llvm)(-[0-9]+)?$|^(nodejs|npm|cmake|ninja-build|chromium|xvfb|xauth|googletest|libimage-exiftool-perl|exiv2|libvips-tools|imagemagick|sqlite3|lintian)$'
  if bad=$(grep -E -- "$forbidden" <<<"$depended"); then fail "Depends names $bad"; fi

  # The file list, exactly: the program, its desktop files and the documents.
  expected=(
    usr/bin/termforgebox
    "usr/share/applications/$app_id.desktop"
    "usr/share/metainfo/$app_id.metainfo.xml"
    usr/share/man/man1/termforgebox.1.gz
    usr/share/doc/termforgebox/changelog.gz
    usr/share/doc/termforgebox/copyright
  )
  for size in 16 22 24 32 48 64 128 256 512; do
    expected+=("usr/share/icons/hicolor/${size}x$size/apps/$app_id.png")
    [ "$(identify -format %wx%h "$work/root/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png")" = "${size}x$size" ] ||
      fail "the ${size}px icon has another size"
  done
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)
  [ "$listed" = "$(printf '%s\n' "${expected[@]}" | sort)" ] || fail "file list:"$'\n'"$listed"
  odd=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" || ($1 !~ /^d/ && $1 != "-rw-r--r--" && $6 != "./usr/bin/termforgebox")')
  [ -z "$odd" ] || fail "owner or mode: $odd"

  # No build path: neither the source nor the build folder appears in any
  # file (the executable included), and no library search path is recorded.
  for path in "$source_dir" "$build"; do
    if found=$(grep -rlF -- "$path" "$work/root"); then fail "$path inside: $found"; fi
    while IFS= read -r -d '' compressed; do
      if zcat "$compressed" | grep -qF -- "$path"; then fail "$path inside $compressed"; fi
    done < <(find "$work/root" -name '*.gz' -print0)
  done
  if readelf -d "$exe" | grep -qE 'R(UN)?PATH'; then fail "the executable records a library path"; fi

  # The desktop entry and the AppStream data.
  desktop=$work/root/usr/share/applications/$app_id.desktop
  metainfo=$work/root/usr/share/metainfo/$app_id.metainfo.xml
  out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
  if grep -qiE 'error|warning' <<<"$out"; then fail "desktop-file-validate: $out"; fi
  key() { sed -n "s/^$1=//p" "$desktop"; }
  [ "$(key StartupWMClass)" = "$app_id" ] || fail "StartupWMClass=$(key StartupWMClass)"
  [ "$(key Icon)" = "$app_id" ] || fail "Icon=$(key Icon)"
  [ "$(key Terminal)" = false ] || fail "Terminal=$(key Terminal)"
  [ "$(key Categories)" = "Graphics;Photography;" ] || fail "Categories=$(key Categories)"
  for name in Name GenericName Comment Exec Keywords StartupNotify; do
    [ -n "$(key "$name")" ] || fail "the desktop entry has no $name"
  done
  out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli: $out"
  if grep -qE '^[EW]:' <<<"$out"; then fail "appstreamcli: $out"; fi
  grep -qF "<release version=\"$version\"" "$metainfo" || fail "the AppStream release is not $version"
  grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" || fail "launchable"
  grep -qF "<id>$app_id</id>" "$metainfo" || fail "AppStream id"

  # lintian: no error and no warning.
  out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $out"
  if grep -qE '^[EW]:' <<<"$out"; then fail "lintian: $out"; fi

  # apt resolves the package here, and on a machine with nothing installed
  # (an empty package status), where what it would install holds no build
  # or test tool either.
  # A simulation takes no lock, so an apt run beside it does not matter.
  apt=(apt-get install --simulate -o Debug::NoLocking=1)
  out=$("${apt[@]}" "$deb" 2>&1) || fail "apt-get --simulate: $out"
  grep -q '^Inst termforgebox ' <<<"$out" || fail "apt-get --simulate does not install the package: $out"
  : >"$work/empty-status"
  out=$("${apt[@]}" --no-install-recommends -o Dir::State::status="$work/empty-status" "$deb" 2>&1) ||
    fail "apt-get --simulate on an empty machine: $out"
  installed=$(awk '$1 == "Inst" { print $2 }' <<<"$out")
  grep -qx termforgebox <<<"$installed" || fail "not installed on an empty machine: $out"
  grep -qx libwebkit2gtk-4.1-0 <<<"$installed" || fail "an empty machine gets no web view library: $out"
  if bad=$(grep -E -- "$forbidden" <<<"$installed"); then fail "an empty machine would get $bad"; fi

  # Installed and purged into a private dpkg database: the purge leaves only
  # the database's own files.
  db=$work/dpkg-root
  mkdir -p "$db/var/lib/dpkg/info" "$db/var/lib/dpkg/updates"
  : >"$db/var/lib/dpkg/status"
  dpkg=(dpkg --root="$db" --force-not-root --force-depends --log=/dev/null)
  # The database knows none of the dependencies: dpkg's complaints about
  # them are expected and shown only when it fails.
  "${dpkg[@]}" --install "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg could not install the package: $(cat "$work/dpkg.log")"
  [ -x "$db/usr/bin/termforgebox" ] || fail "the install put no executable in place"
  "${dpkg[@]}" --purge termforgebox >"$work/dpkg.log" 2>&1 || fail "dpkg could not purge the package: $(cat "$work/dpkg.log")"
  if left=$(find "$db" -mindepth 1 ! -path "$db/var" ! -path "$db/var/lib" ! -path "$db/var/lib/dpkg" \
    ! -path "$db/var/lib/dpkg/*" | grep .); then
    fail "the purge left: $left"
  fi

  # The unpacked program under Xvfb, with a home of its own.
  home=$work/home
  mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  export TFB_PACKAGE_TEST_INNER=1 TFB_PACKAGE_ROOT=$work/root TFB_PACKAGE_WORK=$work TFB_APP_ID=$app_id
  export TFB_WINDOW_TOOL=$build/bin/x_window_tool
  export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
  export XDG_RUNTIME_DIR=$home/runtime
  export GTK_USE_PORTAL=0 NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
  if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
  # The libraries come from the system alone.
  unset LD_LIBRARY_PATH LD_PRELOAD
  xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" dbus-run-session -- "$0"
  echo "package checks passed: $(basename "$deb")"
  exit 0
fi

work=$TFB_PACKAGE_WORK
root=$TFB_PACKAGE_ROOT
app_id=$TFB_APP_ID
tool=$TFB_WINDOW_TOOL
title="Vornak Termforgebox"
# An unlocked throw-away keyring keeps a prompt off the display.
printf 'package-keyring-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
  fail "gnome-keyring-daemon did not start"

# The desktop entry is looked up by its id through XDG_DATA_DIRS, the
# package's folder first, as a desktop finds an installed one.
export XDG_DATA_DIRS="$root/usr/share:/usr/local/share:/usr/share"
export PATH="$root/usr/bin:/usr/bin:/bin"
entry=""
IFS=: read -ra data_dirs <<<"$XDG_DATA_HOME:$XDG_DATA_DIRS"
for dir in "${data_dirs[@]}"; do
  if [ -f "$dir/applications/$app_id.desktop" ]; then entry=$dir/applications/$app_id.desktop && break; fi
done
[ "$entry" = "$root/usr/share/applications/$app_id.desktop" ] || fail "desktop entry found at '$entry'"
exec_line=$(sed -n '/^\[Desktop Entry\]/,/^\[/ s/^Exec=//p' "$entry")
read -ra command <<<"${exec_line//%[fFuUick]/}"
((${#command[@]})) || fail "empty Exec line"

"${command[@]}" >"$work/out" 2>"$work/err" &
pid=$!
"$tool" wait "$title" 120 || { cat "$work/err" >&2; fail "no window titled '$title'"; }
[ "$(readlink -f "/proc/$pid/exe")" = "$(readlink -f "$root/usr/bin/termforgebox")" ] ||
  fail "the Exec line started $(readlink -f "/proc/$pid/exe")"
if foreign=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u | grep -vE '^/(usr/)?lib/'); then
  fail "libraries loaded from outside the system: $foreign"
fi
# The desktop groups the window with its entry by the class.
[ "$("$tool" class "$title")" = "$app_id $app_id" ] || fail "window class '$("$tool" class "$title")', entry's $app_id"

# The sign-in panel: its two fields are the only areas of their colour.
shown=""
for _ in $(seq 1 90); do
  import -window root "$work/window.png"
  fields=$(convert "$work/window.png" -fill black +opaque '#d7e8ef' -fill white -opaque '#d7e8ef' \
    -format '%[fx:round(mean*w*h)]' info:)
  if [ "$fields" -gt 40000 ]; then shown=1 && break; fi
  sleep 1
done
[ -n "$shown" ] || fail "the sign-in panel did not show within 90 s ($fields pixels of its fields)"

"$tool" close "$title"
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && { kill "$pid"; fail "the program did not end after the close request"; }
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit code $status after closing"
