#!/usr/bin/env bash
# Test servers for the integration tests, without systemd, all on 127.0.0.1:
# PostgreSQL 15 (+ hypopg, PostGIS available, pg_stat_statements preloaded), MariaDB, Redis (plain and TLS) and OpenSSH.
# Every server lives in its own folder under $SVC_DIR; nothing else on the machine
# is touched except one locked system account used as the SSH test user.
# Several runs may be up at once on one machine (two developers' helpers, or a helper and CI):
# each run has its own folder, its own ports and its own servers.
#
# usage (as root):  SVC_DIR=/tmp/dir services.sh start | stop | restart-ssh-new-hostkey | restart-ssh-original-hostkey
#                   SVC_DIR=/tmp/dir services.sh own tds | own redis PORT
#
# start    starts everything and writes $SVC_DIR/env.sh, the PELMAR_* variables the tests read
#          (source it to run a test binary by hand).
# stop     stops everything started from $SVC_DIR; safe to call twice or after a failed start.
# restart-ssh-new-hostkey
#          restarts sshd (on the port of this run) with a freshly generated host key, so a test can
#          check that a changed host key is refused. $PELMAR_SSH_KNOWN_HOSTS keeps the old key; the
#          line for the new key is written to $PELMAR_SSH_HOST_KEY_DIR/known_hosts.new. From a test:
#            SVC_DIR="$PELMAR_SVC_DIR" "$PELMAR_SERVICES_SCRIPT" restart-ssh-new-hostkey
# restart-ssh-original-hostkey
#          restarts sshd with the host key of the start, matching $PELMAR_SSH_KNOWN_HOSTS again.
#          A test that swaps the key must restore it this way and should be marked RUN_SERIAL.
# own      runs one more server in the foreground, in $SVC_DIR, for a test of its own that freezes it
#          with SIGSTOP (never one of the shared servers): the process is the server itself. The TDS
#          test server writes its ports to $SVC_DIR/ports.env; Redis (no password) listens on PORT, and
#          so does mariadb-pfs, a MariaDB with performance_schema on that lets any login in.
#
# Ports: by default each start picks free ones, at random in 20000-(start of the kernel's ephemeral
# range - 1), checking each by binding it, so they never clash with the ports the kernel hands to
# outgoing connections or to tests that bind port 0. Should another process take one of them
# before its server binds it (two runs racing), the whole start is retried on new ports.
# PELMAR_PORT_BASE=N uses N, N+1, ... N+4 instead (PostgreSQL, MariaDB, Redis, Redis TLS, SSH);
# PG_PORT, MY_PORT, REDIS_PORT, REDIS_TLS_PORT and SSH_PORT override single servers. Given ports
# are never retried: when one is in use the start fails and says so.
# The ports of a run are kept in $SVC_DIR/ports.sh, which the restart commands read.
#
# The SSH test user is one system account shared by all runs: while at least one run is up it has
# a random password that all running runs share (kept root-only in $SHARED_STATE); the last run
# to stop locks it again. A lock file serialises the runs' changes to it.
set -euo pipefail

readonly SVC_DIR=${SVC_DIR:?set SVC_DIR to a folder for the servers}
readonly PORT_NAMES=(PG_PORT MY_PORT REDIS_PORT REDIS_TLS_PORT SSH_PORT)
# The ports asked for in the environment; the ones in use are set by choose_ports (or read from
# ports.sh by the restart commands).
declare -A WANTED_PORT=()
for name in "${PORT_NAMES[@]}"; do WANTED_PORT[$name]=${!name:-}; done
unset name
PG_PORT="" MY_PORT="" REDIS_PORT="" REDIS_TLS_PORT="" SSH_PORT=""
readonly START_ATTEMPTS=5
readonly PASSWORD=testpw
readonly SSH_USER=pelmartest
readonly SHARED_STATE=/run/pelmar-tests
readonly PG_BIN=/usr/lib/postgresql/15/bin
SCRIPT_PATH=$(readlink -f "${BASH_SOURCE[0]}")
readonly SCRIPT_PATH

