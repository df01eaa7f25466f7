#!/usr/bin/env bash
# Installs what the service needs, builds it, makes sure its database is there, and runs it in
# the foreground. With no config.yaml, one is written from config.example.yaml with a fresh
# database password, and with FRIENDLINK_PORT and FRIENDLINK_MYSQL_HOST when they are set
# (`make run FRIENDLINK_PORT=127.0.0.1:28383 FRIENDLINK_MYSQL_HOST=127.0.0.1:23307`). A setting
# in the environment (FRIENDLINK_<KEY> or FRIENDLINK_<KEY>_FILE) wins over config.yaml here as it
# does in the service. When a server answers at MYSQL_HOST, it must accept the configured user
# and password, or the run ends saying so; otherwise a private MariaDB server is started with its
# data in .mariadb/ (kept between runs), its user given the configured password, and it is
# stopped again on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/install-packages.sh scripts/packages-run.txt
# BINARY names a build to run instead of the release build made here.
binary=${BINARY:-}
if [ -z "$binary" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target friendlink
  binary=build/release/service/friendlink
fi

if [ ! -f config.yaml ]; then
  /usr/bin/python3 - <<'PYTHON'
import base64, json, os, re
text = open("config.example.yaml", encoding="utf-8").read()
# JSON strings are YAML's double-quoted scalars.
values = {"MYSQL_PASS": json.dumps(base64.urlsafe_b64encode(os.urandom(18)).decode())}
for key in ("PORT", "MYSQL_HOST"):
    if os.environ.get("FRIENDLINK_" + key):
        values[key] = json.dumps(os.environ["FRIENDLINK_" + key])
if os.environ.get("FRIENDLINK_PORT"):
    values["DOMAIN"] = json.dumps("localhost:" + os.environ["FRIENDLINK_PORT"].rpartition(":")[2])
for key, value in values.items():
    text = re.sub(r"^(  %s:).*$" % key, lambda match: match.group(1) + " " + value, text,
                  count=1, flags=re.MULTILINE)
descriptor = os.open("config.yaml", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
with os.fdopen(descriptor, "w", encoding="utf-8") as f:
    f.write(text)
PYTHON
  echo "Wrote config.yaml; set DISCORD_TOKEN in it to your bot's token."
fi

# The value of a setting as the service will see it: FRIENDLINK_<KEY>, the file that
# FRIENDLINK_<KEY>_FILE names (less one trailing line feed), or config.yaml.
setting() {
  /usr/bin/python3 -c '
import os, sys, yaml
key = sys.argv[1]
if os.environ.get("FRIENDLINK_" + key):
    print(os.environ["FRIENDLINK_" + key])
elif os.environ.get("FRIENDLINK_" + key + "_FILE"):
    value = open(os.environ["FRIENDLINK_" + key + "_FILE"], encoding="utf-8").read()
    print(value[:-1] if value.endswith("\n") else value)
else:
    document = yaml.safe_load(open("config.yaml")) or {}
    value = (document.get("config") or {}).get(key)
    print("" if value is None else value)' "$1"
}
db_name=$(setting MYSQL_DB)
db_user=$(setting MYSQL_USER)
db_pass=$(setting MYSQL_PASS)
db_address=$(setting MYSQL_HOST)
db_host=${db_address%:*}
db_port=${db_address##*:}
[ "$db_port" != "$db_address" ] || db_port=3306
[ -n "$db_host" ] || db_host=127.0.0.1

reachable() { (exec 3<>"/dev/tcp/$db_host/$db_port") 2>/dev/null; }

if reachable; then
  # A server of the operator's, or a private one still running: it must take our credentials.
  if ! failure=$(MYSQL_PWD=$db_pass mariadb --no-defaults --protocol=TCP -h "$db_host" \
      -P "$db_port" -u "$db_user" -D "$db_name" -e 'SELECT 1' 2>&1 >/dev/null); then
    cat >&2 <<TEXT
A server answers at $db_host:$db_port (MYSQL_HOST), but it does not let MYSQL_USER "$db_user"
sign in with MYSQL_PASS to MYSQL_DB "$db_name":
  $failure
Either put that server's database, user and password into config.yaml, or give MYSQL_HOST a
free port (for example FRIENDLINK_MYSQL_HOST=127.0.0.1:23307 make run) for a private server.
TEXT
    exit 1
  fi
  echo "Using the MySQL server at $db_host:$db_port named in config.yaml."
else
  data=$top/.mariadb
  mkdir -p "$data"
  owner=$(id -un)
  if [ ! -d "$data/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$owner" --datadir="$data/data" \
      --auth-root-authentication-method=socket >"$data/install.log" 2>&1
  fi
  mariadbd --no-defaults --user="$owner" --datadir="$data/data" --socket="$data/mysqld.sock" \
    --port="$db_port" --bind-address="$db_host" --pid-file="$data/mysqld.pid" \
    --log-error="$data/error.log" >>"$data/console.log" 2>&1 &
  server=$!
  trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 1 300); do
    [ -S "$data/mysqld.sock" ] && mariadb --no-defaults -S "$data/mysqld.sock" -uroot -e 'SELECT 1' \
      >/dev/null 2>&1 && break
    kill -0 "$server" 2>/dev/null || { cat "$data/console.log" "$data/error.log"; exit 1; }
    sleep 0.1
  done
  sql_string() { printf "'%s'" "$(printf '%s' "$1" | sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g")"; }
  sql_name() { printf '`%s`' "$(printf '%s' "$1" | sed 's/`/``/g')"; }
  mariadb --no-defaults -S "$data/mysqld.sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS $(sql_name "$db_name") CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS $(sql_string "$db_user")@'localhost' IDENTIFIED BY $(sql_string "$db_pass");
CREATE USER IF NOT EXISTS $(sql_string "$db_user")@'127.0.0.1' IDENTIFIED BY $(sql_string "$db_pass");
ALTER USER $(sql_string "$db_user")@'localhost' IDENTIFIED BY $(sql_string "$db_pass");
ALTER USER $(sql_string "$db_user")@'127.0.0.1' IDENTIFIED BY $(sql_string "$db_pass");
GRANT SELECT, INSERT, UPDATE, DELETE ON $(sql_name "$db_name").* TO $(sql_string "$db_user")@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON $(sql_name "$db_name").* TO $(sql_string "$db_user")@'127.0.0.1';
SQL
  # Applied on every run: tables that exist are kept, and gain the columns added since.
  mariadb --no-defaults -S "$data/mysqld.sock" -uroot "$db_name" <db/schema.sql
  echo "Private MariaDB server running on $db_host:$db_port with its data in .mariadb/."
fi

"$binary"
