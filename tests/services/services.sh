#!/usr/bin/env bash
# Test servers for the integration tests, without systemd, all on 127.0.0.1:
# PostgreSQL 15 (+ hypopg), MariaDB, Redis (plain and TLS) and OpenSSH.
# Every server lives in its own folder under $SVC_DIR; nothing else on the machine
# is touched except one locked system account used as the SSH test user.
#
# usage (as root):  SVC_DIR=/tmp/dir services.sh start | stop | restart-ssh-new-hostkey | restart-ssh-original-hostkey
#
# start    starts everything and writes $SVC_DIR/env.sh, the PELMAR_* variables the tests read
#          (source it to run a test binary by hand).
# stop     stops everything started from $SVC_DIR; safe to call twice or after a failed start.
# restart-ssh-new-hostkey
#          restarts sshd with a freshly generated host key, so a test can check that a changed
#          host key is refused. $PELMAR_SSH_KNOWN_HOSTS keeps the old key; the line for the new key
#          is written to $PELMAR_SSH_HOST_KEY_DIR/known_hosts.new. From a test:
#            SVC_DIR="$PELMAR_SVC_DIR" "$PELMAR_SERVICES_SCRIPT" restart-ssh-new-hostkey
# restart-ssh-original-hostkey
#          restarts sshd with the host key of the start, matching $PELMAR_SSH_KNOWN_HOSTS again.
#          A test that swaps the key must restore it this way and should be marked RUN_SERIAL.
#
# Ports may be overridden with PG_PORT, MY_PORT, REDIS_PORT, REDIS_TLS_PORT and SSH_PORT.
set -euo pipefail

readonly SVC_DIR=${SVC_DIR:?set SVC_DIR to a folder for the servers}
readonly PG_PORT=${PG_PORT:-55432}
readonly MY_PORT=${MY_PORT:-53306}
readonly REDIS_PORT=${REDIS_PORT:-56379}
readonly REDIS_TLS_PORT=${REDIS_TLS_PORT:-56380}
readonly SSH_PORT=${SSH_PORT:-52222}
readonly PASSWORD=testpw
readonly SSH_USER=pelmartest
readonly PG_BIN=/usr/lib/postgresql/15/bin
SCRIPT_PATH=$(readlink -f "${BASH_SOURCE[0]}")
readonly SCRIPT_PATH

log() { echo "services: $*" >&2; }
now_ms() { date +%s%3N; }

# wait_until SECONDS COMMAND...: retries COMMAND every 0.1 s.
wait_until() {
  local tries=$(($1 * 10))
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      log "timed out waiting for: $*"
      return 1
    fi
    sleep 0.1
  done
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

require_free_ports() {
  local port
  for port in "$PG_PORT" "$MY_PORT" "$REDIS_PORT" "$REDIS_TLS_PORT" "$SSH_PORT"; do
    if port_open "$port"; then
      log "port $port on 127.0.0.1 is already in use (are services from another run still up?)"
      return 1
    fi
  done
}

# A zombie counts as stopped: PID 1 on these machines may reap orphans seconds late.
process_gone() {
  case "$(ps -o stat= -p "$1" 2>/dev/null)" in
    "" | Z*) return 0 ;;
    *) return 1 ;;
  esac
}

# stop_pid_file FILE: SIGTERM the pid in FILE, SIGKILL after 15 s, then remove FILE.
stop_pid_file() {
  local file=$1 pid
  [ -s "$file" ] || return 0
  pid=$(<"$file")
  if kill "$pid" 2>/dev/null; then
    local tries=150
    until process_gone "$pid"; do
      tries=$((tries - 1))
      if [ "$tries" -le 0 ]; then
        log "pid $pid ($file) ignored SIGTERM; killing it"
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.1
    done
  fi
  rm -f "$file"
}

show_log_tail() {
  if [ -f "$1" ]; then tail -n 20 "$1" >&2; fi
}

