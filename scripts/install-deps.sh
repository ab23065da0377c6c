#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test Tessalune Desktop.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang-format git
  # toolkit and webview
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # async runtime, HTTP, JSON, logging
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  # keyring, tray menu, the cookie database check, crypto, compression, X key grabs
  libsecret-1-dev libdbusmenu-glib-dev libsqlite3-dev libssl-dev libbrotli-dev libx11-dev libxcb1-dev
  # the app lock: Argon2id for the passcode and the key that wraps the seed
  libsodium-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets: clang with its libFuzzer and sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # real peers for integration and end-to-end tests
  xvfb xauth dbus dbus-x11 dbus-daemon gnome-keyring libsecret-tools
  python3 systemd nodejs xdotool
  # a headless Wayland compositor for the Wayland smoke test
  weston
  # the desktop's own link routing and entry checks (deep links, autostart)
  libglib2.0-bin xdg-utils desktop-file-utils
  # the desktop's proxy choice (GNOME's settings through glib-networking), set in tests with
  # gsettings; real HTTP and SOCKS5 proxies for the proxy tests
  glib-networking gsettings-desktop-schemas tinyproxy microsocks
  # a real tray host for the tray icon (the panel's systray plugin hosts StatusNotifierItems)
  # and screenshots of it
  xfce4-panel imagemagick
  # a real notification daemon with buttons, for the notification actions' end-to-end run
  dunst
  # update signatures made by the real tool (key presses come from xdotool above)
  minisign
  # fonts so that pages render under Xvfb
  fonts-dejavu-core
  # packaging and its checks
  dpkg-dev desktop-file-utils appstream lintian
  # translations: msgfmt, xgettext and msgcmp (CMake's FindGettext)
  gettext
  # screenshots of the demo (scripts/screenshots.sh); the D-Bus test peers of the e2e suite
  python3-gi gir1.2-gtk-3.0
  # the accessibility bus (at-spi-bus-launcher, the registry) and its GObject client, with
  # which the e2e suite reads the windows as a screen reader does
  at-spi2-core gir1.2-atspi-2.0
  # media and spelling in the web view, as the package recommends them
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav hunspell-en-us
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