log() { echo "services: $*" >&2; }
now_ms() { date +%s%3N; }

# wait_until SECONDS COMMAND...: retries COMMAND every 0.1 s.
wait_until() { wait_for_server "" "$@"; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A zombie counts as stopped: PID 1 on these machines may reap orphans seconds late.
process_gone() {
  case "$(ps -o stat= -p "$1" 2>/dev/null)" in
    "" | Z*) return 0 ;;
    *) return 1 ;;
  esac
}

# wait_for_server PID SECONDS COMMAND...: like wait_until, but gives up as soon as PID has exited
# (a server that could not bind its port exits at once; no need to wait for the timeout).
# An empty PID waits for COMMAND alone.
wait_for_server() {
  local pid=$1 tries=$(($2 * 10))
  shift 2
  until "$@" >/dev/null 2>&1; do
    if [ -n "$pid" ] && process_gone "$pid"; then
      log "the server (pid $pid) exited while starting"
      return 1
    fi
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      log "timed out waiting for: $*"
      return 1
    fi
    sleep 0.1
  done
}

# ---- ports ---------------------------------------------------------------------------------

valid_port() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]; }

# free_ports COUNT EXCLUDED...: COUNT distinct ports that nothing on the machine has bound,
# neither on 127.0.0.1 nor on a wildcard address, none of them EXCLUDED. They are drawn at random
# below the kernel's ephemeral range (which serves outgoing connections and binds to port 0);
# where that range leaves no room below it, the kernel picks them. Each port is checked by binding
# it, and all are held until the last is found, so the COUNT are distinct.
free_ports() {
  local low=20000 high
  high=$(($(cut -f 1 /proc/sys/net/ipv4/ip_local_port_range) - 1))
  [ "$high" -ge $((low + 1000)) ] || high=0
  perl -MSocket -e '
    my ($count, $low, $high, @excluded) = @ARGV;
    my (%taken, @held, @ports);
    $taken{$_} = 1 for @excluded;
    for (my $tries = 0; @ports < $count; $tries++) {
      die "no free port found\n" if $tries > 2000;
      my $want = $high > 0 ? $low + int(rand($high - $low + 1)) : 0;
      next if $taken{$want};
      socket(my $socket, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
      bind($socket, pack_sockaddr_in($want, inet_aton("127.0.0.1"))) or next;
      my ($port) = unpack_sockaddr_in(getsockname($socket));
      next if $taken{$port};
      $taken{$port} = 1;
      push @held, $socket;
      push @ports, $port;
    }
    print "@ports\n";
  ' "$1" "$low" "$high" "${@:2}"
}

# Sets PG_PORT ... SSH_PORT for this start: the one asked for, else PELMAR_PORT_BASE + its index,
# else a free one. PORTS_PICKED tells whether any port was picked here (only then a retry helps).
PORTS_PICKED=0
choose_ports() {
  local base=${PELMAR_PORT_BASE:-} index=0 name free_list picked=() given=() free=()
  if [ -n "$base" ] && ! { valid_port "$base" && valid_port $((base + ${#PORT_NAMES[@]} - 1)); }; then
    log "PELMAR_PORT_BASE=$base does not leave room for ${#PORT_NAMES[@]} ports"
    return 1
  fi
  for name in "${PORT_NAMES[@]}"; do
    if [ -n "${WANTED_PORT[$name]}" ]; then
      printf -v "$name" %s "${WANTED_PORT[$name]}"
    elif [ -n "$base" ]; then
      printf -v "$name" %s $((base + index))
    else
      printf -v "$name" %s ""
      picked+=("$name")
    fi
    if [ -n "${!name}" ]; then
      valid_port "${!name}" || { log "$name=${!name} is not a port number"; return 1; }
      given+=("${!name}")
    fi
    index=$((index + 1))
  done
  PORTS_PICKED=0
  if [ ${#picked[@]} -gt 0 ]; then
    free_list=$(free_ports ${#picked[@]} "${given[@]}") || { log "could not find free ports"; return 1; }
    read -r -a free <<<"$free_list"
    [ ${#free[@]} -eq ${#picked[@]} ] || { log "could not find ${#picked[@]} free ports"; return 1; }
    for index in "${!picked[@]}"; do printf -v "${picked[$index]}" %s "${free[$index]}"; done
    PORTS_PICKED=1
  fi
  if [ "$(printf '%s\n' "$PG_PORT" "$MY_PORT" "$REDIS_PORT" "$REDIS_TLS_PORT" "$SSH_PORT" | sort -u | wc -l)" \
    -ne ${#PORT_NAMES[@]} ]; then
    log "two servers were given the same port: $(ports_text)"
    return 1
  fi
}

ports_text() {
  echo "PostgreSQL $PG_PORT, MariaDB $MY_PORT, Redis $REDIS_PORT and $REDIS_TLS_PORT (TLS), SSH $SSH_PORT"
}

require_free_ports() {
  local port
  for port in "$PG_PORT" "$MY_PORT" "$REDIS_PORT" "$REDIS_TLS_PORT" "$SSH_PORT"; do
    if port_open "$port"; then
      log "port $port on 127.0.0.1 is already in use (by another program, or by the servers of a run that was not stopped)"
      return 1
    fi
  done
}

write_ports_file() {
  printf '%s\n' "# Written by services.sh start: the ports of this run, read again by its restart commands." \
    "PG_PORT=$PG_PORT MY_PORT=$MY_PORT REDIS_PORT=$REDIS_PORT REDIS_TLS_PORT=$REDIS_TLS_PORT SSH_PORT=$SSH_PORT" \
    >"$SVC_DIR/ports.sh"
}

read_ports_file() {
  if ! [ -s "$SVC_DIR/ports.sh" ]; then
    log "$SVC_DIR/ports.sh is missing: were the servers started from $SVC_DIR?"
    return 1
  fi
  # shellcheck source=/dev/null
  source "$SVC_DIR/ports.sh"
}

# True when a server of the last attempt could not bind its port: each of them then says
# "Address already in use" in its log. The lines found are shown.
bind_failure_seen() {
  grep -s -h -i 'already in use' "$SVC_DIR/pg/server.log" "$SVC_DIR/my/error.log" \
    "$SVC_DIR/redis/redis.log" "$SVC_DIR/ssh/sshd.log" >&2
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
  # Room for every statement of a whole run: tests that count a statement's calls must not see it evicted.
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $dir -c ssl=on -c ssl_cert_file=$SVC_DIR/tls/cert.pem -c ssl_key_file=$dir/key.pem -c fsync=off -c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.max=50000" \
    start </dev/null >/dev/null 2>&1 || { show_log_tail "$dir/server.log"; return 1; }
  runuser -u postgres -- psql -h "$dir" -p "$PG_PORT" -d postgres -qAt -c 'create extension if not exists hypopg' \
    </dev/null >/dev/null
  PGPASSWORD=$PASSWORD psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -qAt -c 'select 1' </dev/null >/dev/null
  # Asked of the server itself: the extension must be where this binary looks for extensions.
  rm -f "$dir/postgis"
  if [ "$(runuser -u postgres -- psql -h "$dir" -p "$PG_PORT" -d postgres -qAt \
    -c "select count(*) from pg_available_extensions where name = 'postgis'" </dev/null)" = 1 ]; then
    touch "$dir/postgis"
  else
    log "PostGIS is not installed for $PG_BIN/postgres (postgresql-15-postgis-3): its tests are skipped, or fail in CI"
  fi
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
  # Its temporary tables in a folder of this run: whatever tidies /tmp meanwhile can't take them.
  install -d -o mysql -g mysql -m 700 "$dir/tmp"
  install -o mysql -g mysql -m 600 "$SVC_DIR/tls/key.pem" "$dir/key.pem"
  # The default auth method leaves root@localhost reachable only through the unix socket
  # until the password is set below; no password-less TCP account ever exists.
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" --skip-test-db \
    </dev/null >"$dir/install.log" 2>&1 || { show_log_tail "$dir/install.log"; return 1; }
  /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$dir/data" --bind-address=127.0.0.1 \
    --port="$MY_PORT" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
    --tmpdir="$dir/tmp" --log-error="$dir/error.log" --skip-log-bin --innodb-flush-log-at-trx-commit=0 \
    --ssl-cert="$SVC_DIR/tls/cert.pem" --ssl-key="$dir/key.pem" --ssl-ca="$SVC_DIR/tls/cert.pem" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$SVC_DIR/mariadb.pid"
  # Through this run's own socket: mariadbd gives up when it cannot bind its TCP port.
  wait_for_server "$!" 30 mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -u root ping ||
    { show_log_tail "$dir/error.log"; return 1; }
  mariadb --no-defaults --socket="$dir/mysqld.sock" -u root </dev/null -e "
    ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$PASSWORD') OR unix_socket;"
  mariadb --no-defaults -h 127.0.0.1 -P "$MY_PORT" -u root -p"$PASSWORD" -e 'select 1' </dev/null >/dev/null
}

stop_mariadb() { stop_pid_file "$SVC_DIR/mariadb.pid"; }

# redis_is PID EXTRA_ARGS...: the Redis answering there is the process PID. Every run's Redis has
# the same password, so an answer alone could come from another run's server on that port.
redis_is() {
  redis-cli -h 127.0.0.1 --no-auth-warning -a "$PASSWORD" "${@:2}" info server </dev/null |
    tr -d '\r' | grep -qx "process_id:$1"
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
  local pid=$!
  echo "$pid" >"$SVC_DIR/redis.pid"
  wait_for_server "$pid" 20 redis_is "$pid" -p "$REDIS_PORT" || { show_log_tail "$dir/redis.log"; return 1; }
  wait_for_server "$pid" 20 redis_is "$pid" -p "$REDIS_TLS_PORT" --tls --cacert "$SVC_DIR/tls/cert.pem" ||
    { show_log_tail "$dir/redis.log"; return 1; }
}

stop_redis() { stop_pid_file "$SVC_DIR/redis.pid"; }

# ---- the SSH test user, shared by all runs ----------------------------------------------------
# One system account, whose password is random and known only while at least one run is up.
# Runs that are up at the same time share it: a run takes a lease (a file naming its SVC_DIR) and
# gets the current password; the first run of a quiet spell draws a new one, and the run that gives
# back the last live lease locks the account again. A lease is live while its run's sshd runs: a
# run killed without its stop (whose sshd is then stopped by hand) is forgotten by the next one.
# Every change happens under one lock, which is also held while sshd starts or restarts, so
# no run ever sees another's sshd missing.

ssh_user_lease() {
  printf '%s/ssh-user-leases/%s' "$SHARED_STATE" "$(printf %s "$SVC_DIR" | sha256sum | cut -c 1-32)"
}

# with_ssh_user_lock COMMAND...: runs COMMAND (in a subshell) holding the lock, as fd 9.
with_ssh_user_lock() {
  mkdir -p "$SHARED_STATE/ssh-user-leases"
  chmod 700 "$SHARED_STATE"
  (
    flock -w 120 9 || { log "could not take the lock $SHARED_STATE/ssh-user.lock in 120 s"; exit 1; }
    "$@"
  ) 9>"$SHARED_STATE/ssh-user.lock"
}

lease_live() { # lease_live LEASE_FILE
  local dir pid
  dir=$(<"$1") || return 1
  [ -s "$dir/sshd.pid" ] || return 1
  pid=$(<"$dir/sshd.pid")
  [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = sshd ] && ! process_gone "$pid"
}

# Removes dead leases; true when a live one is left.
prune_ssh_user_leases() {
  local lease live=1
  for lease in "$SHARED_STATE"/ssh-user-leases/*; do
    [ -e "$lease" ] || continue
    if lease_live "$lease"; then live=0; else rm -f "$lease"; fi
  done
  return "$live"
}

acquire_ssh_user() { # with the lock held
  local password=$SHARED_STATE/ssh-user-password
  if ! prune_ssh_user_leases || ! [ -s "$password" ]; then
    (umask 077 && openssl rand -hex 12 >"$password")
  fi
  id -u "$SSH_USER" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir / --shell /bin/sh "$SSH_USER"
  # The same password again when other runs are up: setting it does not disturb them.
  usermod -d / -p "$(openssl passwd -6 -stdin <"$password")" "$SSH_USER"
  install -m 600 "$password" "$SVC_DIR/ssh/password"
  printf '%s\n' "$SVC_DIR" >"$(ssh_user_lease)"
}

release_ssh_user() { # with the lock held; after this run's sshd has stopped
  rm -f "$(ssh_user_lease)"
  prune_ssh_user_leases && return 0
  rm -f "$SHARED_STATE/ssh-user-password"
  if id -u "$SSH_USER" >/dev/null 2>&1; then usermod -L "$SSH_USER" 2>/dev/null || true; fi
}

# ---- sshd ------------------------------------------------------------------------------------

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

# sshd_listening LOG OFFSET: since byte OFFSET, LOG says that sshd listens on this run's port.
# (A plain connect could reach another run's sshd that took the port.)
sshd_listening() {
  tail -c +"$(($2 + 1))" "$1" | grep -q "Server listening on 127.0.0.1 port $SSH_PORT\."
}

run_sshd() { # with the lock held: fd 9 is closed for sshd so that it does not keep the lock
  local dir=$SVC_DIR/ssh offset=0 pid
  mkdir -p /run/sshd
  /usr/sbin/sshd -t -f "$dir/sshd_config"
  [ ! -f "$dir/sshd.log" ] || offset=$(stat -c %s "$dir/sshd.log")
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" </dev/null >/dev/null 2>>"$dir/sshd.log" 9>&- &
  pid=$!
  echo "$pid" >"$SVC_DIR/sshd.pid"
  wait_for_server "$pid" 20 sshd_listening "$dir/sshd.log" "$offset" || { show_log_tail "$dir/sshd.log"; return 1; }
}

start_sshd_for_this_run() { # with the lock held
  acquire_ssh_user
  run_sshd
}

start_ssh() {
  local dir=$SVC_DIR/ssh auth=$SVC_DIR/ssh-auth
  mkdir -p "$dir" "$auth"
  chmod 700 "$dir"
  chmod 755 "$auth"
  openssl rand -hex 12 >"$dir/key_passphrase"
  ssh-keygen -q -t ed25519 -N '' -C pelmar-test-host -f "$dir/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -C pelmar-test-client -f "$dir/client_ed25519"
  ssh-keygen -q -t ed25519 -N "$(<"$dir/key_passphrase")" -C pelmar-test-client-passphrase \
    -f "$dir/client_ed25519_passphrase"
  # sshd reads authorized_keys with the user's identity, hence the separate readable folder.
  cat "$dir/client_ed25519.pub" "$dir/client_ed25519_passphrase.pub" >"$auth/authorized_keys"
  chmod 644 "$auth/authorized_keys"
  known_hosts_line "$dir/host_ed25519.pub" >"$dir/known_hosts"
  write_sshd_config
  with_ssh_user_lock start_sshd_for_this_run
}

stop_sshd_for_this_run() { # with the lock held
  stop_pid_file "$SVC_DIR/sshd.pid"
  release_ssh_user
}

stop_ssh() { with_ssh_user_lock stop_sshd_for_this_run; }

new_host_key_locked() { # with the lock held
  local dir=$SVC_DIR/ssh
  stop_pid_file "$SVC_DIR/sshd.pid"
  [ -f "$dir/host_ed25519.orig" ] || mv "$dir/host_ed25519" "$dir/host_ed25519.orig"
  [ -f "$dir/host_ed25519.pub.orig" ] || mv "$dir/host_ed25519.pub" "$dir/host_ed25519.pub.orig"
  rm -f "$dir/host_ed25519" "$dir/host_ed25519.pub"
  ssh-keygen -q -t ed25519 -N '' -C pelmar-test-host-new -f "$dir/host_ed25519"
  known_hosts_line "$dir/host_ed25519.pub" >"$dir/known_hosts.new"
  run_sshd
}

original_host_key_locked() { # with the lock held
  local dir=$SVC_DIR/ssh
  stop_pid_file "$SVC_DIR/sshd.pid"
  if [ -f "$dir/host_ed25519.orig" ]; then
    mv -f "$dir/host_ed25519.orig" "$dir/host_ed25519"
    mv -f "$dir/host_ed25519.pub.orig" "$dir/host_ed25519.pub"
    rm -f "$dir/known_hosts.new"
  fi
  run_sshd
}

# The restarts keep this run's port, read from ports.sh (the sshd_config written at start has it too).
restart_ssh_with_new_host_key() {
  read_ports_file
  with_ssh_user_lock new_host_key_locked
}

restart_ssh_with_original_host_key() {
  read_ports_file
  with_ssh_user_lock original_host_key_locked
}

# The scripted TDS (SQL Server) test server of tests/tds_server; it binds free ports of its own
# (plain TDS, TLS TDS, UDP Browser) and writes them to tds/ports.env.
readonly TDS_SERVER=$(dirname "$SCRIPT_PATH")/../tds_server/server.mjs
start_tds() {
  local dir=$SVC_DIR/tds pid
  mkdir -p "$dir"
  cp "$SVC_DIR/tls/cert.pem" "$SVC_DIR/tls/key.pem" "$dir/"
  node "$TDS_SERVER" --dir "$dir" --cert "$dir/cert.pem" --key "$dir/key.pem" >"$dir/tds.log" 2>&1 &
  pid=$!
  echo "$pid" >"$SVC_DIR/tds.pid"
  wait_for_server "$pid" 20 test -s "$dir/ports.env" || { show_log_tail "$dir/tds.log"; return 1; }
}
stop_tds() { stop_pid_file "$SVC_DIR/tds.pid"; }

write_env_file() {
  cat >"$SVC_DIR/env.sh" <<EOF
# Written by services.sh start; source it to run a test binary against these servers.
export PELMAR_SVC_DIR='$SVC_DIR'
export PELMAR_SERVICES_SCRIPT='$SCRIPT_PATH'
export PELMAR_PG_HOST=127.0.0.1 PELMAR_PG_PORT=$PG_PORT PELMAR_PG_USER=postgres PELMAR_PG_PASSWORD=$PASSWORD
$([ -f "$SVC_DIR/pg/postgis" ] && echo 'export PELMAR_PG_POSTGIS=1')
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
$(sed 's/^/export /' "$SVC_DIR/tds/ports.env")
export PELMAR_TDS_HOST=127.0.0.1 PELMAR_TDS_USER=pelmar PELMAR_TDS_PASSWORD=tds-test-pw
export PELMAR_TDS_REQUESTS='$SVC_DIR/tds/requests.jsonl'
EOF
}

# One attempt: starts the servers in parallel on the chosen ports; if one fails the others are
# stopped again.
start_attempt() {
  local failed=0 name
  require_free_ports
  make_certificate
  declare -A jobs=()
  for name in postgres mariadb redis ssh tds; do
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
}

# What a failed attempt leaves, so that the next one starts afresh (its servers are stopped).
clear_attempt() {
  rm -rf "${SVC_DIR:?}/pg" "$SVC_DIR/my" "$SVC_DIR/redis" "$SVC_DIR/ssh" "$SVC_DIR/ssh-auth" "$SVC_DIR/tls" "$SVC_DIR/tds" \
    "$SVC_DIR/ports.sh"
}

# Picks the ports and starts; when a picked port was taken by someone else in the meantime (another
# run starting at the same moment), everything is stopped and started again on other ports.
start_all() {
  mkdir -p "$SVC_DIR"
  chmod 755 "$SVC_DIR"  # the postgres, mysql and redis users must reach their folders
  local t0 attempt=1 status
  t0=$(now_ms)
  while :; do
    choose_ports
    write_ports_file
    # In a subshell with -e of its own: called as a condition, start_attempt would run without -e.
    set +e
    (set -e; start_attempt)
    status=$?
    set -e
    [ "$status" -ne 0 ] || break
    if [ "$PORTS_PICKED" -eq 0 ] || [ "$attempt" -ge "$START_ATTEMPTS" ] || ! bind_failure_seen; then
      return 1
    fi
    log "a port was taken while the servers started (another run?); starting again on other ports"
    clear_attempt
    attempt=$((attempt + 1))
  done
  write_env_file
  log "started in $(($(now_ms) - t0)) ms on ports: $(ports_text) (env: $SVC_DIR/env.sh)"
}

stop_all() {
  local t0 name
  t0=$(now_ms)
  for name in tds ssh redis mariadb postgres; do "stop_$name" || log "stopping $name failed"; done
  log "stopped in $(($(now_ms) - t0)) ms"
}

# A MariaDB with performance_schema on (the shared one has it off, the default), for the tests of
# what the statistics tools say either way. No grant tables: any login is let in, on loopback only.
own_mariadb_with_performance_schema() {
  local dir=$SVC_DIR/my
  chmod 711 "$SVC_DIR"
  install -d -o mysql -g mysql -m 700 "$dir" "$dir/tmp"
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" --skip-test-db \
    </dev/null >"$dir/install.log" 2>&1 || exit 1
  exec /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$dir/data" --bind-address=127.0.0.1 \
    --port="$1" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --tmpdir="$dir/tmp" \
    --log-error="$dir/error.log" --skip-log-bin --skip-grant-tables --performance-schema=ON \
    </dev/null >/dev/null 2>&1
}

own_server() {
  mkdir -p "$SVC_DIR"
  case "${1:-}" in
    tds) exec node "$TDS_SERVER" --dir "$SVC_DIR" >"$SVC_DIR/tds.log" 2>&1 ;;
    redis)
      exec redis-server --bind 127.0.0.1 --port "${2:?own redis needs a port}" --save '' --appendonly no \
        --dir "$SVC_DIR" --daemonize no --logfile "$SVC_DIR/redis.log" </dev/null >/dev/null 2>&1
      ;;
    mariadb-pfs) own_mariadb_with_performance_schema "${2:?own mariadb-pfs needs a port}" ;;
    *)
      echo "usage: SVC_DIR=dir $0 own tds|redis|mariadb-pfs PORT" >&2
      exit 2
      ;;
  esac
}

case "${1:-}" in
  start) start_all ;;
  own) own_server "${@:2}" ;;
  stop) stop_all ;;
  restart-ssh-new-hostkey) restart_ssh_with_new_host_key ;;
  restart-ssh-original-hostkey) restart_ssh_with_original_host_key ;;
  *)
    echo "usage: SVC_DIR=dir $0 start|stop|restart-ssh-new-hostkey|restart-ssh-original-hostkey|own" >&2
    exit 2
    ;;
esac
