#!/usr/bin/env bash
# Installs friendlink where the README's deployment expects it, under DESTDIR when that is set:
#   PREFIX/bin/friendlink                      the binary (PREFIX defaults to /usr/local)
#   PREFIX/share/friendlink/                   schema.sql, nginx.conf, friendlink.service,
#                                              config.example.yaml and index.html, for reference
#   /etc/systemd/system/friendlink.service     the unit, its ExecStart pointing at the binary
#   /etc/nginx/conf.d/friendlink.conf.example  the nginx server block, to copy and edit
#   /etc/friendlink/index.html                 the page template; a changed one is kept beside
#                                              it as index.html.old
#   /etc/friendlink/config.yaml                from config.example.yaml, only when there is none
# The binary is built in build/release unless BINARY names one already built. Installed into the
# running system (no DESTDIR) as root, the system user friendlink is made when it is missing, and
# /etc/friendlink is made readable by it alone. Secrets and systemctl are left to the operator.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-/usr/local}
destination=${DESTDIR:-}

binary=${BINARY:-}
if [ -z "$binary" ]; then
  scripts/install-packages.sh scripts/packages-run.txt
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target friendlink
  binary=build/release/service/friendlink
fi

share=$destination$prefix/share/friendlink
etc=$destination/etc/friendlink
install -d "$destination$prefix/bin" "$share" "$destination/etc/systemd/system" \
  "$destination/etc/nginx/conf.d"
install -m 755 "$binary" "$destination$prefix/bin/friendlink"
install -m 644 db/schema.sql deploy/nginx.conf deploy/friendlink.service config.example.yaml \
  index.html "$share/"
sed "s|^ExecStart=.*|ExecStart=$prefix/bin/friendlink|" deploy/friendlink.service \
  >"$destination/etc/systemd/system/friendlink.service"
chmod 644 "$destination/etc/systemd/system/friendlink.service"
install -m 644 deploy/nginx.conf "$destination/etc/nginx/conf.d/friendlink.conf.example"

group=
if [ -z "$destination" ] && [ "$(id -u)" -eq 0 ]; then
  if ! id -u friendlink >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin friendlink
  fi
  group=friendlink
fi
install -d -m 750 ${group:+-g "$group"} "$etc"
if [ -f "$etc/index.html" ] && ! cmp -s index.html "$etc/index.html"; then
  cp -p "$etc/index.html" "$etc/index.html.old"
  echo "Kept the page template you had as $etc/index.html.old."
fi
install -m 640 ${group:+-g "$group"} index.html "$etc/index.html"
if [ ! -f "$etc/config.yaml" ]; then
  install -m 640 ${group:+-g "$group"} config.example.yaml "$etc/config.yaml"
  echo "Wrote $etc/config.yaml from the example: edit it before the first start."
fi
echo "Installed friendlink in $destination$prefix; the unit is $destination/etc/systemd/system/friendlink.service."
