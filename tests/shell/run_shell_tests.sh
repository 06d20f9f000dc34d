#!/usr/bin/env bash
# The window tests under a private X server and session bus.
#   run_shell_tests.sh bridge <build dir>   the page bridge test program
#   run_shell_tests.sh process <build dir>  the real executable: window, close, --dev
#   run_shell_tests.sh journey <build dir>  sign-in to sign-out in the window by keyboard, against the fakes
#   run_shell_tests.sh journey-scale2 <build dir>
#                                           the same at GDK_SCALE=2 on a 3840x2160 screen
#   run_shell_tests.sh look <build dir>     the page's look in the window, with screenshots
#   run_shell_tests.sh look-scale2 <build dir>
#                                           the same at GDK_SCALE=2 on a 3840x2160 screen
#   run_shell_tests.sh keyring-no-default|keyring-locked <build dir>
#                                           start-up and sign-in with a keyring that would prompt
# Every run gets its own temporary home, so nothing of the user's is touched
# and parallel runs do not meet.
set -euo pipefail
suite=$1
build=$(cd "$2" && pwd)

if [ -z "${TFB_SHELL_TEST_INNER:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/data" "$work/config" "$work/cache" "$work/runtime"
  chmod 700 "$work/runtime"
  export TFB_SHELL_TEST_INNER=1 TFB_SHELL_TEST_WORK="$work"
  export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
  export XDG_RUNTIME_DIR="$work/runtime"
  # No portal in the test session; GTK's own file chooser stands in for the
  # portal's. The journey listens as a screen reader does: its window keeps
  # accessibility on, and the session's own accessibility bus is started below.
  # The other suites run without one.
  export GTK_USE_PORTAL=0 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
  case "$suite" in
  journey | journey-scale2) unset NO_AT_BRIDGE ;;
  *) export NO_AT_BRIDGE=1 ;;
  esac
  # The tests run as root in CI, where WebKit's sandbox cannot be set up.
  if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
  screen=1920x1200x24
  if [ "${suite%-scale2}" != "$suite" ]; then
    screen=3840x2160x24
    export GDK_SCALE=2
  fi
  exec xvfb-run -a -s "-screen 0 $screen -nolisten tcp" \
    dbus-run-session -- "$0" "$@"
fi

work=$TFB_SHELL_TEST_WORK
title="Vornak Termforgebox"
tool="$build/bin/x_window_tool"
app="$build/bin/termforgebox"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts the program with the given arguments, waits for its window and
# leaves its pid in $pid; output goes to $work/out.<n> and $work/err.<n>.
start_program() {
  local n=$1
  shift
  "$app" "$@" >"$work/out.$n" 2>"$work/err.$n" &
  pid=$!
  "$tool" wait "$title" 120 || { cat "$work/err.$n" >&2; fail "no window titled '$title'"; }
}

close_and_wait() {
  "$tool" close "$title"
  local status=0
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && { kill "$pid"; fail "the program did not end after the close request"; }
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit code $status after closing"
}

case "$suite" in
bridge)
  exec "$build/bin/shell_window_test"
  ;;
journey | journey-scale2 | look | look-scale2)
  if [ "${suite%-scale2}" = journey ]; then
    # The accessibility bus of this session (never the user's): the launcher
    # answers org.a11y.Bus on the session bus and starts the registry.
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/a11y-bus.log" 2>&1 &
    for _ in $(seq 1 100); do
      gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
      sleep 0.1
    done
    gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress >/dev/null ||
      fail "no accessibility bus: $(cat "$work/a11y-bus.log")"
  fi
  # A throw-away login keyring, unlocked, so that the sign-in keeps its token
  # in a real Secret Service and no unlock prompt waits for an answer.
  printf 'journey-keyring-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    fail "gnome-keyring-daemon did not start"
  exec "$build/bin/${suite%-scale2}_test"
  ;;
keyring-no-default)
  # The service answers, but no login keyring was ever made, so there is no
  # default collection: writing to it would ask for a new keyring password.
  gnome-keyring-daemon --start --components=secrets >/dev/null || fail "gnome-keyring-daemon did not start"
  alias=$(gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
    -m org.freedesktop.Secret.Service.ReadAlias default) || fail "the Secret Service does not answer"
  [ "$alias" = "(objectpath '/',)" ] || fail "the keyring has a default collection: $alias"
  TFB_KEYRING_STATE=no-default exec "$build/bin/keyring_startup_test"
  ;;
