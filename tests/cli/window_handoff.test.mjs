// `pelmar` runs the command line and the MCP server without the window's libraries, and hands the window over to
// `pelmar-window` in its folder: the same process, arguments and environment (WebDriver waits on the pid it started).
// A stand-in window program beside a linked copy of pelmar shows what it was handed. No server is needed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, linkSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { binary, runPelmar, temporaryDir } from './cli_process.mjs';

const windowLibraries = /lib(webkit2gtk|javascriptcoregtk|gtk-3|gdk-3|soup)[-.]/;

// A folder holding pelmar alone, under its real path (the program finds its sibling through /proc/self/exe).
function programFolder(t) {
  const folder = realpathSync(temporaryDir(t, 'pelmar-handoff-'));
  const program = join(folder, 'pelmar');
  try {
    linkSync(binary, program);
  } catch {
    copyFileSync(binary, program);
    chmodSync(program, 0o755);
  }
  return { folder, program };
}

function linkedLibraries(program) {
  return execFileSync('ldd', [program], { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.trim().split(' ')[0])
    .filter(Boolean);
}

test('the window arguments hand the process to pelmar-window unchanged; export and import stay', async (t) => {
  const { folder, program } = programFolder(t);
  writeFileSync(join(folder, 'pelmar-window'), '#!/bin/sh\nprintf "%s\\n" "$$" "$@" "$PELMAR_HANDOFF_MARK"\n', {
    mode: 0o755,
  });
  const cases = [[], ['--automation'], ['query.sql', 'export'], ['--MCP', 'Export'], ['two words', '', '-x']];
  for (const args of cases) {
    const run = await runPelmar(args, { program, env: { PELMAR_HANDOFF_MARK: 'kept' } });
    assert.equal(run.stderr, '', JSON.stringify(args));
    assert.equal(run.code, 0, JSON.stringify(args));
    assert.deepEqual(run.stdout.split('\n').slice(0, -1), [String(run.pid), ...args, 'kept'], JSON.stringify(args));
  }
  for (const args of [['export', '--help'], ['import', '-h']]) {
    const run = await runPelmar(args, { program });
    assert.equal(run.code, 0, JSON.stringify(args));
    assert.match(run.stdout, /^Pelmar command line/, JSON.stringify(args));
  }
});

test('a window program that cannot be started: one line naming it and the reason, status 1', async (t) => {
  const cases = [
    { name: 'missing', reason: 'No such file or directory', make: () => {} },
    {
      name: 'not executable',
      reason: 'Permission denied',
      make: (path) => writeFileSync(path, '#!/bin/sh\nexit 0\n', { mode: 0o644 }),
    },
  ];
  for (const { name, reason, make } of cases) {
    const { folder, program } = programFolder(t);
    const window = join(folder, 'pelmar-window');
    make(window);
    const run = await runPelmar([], { program });
    assert.equal(run.code, 1, name);
    assert.equal(run.stdout, '', name);
    assert.equal(run.stderr, `pelmar: cannot start the desktop window: ${window}: ${reason}\n`, name);
  }
});

test('pelmar loads none of the window libraries; pelmar-window does', () => {
  const own = linkedLibraries(binary).filter((library) => windowLibraries.test(library));
  assert.deepEqual(own, []);
  const window = linkedLibraries(join(dirname(binary), 'pelmar-window'));
  assert.ok(window.some((library) => library.startsWith('libwebkit2gtk')), window.join(' '));
});
