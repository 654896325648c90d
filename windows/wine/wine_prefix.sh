# Sourced by the Wine checks: a fresh 64-bit prefix of our own, with its own
# server, and no drive mapped outside it. The caller sets root (the source
# tree), work_dir (where the prefix goes), wine_debug (Wine's log channels,
# "-all" when unset) and defines fail; afterwards tmp, log and WINEPREFIX are
# set, the current folder is the prefix's drive c:, and an exit of the caller
# stops the server and removes the prefix.
# Debian's wine64 is the 64-bit loader that the wine command runs.
if command -v dpkg-query >/dev/null; then
  "$root/scripts/install-deps.sh" wine wine64 >/dev/null
fi
command -v wine >/dev/null && command -v wineserver >/dev/null || { echo "FAIL: Wine is not installed"; exit 1; }

# Debian's Wine has no preloader, which would keep Wine's fixed addresses free
# before the system lays out a new process; with the layout randomised, a Wine
# process now and then finds the page of its shared user data taken and ends
# at once with exit code 1 ("failed to map the shared user data: c0000018"),
# whatever program it was to run. Wine's processes, and the programs they
# start, run with the layout fixed.
# Where the system refuses that, the check runs as before and says so.
machine=$(uname -m)
if setarch "$machine" --addr-no-randomize true 2>/dev/null; then
  wine() { setarch "$machine" --addr-no-randomize wine "$@"; }
else
  echo "note: the address space layout stays randomised (setarch refused); a Wine process may fail to start"
fi

# A fresh 64-bit prefix of our own, quiet, without a display, without the
# mono and gecko installers and without a debugger for a crashed program; the
# channels of wine_debug go to the log, which a failure shows.
mkdir -p "$work_dir"
work_dir=$(readlink -f "$work_dir")
tmp=$(mktemp -d "$work_dir/wine.XXXXXX")
export WINEPREFIX=$tmp/prefix WINEARCH=win64 HOME=$tmp/home
export WINEDEBUG=${wine_debug:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
mkdir -p "$WINEPREFIX" "$HOME"
log=$tmp/wine.log
: >"$log"

server_pid=
stop_server() {
  # An interrupted server ends every process of its prefix before it exits;
  # a terminated one would leave them behind.
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # What the server leaves in /tmp: its folder, and Debian's private parent.
  if [ -n "${server_dir:-}" ]; then
    rm -rf "${server_dir:?}/$server_name"
    case $server_dir in /tmp/wine-*) rmdir "$server_dir" 2>/dev/null || true ;; esac
  fi
  rm -rf "$tmp"
}
trap stop_server EXIT
trap 'exit 1' HUP INT TERM

# Our own server for this prefix, stopped by its process id at the end. Wine
# clients find it by its socket, named from the prefix's device and inode in
# /tmp/.wine-<uid> or, as Debian builds it, in the private folder of /tmp
# that the prefix's file "wineserver" names.
server_name=server-$(stat -c '%d %i' "$WINEPREFIX" | xargs printf '%x-%x')
server_folder() {
  if [ -f "$WINEPREFIX/wineserver" ]; then
    echo "/tmp/$(cat "$WINEPREFIX/wineserver")"
  else
    echo "/tmp/.wine-$(id -u)"
  fi
}
wineserver -f -p </dev/null >>"$log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  [ -S "$(server_folder)/$server_name/socket" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "wineserver: it did not start"
  sleep 0.05
done
[ -S "$(server_folder)/$server_name/socket" ] || fail "wineserver: no socket in $(server_folder)/$server_name"
server_dir=$(server_folder)

# Wine's own programs are started by their full path, which the loader runs
# directly. A bare name ("wine reg") goes through start.exe and the shell's
# ShellExecuteEx, one more process and the desktop's user interface code
# between the check and the program; on a loaded machine that hand-over has
# failed now and then ("ShellExecuteEx failed: Internal error").
wine_tool() {
  local tool=$1
  shift
  wine "C:\\windows\\system32\\$tool.exe" "$@"
}

# The first program run in a new prefix makes it (an explicit "wineboot -i"
# would make it twice, with a second service manager that knows half of the
# services).
(cd "$tmp" && wine_tool cmd /c exit </dev/null >>"$log" 2>&1) || fail "wine: the prefix was not made"
cd "$WINEPREFIX/drive_c"

# No drive mapped outside the prefix: only c: stays, and the user folders
# Wine links into the home folder go.
outside_links() {
  find "$WINEPREFIX" -type l | while read -r link; do
    case $(readlink -f "$link") in "$WINEPREFIX"/*) ;; *) echo "$link" ;; esac
  done
}
find "$WINEPREFIX/dosdevices" -mindepth 1 -maxdepth 1 ! -name c: -exec rm -f {} +
outside_links | xargs -r rm -f