# One self-signed certificate for localhost and 127.0.0.1; each server gets its own copy of
# the key because PostgreSQL and MariaDB insist the key belongs to them.
make_certificate() {
  mkdir -p "$SVC_DIR/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$SVC_DIR/tls/key.pem" -out "$SVC_DIR/tls/cert.pem" 2>/dev/null
  chmod 644 "$SVC_DIR/tls/cert.pem"
  chmod 600 "$SVC_DIR/tls/key.pem"
}

start_postgres() {
  local dir=$SVC_DIR/pg
  mkdir -p "$dir"
  chown postgres:postgres "$dir"
  chmod 700 "$dir"
  install -o postgres -g postgres -m 600 "$SVC_DIR/tls/key.pem" "$dir/key.pem"
  install -o postgres -g postgres -m 600 /dev/null "$dir/password"
  printf '%s\n' "$PASSWORD" >"$dir/password"
  runuser -u postgres -- "$PG_BIN/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 --pwfile="$dir/password" >"$dir/initdb.log" 2>&1 ||
    { show_log_tail "$dir/initdb.log"; return 1; }
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $dir -c ssl=on -c ssl_cert_file=$SVC_DIR/tls/cert.pem -c ssl_key_file=$dir/key.pem -c fsync=off" \
    start </dev/null >/dev/null 2>&1 || { show_log_tail "$dir/server.log"; return 1; }
  runuser -u postgres -- psql -h "$dir" -p "$PG_PORT" -d postgres -qAt -c 'create extension if not exists hypopg' \
    </dev/null >/dev/null
  PGPASSWORD=$PASSWORD psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -qAt -c 'select 1' </dev/null >/dev/null
}

stop_postgres() {
  local data=$SVC_DIR/pg/data
  [ -f "$data/postmaster.pid" ] || return 0
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$data" -m fast -w -t 20 stop </dev/null >/dev/null 2>&1 && return 0
  head -n 1 "$data/postmaster.pid" >"$SVC_DIR/pg/postmaster.pid.copy" 2>/dev/null || return 0
  stop_pid_file "$SVC_DIR/pg/postmaster.pid.copy"
}

start_mariadb() {
  local dir=$SVC_DIR/my
  mkdir -p "$dir"
  chown mysql:mysql "$dir"
  chmod 700 "$dir"
  install -o mysql -g mysql -m 600 "$SVC_DIR/tls/key.pem" "$dir/key.pem"
  # The default auth method leaves root@localhost reachable only through the unix socket
  # until the password is set below; no password-less TCP account ever exists.
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" --skip-test-db \
    </dev/null >"$dir/install.log" 2>&1 || { show_log_tail "$dir/install.log"; return 1; }
  /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$dir/data" --bind-address=127.0.0.1 \
    --port="$MY_PORT" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/error.log" --skip-log-bin --innodb-flush-log-at-trx-commit=0 \
    --ssl-cert="$SVC_DIR/tls/cert.pem" --ssl-key="$dir/key.pem" --ssl-ca="$SVC_DIR/tls/cert.pem" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$SVC_DIR/mariadb.pid"
  wait_until 30 mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -u root ping ||
    { show_log_tail "$dir/error.log"; return 1; }
  mariadb --no-defaults --socket="$dir/mysqld.sock" -u root </dev/null -e "
    ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$PASSWORD') OR unix_socket;"
  mariadb --no-defaults -h 127.0.0.1 -P "$MY_PORT" -u root -p"$PASSWORD" -e 'select 1' </dev/null >/dev/null
}

stop_mariadb() { stop_pid_file "$SVC_DIR/mariadb.pid"; }

redis_ping() { # redis_ping EXTRA_ARGS...
  redis-cli -h 127.0.0.1 --no-auth-warning -a "$PASSWORD" "$@" ping </dev/null | grep -qx PONG
}

