#!/usr/bin/env bash
# Installs what the service needs, builds it, makes sure its database is there, and runs it in
# the foreground. With no config.yaml, one is written from config.example.yaml with a fresh
# database password. Unless config.yaml names a MySQL server that answers, a private MariaDB
# server is started with its data in .mariadb/ (kept between runs) and stopped again on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/install-packages.sh scripts/packages-run.txt
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target friendlink

if [ ! -f config.yaml ]; then
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  sed "s/MYSQL_PASS: change-me/MYSQL_PASS: \"$password\"/" config.example.yaml >config.yaml
  chmod 600 config.yaml
  echo "Wrote config.yaml; set DISCORD_TOKEN in it to your bot's token."
fi

setting() {
  /usr/bin/python3 -c '
import sys, yaml
document = yaml.safe_load(open("config.yaml")) or {}
value = (document.get("config") or {}).get(sys.argv[1])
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
    --log-error="$data/error.log" &
  server=$!
  trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 1 300); do
    [ -S "$data/mysqld.sock" ] && mariadb --no-defaults -S "$data/mysqld.sock" -uroot -e 'SELECT 1' \
      >/dev/null 2>&1 && break
    kill -0 "$server" 2>/dev/null || { cat "$data/error.log"; exit 1; }
    sleep 0.1
  done
  sql_string() { printf "'%s'" "$(printf '%s' "$1" | sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g")"; }
  sql_name() { printf '`%s`' "$(printf '%s' "$1" | sed 's/`/``/g')"; }
  mariadb --no-defaults -S "$data/mysqld.sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS $(sql_name "$db_name") CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS $(sql_string "$db_user")@'localhost' IDENTIFIED BY $(sql_string "$db_pass");
CREATE USER IF NOT EXISTS $(sql_string "$db_user")@'127.0.0.1' IDENTIFIED BY $(sql_string "$db_pass");
GRANT SELECT, INSERT, UPDATE, DELETE ON $(sql_name "$db_name").* TO $(sql_string "$db_user")@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON $(sql_name "$db_name").* TO $(sql_string "$db_user")@'127.0.0.1';
SQL
  # Applied on every run: tables that exist are kept, and gain the columns added since.
  mariadb --no-defaults -S "$data/mysqld.sock" -uroot "$db_name" <db/schema.sql
  echo "Private MariaDB server running on $db_host:$db_port with its data in .mariadb/."
fi

build/release/service/friendlink
