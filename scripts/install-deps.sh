#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need (Debian 12). Idempotent:
# returns at once when every package is present.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev qt6-httpserver-dev
  qml6-module-qtqml qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-window qml6-module-qtquick-layouts qml6-module-qtqml-workerscript qml6-module-qtqml-models
  qml6-module-qttest qt6-qpa-plugins libqt6svg6 qt6-translations-l10n
  qcoro-qt6-dev libbotan-2-dev qtkeychain-qt6-dev libsecret-1-0 nlohmann-json3-dev fonts-dejavu-core fonts-noto-color-emoji
  xvfb xauth x11-utils x11-apps imagemagick libgl1-mesa-dri trayer
  gnome-keyring libsecret-tools dbus v2ray openssl nodejs
  libqrencode-dev libzbar-dev fonts-material-design-icons-iconfont
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian: accept any working node.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
