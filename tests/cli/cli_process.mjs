// Starting `pelmar export|import` for the tests, each with a temporary data folder of its own.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const binary = process.env.PELMAR_BINARY;
if (!binary) throw new Error('PELMAR_BINARY names the pelmar program to test');

export function temporaryDir(t, prefix = 'pelmar-cli-') {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Runs pelmar (or `program`, a copy of it) with the arguments; answers its pid, status, signal, standard output and
// standard error. `onStderr` sees standard error as it arrives, with the child, so a test can signal it at a given
// point.
export function runPelmar(args, { dataDir, env = {}, timeoutMs = 120_000, onStderr, program = binary } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, {
      env: { ...process.env, ...(dataDir ? { PELMAR_DATA_DIR: dataDir } : {}), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      onStderr?.(stderr, child);
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`pelmar ${args.join(' ')} did not end in ${timeoutMs} ms; stderr: ${stderr}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ pid: child.pid, code, signal, stdout, stderr });
    });
  });
}

// Waits until check() holds, trying every 50 ms for at most timeoutMs.
async function waitFor(check, what, timeoutMs = 10_000) {
  for (const end = Date.now() + timeoutMs; !check();) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// A D-Bus session bus of the test's own, without service activation (so nothing starts a keyring behind the test's
// back); stopped, with everything on it, when the test ends. `env` points pelmar and the clients at it (and keeps
// them off the session's keyring and data); startKeyring() puts an unlocked gnome-keyring on it, store() saves a
// secret where pelmar looks for it, lock() locks the default keyring.
export async function privateBus(t) {
  const folder = mkdtempSync(join(tmpdir(), 'pelmar-bus-'));
  const socket = join(folder, 'bus');
  mkdirSync(join(folder, 'data'));
  mkdirSync(join(folder, 'run'), { mode: 0o700 });
  const config = join(folder, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
`);
  const env = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${socket}`, XDG_DATA_HOME: join(folder, 'data'),
    XDG_RUNTIME_DIR: join(folder, 'run') };
  const children = [];
  const started = (child) => {
    children.push(child);
    return child;
  };
  t.after(async () => {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    }
    rmSync(folder, { recursive: true, force: true });
  });
  started(spawn('dbus-daemon', ['--nofork', `--config-file=${config}`], { stdio: 'ignore' }));
  await waitFor(() => existsSync(socket), 'the test bus');
  const client = (program, args, input) => execFileSync(program, args, { encoding: 'utf8', input,
    env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'ignore'] });
  const secrets = (method, ...args) => client('dbus-send', ['--session', '--print-reply=literal',
    '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets', `org.freedesktop.Secret.Service.${method}`, ...args]);
  const keyringAnswers = () => {
    try {
      return client('dbus-send', ['--session', '--print-reply=literal', '--reply-timeout=1000',
        '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
        'string:org.freedesktop.secrets']).includes('true');
    } catch {
      return false;
    }
  };
  return {
    env,
    async startKeyring() {
      const keyring = started(spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
        { env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'ignore'] }));
      keyring.stdin.end('pelmar-test-keyring');
      await waitFor(keyringAnswers, 'the test keyring');
    },
    store(account, secret) {
      client('secret-tool', ['store', '--label', `pelmar ${account}`, 'xdg:schema', 'dev.pelmar.app.Secret', 'service',
        'dev.pelmar.app', 'account', account], secret);
    },
    lock() {
      const collection = secrets('ReadAlias', 'string:default').trim().replace(/^object path "(.*)"$/, '$1');
      secrets('Lock', `array:objpath:${collection}`);
    },
  };
}
