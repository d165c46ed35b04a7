// Starting `pelmar export|import` for the tests, each with a temporary data folder of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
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