start_redis() {
  local dir=$SVC_DIR/redis
  mkdir -p "$dir"
  install -o redis -g redis -m 600 "$SVC_DIR/tls/key.pem" "$dir/key.pem"
  chown redis:redis "$dir"
  chmod 700 "$dir"
  setpriv --reuid=redis --regid=redis --init-groups -- redis-server --bind 127.0.0.1 --port "$REDIS_PORT" \
    --tls-port "$REDIS_TLS_PORT" --tls-cert-file "$SVC_DIR/tls/cert.pem" --tls-key-file "$dir/key.pem" \
    --tls-ca-cert-file "$SVC_DIR/tls/cert.pem" --tls-auth-clients no \
    --requirepass "$PASSWORD" --save '' --appendonly no --dir "$dir" --daemonize no \
    --logfile "$dir/redis.log" </dev/null >/dev/null 2>&1 &
  echo $! >"$SVC_DIR/redis.pid"
  wait_until 20 redis_ping -p "$REDIS_PORT" || { show_log_tail "$dir/redis.log"; return 1; }
  wait_until 20 redis_ping -p "$REDIS_TLS_PORT" --tls --cacert "$SVC_DIR/tls/cert.pem" ||
    { show_log_tail "$dir/redis.log"; return 1; }
}

stop_redis() { stop_pid_file "$SVC_DIR/redis.pid"; }

# The SSH test user: a system account whose password is random per run and which is locked
# again on stop, so it never carries a known password outside a run.
prepare_ssh_user() {
  id -u "$SSH_USER" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir / --shell /bin/sh "$SSH_USER"
  usermod -d / -p "$(openssl passwd -6 -stdin <"$SVC_DIR/ssh/password")" "$SSH_USER"
}

lock_ssh_user() {
  if id -u "$SSH_USER" >/dev/null 2>&1; then usermod -L "$SSH_USER" 2>/dev/null || true; fi
}

write_sshd_config() {
  local dir=$SVC_DIR/ssh
  cat >"$dir/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $SVC_DIR/ssh-auth/authorized_keys
AllowUsers $SSH_USER
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
X11Forwarding no
Subsystem sftp internal-sftp
EOF
}

known_hosts_line() { # known_hosts_line PUBLIC_KEY_FILE
  printf '[127.0.0.1]:%s %s\n' "$SSH_PORT" "$(cut -d ' ' -f 1,2 "$1")"
}

run_sshd() {
  local dir=$SVC_DIR/ssh
  mkdir -p /run/sshd
  /usr/sbin/sshd -t -f "$dir/sshd_config"
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" </dev/null >/dev/null 2>>"$dir/sshd.log" &
  echo $! >"$SVC_DIR/sshd.pid"
  wait_until 20 port_open "$SSH_PORT" || { show_log_tail "$dir/sshd.log"; return 1; }
}

start_ssh() {
  local dir=$SVC_DIR/ssh auth=$SVC_DIR/ssh-auth
  mkdir -p "$dir" "$auth"
  chmod 700 "$dir"
  chmod 755 "$auth"
  openssl rand -hex 12 >"$dir/password"
  openssl rand -hex 12 >"$dir/key_passphrase"
  ssh-keygen -q -t ed25519 -N '' -C pelmar-test-host -f "$dir/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -C pelmar-test-client -f "$dir/client_ed25519"
  ssh-keygen -q -t ed25519 -N "$(<"$dir/key_passphrase")" -C pelmar-test-client-passphrase \
    -f "$dir/client_ed25519_passphrase"
  # sshd reads authorized_keys with the user's identity, hence the separate readable folder.
  cat "$dir/client_ed25519.pub" "$dir/client_ed25519_passphrase.pub" >"$auth/authorized_keys"
  chmod 644 "$auth/authorized_keys"
  known_hosts_line "$dir/host_ed25519.pub" >"$dir/known_hosts"
  prepare_ssh_user
  write_sshd_config
  run_sshd
}

stop_ssh() {
  stop_pid_file "$SVC_DIR/sshd.pid"
  lock_ssh_user
}

restart_ssh_with_new_host_key() {
  local dir=$SVC_DIR/ssh
  stop_pid_file "$SVC_DIR/sshd.pid"
  [ -f "$dir/host_ed25519.orig" ] || mv "$dir/host_ed25519" "$dir/host_ed25519.orig"
  [ -f "$dir/host_ed25519.pub.orig" ] || mv "$dir/host_ed25519.pub" "$dir/host_ed25519.pub.orig"
  rm -f "$dir/host_ed25519" "$dir/host_ed25519.pub"
  ssh-keygen -q -t ed25519 -N '' -C pelmar-test-host-new -f "$dir/host_ed25519"
  known_hosts_line "$dir/host_ed25519.pub" >"$dir/known_hosts.new"
  run_sshd
}

