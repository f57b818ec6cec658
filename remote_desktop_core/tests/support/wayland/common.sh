# Shared by the headless Wayland session scripts (sourced, not run).
# Where the patched ScreenCast backend is built and found.
rd_backend_version=0.7.0-1
rd_backend_dir=${RD_WAYLAND_BACKEND_DIR:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/remote-desktop-tests/xdpw-$rd_backend_version-pixman}
rd_backend_bin=$rd_backend_dir/xdg-desktop-portal-wlr