keyring-locked)
  # A login keyring holding a token of an earlier sign-in, then locked, as
  # after a log-in that did not unlock it: reading or writing would prompt.
  printf 'locked-keyring-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    fail "gnome-keyring-daemon did not start"
  printf 'keyring-token-77e' | secret-tool store --label=token service com.vornak.termforgebox username user_token ||
    fail "secret-tool could not store the earlier token"
  login=/org/freedesktop/secrets/collection/login
  gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
    -m org.freedesktop.Secret.Service.Lock "[objectpath '$login']" >/dev/null || fail "the keyring did not lock"
  locked=$(gdbus call --session -d org.freedesktop.secrets -o "$login" \
    -m org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked)
  [ "$locked" = "(<true>,)" ] || fail "the login keyring is not locked: $locked"
  TFB_KEYRING_STATE=locked exec "$build/bin/keyring_startup_test"
  ;;
process)
  # The program's start-up stores nothing, but its token storage probes the
  # Secret Service: an unlocked throw-away keyring keeps a prompt window off
  # the test display.
  printf 'process-keyring-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    fail "gnome-keyring-daemon did not start"
  # An application-data folder left wider by an earlier run is narrowed to
  # 0700 at start-up, its contents kept.
  app_data="$work/data/com.vornak.termforgebox"
  mkdir -p "$app_data" && chmod 0755 "$app_data" && echo keep >"$app_data/kept"
  # With --dev: the window, its size and minimum, a screenshot, and the close line.
  start_program 1 --dev
  [ "$(stat -c %a "$app_data")" = 700 ] || fail "application-data folder mode $(stat -c %a "$app_data")"
  [ "$(cat "$app_data/kept")" = keep ] || fail "the application-data folder lost a file"
  window_class=$("$tool" class "$title")
  [ -n "$window_class" ] || fail "the window has no class"
  geometry=$("$tool" geometry "$title")
  [ "$geometry" = "1650x1000 min 1650x1000" ] || fail "geometry '$geometry'"
  # Screenshot once the page has painted (a blank window has a handful of
  # colours, the page many).
  painted=""
  for _ in $(seq 1 60); do
    import -window root "$build/shell-window.png"
    if [ "$(identify -format %k "$build/shell-window.png")" -gt 16 ]; then painted=1 && break; fi
    sleep 1
  done
  [ -n "$painted" ] || fail "the page did not paint within a minute"
  close_and_wait
  grep -qxF "[APP] Window close requested, clearing user state..." "$work/out.1" ||
    fail "no close line on standard output: $(cat "$work/out.1")"

  # Without --dev (the switch must match exactly): nothing reaches either stream.
  start_program 2 --DEV --dev=1
  close_and_wait
  [ ! -s "$work/out.2" ] || fail "standard output kept without --dev: $(cat "$work/out.2")"
  [ ! -s "$work/err.2" ] || fail "standard error kept without --dev: $(cat "$work/err.2")"

  # --dev after other arguments keeps the diagnostics.
  start_program 3 first --dev
  close_and_wait
  grep -qxF "[APP] Window close requested, clearing user state..." "$work/out.3" || fail "--dev not found later"

  # GTK reads no option: a foreign display, program name or class changes
  # neither where the window opens nor its class, nor WebKit's folders.
  start_program 4 --display=:987 --name=x --class=y --gtk-debug=all
  other_class=$("$tool" class "$title")
  [ "$other_class" = "$window_class" ] || fail "window class '$other_class' instead of '$window_class'"
  close_and_wait
  for folder in "$work/data/x" "$work/cache/x" "$work/config/x" "$work/data/y" "$work/cache/y"; do
    [ ! -e "$folder" ] || fail "$folder was made after --name/--class"
  done

  # Under a file-size limit, and started with SIGXFSZ at its default (so an
  # ignored signal of the test's own parent cannot pass for the program's),
  # the start-up ignores the signal: a write past the limit then fails as a
  # disk error instead of ending the program.
  prlimit --fsize=8388608 env --default-signal=XFSZ "$app" >"$work/out.5" 2>"$work/err.5" &
  pid=$!
  "$tool" wait "$title" 120 || { cat "$work/err.5" >&2; fail "no window under a file-size limit"; }
  [ "$(awk '/^Max file size/ {print $4}' "/proc/$pid/limits")" = 8388608 ] || fail "the file-size limit is not in place"
  ignored=$(awk '/^SigIgn:/ {print $2}' "/proc/$pid/status")
  (((16#$ignored >> 24) & 1)) || fail "SIGXFSZ is not ignored after start-up (SigIgn $ignored)"
  close_and_wait
  echo "window process checks passed; screenshot: $build/shell-window.png"
  ;;
*)
  fail "unknown suite $suite"
  ;;
esac