restart_ssh_with_original_host_key() {
  local dir=$SVC_DIR/ssh
  stop_pid_file "$SVC_DIR/sshd.pid"
  if [ -f "$dir/host_ed25519.orig" ]; then
    mv -f "$dir/host_ed25519.orig" "$dir/host_ed25519"
    mv -f "$dir/host_ed25519.pub.orig" "$dir/host_ed25519.pub"
    rm -f "$dir/known_hosts.new"
  fi
  run_sshd
}

write_env_file() {
  cat >"$SVC_DIR/env.sh" <<EOF
# Written by services.sh start; source it to run a test binary against these servers.
export PELMAR_SVC_DIR='$SVC_DIR'
export PELMAR_SERVICES_SCRIPT='$SCRIPT_PATH'
export PELMAR_PG_HOST=127.0.0.1 PELMAR_PG_PORT=$PG_PORT PELMAR_PG_USER=postgres PELMAR_PG_PASSWORD=$PASSWORD
export PELMAR_MY_HOST=127.0.0.1 PELMAR_MY_PORT=$MY_PORT PELMAR_MY_USER=root PELMAR_MY_PASSWORD=$PASSWORD
export PELMAR_REDIS_HOST=127.0.0.1 PELMAR_REDIS_PORT=$REDIS_PORT PELMAR_REDIS_TLS_PORT=$REDIS_TLS_PORT
export PELMAR_REDIS_PASSWORD=$PASSWORD
export PELMAR_TLS_CA='$SVC_DIR/tls/cert.pem'
export PELMAR_SSH_HOST=127.0.0.1 PELMAR_SSH_PORT=$SSH_PORT PELMAR_SSH_USER=$SSH_USER
export PELMAR_SSH_PASSWORD='$(<"$SVC_DIR/ssh/password")'
export PELMAR_SSH_KEY='$SVC_DIR/ssh/client_ed25519'
export PELMAR_SSH_KEY_PASSPHRASE_FILE='$SVC_DIR/ssh/client_ed25519_passphrase'
export PELMAR_SSH_KEY_PASSPHRASE='$(<"$SVC_DIR/ssh/key_passphrase")'
export PELMAR_SSH_KNOWN_HOSTS='$SVC_DIR/ssh/known_hosts'
export PELMAR_SSH_HOST_KEY_DIR='$SVC_DIR/ssh'
EOF
}

# Starts the servers in parallel; if one fails the others are stopped again.
start_all() {
  mkdir -p "$SVC_DIR"
  chmod 755 "$SVC_DIR"  # the postgres, mysql and redis users must reach their folders
  require_free_ports
  local t0 failed=0 name
  t0=$(now_ms)
  make_certificate
  declare -A jobs=()
  for name in postgres mariadb redis ssh; do
    "start_$name" &
    jobs[$name]=$!
  done
  for name in "${!jobs[@]}"; do
    if ! wait "${jobs[$name]}"; then
      log "$name failed to start"
      failed=1
    fi
  done
  if [ "$failed" -ne 0 ]; then
    stop_all
    return 1
  fi
  write_env_file
  log "started in $(($(now_ms) - t0)) ms (env: $SVC_DIR/env.sh)"
}

stop_all() {
  local t0 name
  t0=$(now_ms)
  for name in ssh redis mariadb postgres; do "stop_$name" || log "stopping $name failed"; done
  log "stopped in $(($(now_ms) - t0)) ms"
}

case "${1:-}" in
  start) start_all ;;
  stop) stop_all ;;
  restart-ssh-new-hostkey) restart_ssh_with_new_host_key ;;
  restart-ssh-original-hostkey) restart_ssh_with_original_host_key ;;
  *)
    echo "usage: SVC_DIR=dir $0 start|stop|restart-ssh-new-hostkey|restart-ssh-original-hostkey" >&2
    exit 2
    ;;
esac
