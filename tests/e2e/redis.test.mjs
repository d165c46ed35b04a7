// End-to-end check of the Redis workspace in the real window against the test Redis (plain and TLS): the key
// tree pages through a database of 200,000 keys while the window answers, the filter pattern, each value type in
// its editor, edits read back with redis-cli, a key whose name is not UTF-8, the console, a read-only profile's
// refusal and a production profile's typed confirmation.
//
//   node tests/e2e/redis.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/redis
import { execFileSync } from 'node:child_process';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  shot,
  sleep,
  textOf,
  typeInto,
  waitForText,
} from './harness.mjs';

const kBulkDb = 11;
const kDb = 12;
const kBulkKeys = 200_000;
const redis = {
  host: process.env.PELMAR_REDIS_HOST,
  port: Number(process.env.PELMAR_REDIS_PORT),
  tlsPort: Number(process.env.PELMAR_REDIS_TLS_PORT),
  password: process.env.PELMAR_REDIS_PASSWORD,
};

function cli(db, ...args) {
  return execFileSync('redis-cli', ['-h', redis.host, '-p', String(redis.port), '--no-auth-warning', '-a',
                                    redis.password, '-n', String(db), ...args], { encoding: 'utf8' }).trim();
}

// RESP commands as bytes, so that key names need not be text.
function resp(commands) {
  const parts = [];
  for (const words of commands) {
    parts.push(Buffer.from(`*${words.length}\r\n`));
    for (const word of words) {
      const bytes = Buffer.isBuffer(word) ? word : Buffer.from(String(word));
      parts.push(Buffer.from(`$${bytes.length}\r\n`), bytes, Buffer.from('\r\n'));
    }
  }
  return Buffer.concat(parts);
}

function pipe(db, commands) {
  execFileSync('redis-cli', ['-h', redis.host, '-p', String(redis.port), '--no-auth-warning', '-a', redis.password,
                             '-n', String(db), '--pipe'], { input: resp(commands), encoding: 'utf8' });
}

const kBinaryName = Buffer.concat([Buffer.from('e2e:name'), Buffer.from([0xff])]);

function fixture() {
  cli(kBulkDb, 'flushdb');
  cli(kDb, 'flushdb');
  const bulk = [];
  for (let index = 0; index < kBulkKeys; index += 1) bulk.push(['SET', `bulk:${index % 50}:${index}`, 'v']);
  pipe(kBulkDb, bulk);
  pipe(kDb, [
    ['SET', 'e2e:str', 'hello'],
    ['SET', 'e2e:json', '{"a":1,"b":[1,2]}'],
    ['SET', 'e2e:php', 'a:2:{s:4:"name";s:3:"Ada";s:5:"roles";a:1:{i:0;s:5:"admin";}}'],
    ['SET', 'e2e:bin', Buffer.from([0xff, 0xfe, 0x00, 0x41])],
    ['HSET', 'e2e:hash', 'f1', 'v1', 'f2', 'v2'],
    ['RPUSH', 'e2e:list', 'a', 'b', 'c'],
    ['SADD', 'e2e:set', 'm1', 'm2'],
    ['ZADD', 'e2e:zset', '-inf', 'low', '1', 'one', '+inf', 'high'],
    ['XADD', 'e2e:stream', '1-1', 'event', 'login', 'user', '7'],
    ['XADD', 'e2e:stream', '2-1', 'event', 'logout'],
    ['XGROUP', 'CREATE', 'e2e:stream', 'readers', '0'],
    ['SET', kBinaryName, 'binary name'],
    ['SET', 'other:one', '1'],
  ]);
}

const base = { color: 'gray', isProduction: false, readOnly: false, ssh: null };
function profile(id, name, extra = {}) {
  return {
    config: { ...base, id, name, engine: 'redis', host: redis.host, port: redis.port, database: String(kDb),
              tls: { mode: 'disable' }, ...extra },
    password: redis.password, sshSecret: null,
  };
}

async function save(driver, args) {
  const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args });
  check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
}

async function open(driver, name) {
  if ((await driver.findElements(By.css('.rail-add'))).length > 0) await click(driver, '.rail-add');
  await typeInto(driver, '#launcher-search', name);
  await (await find(driver, '#launcher-search')).sendKeys(Key.ENTER);
  await find(driver, '[data-test="key-browser"]');
}

function rowOf(key) {
  return `.kb-row[data-key="${key.replaceAll('\\', '\\\\').replaceAll('"', '\\"')}"]`;
}

async function waitFor(driver, what, condition) {
  await driver.wait(condition, kStepMs, what);
}

async function countText(driver) {
  return textOf(driver, '[data-test="redis-count"]');
}

async function expandGroup(driver, name) {
  const state = await driver.executeScript(`
    const row = [...document.querySelectorAll('.kb-row')]
      .find((candidate) => candidate.querySelector('.kb-name').textContent.trim() === arguments[0]);
    if (!row) return 'missing ' + document.querySelectorAll('.kb-row').length + ' ' + document.body.innerText.slice(0, 200);
    if (row.querySelector('.kb-caret').textContent.trim() !== '▸') return 'open';
    row.click();
    return 'opened';`, name);
  check(!state.startsWith('missing'), `no group ${name} in the key tree: ${state}`);
}

async function shownKey(driver) {
  return driver.executeScript('return document.querySelector("[data-test=value-key]")?.textContent.trim() ?? null');
}

async function openKey(driver, key) {
  await click(driver, rowOf(key));
  let shown = null;
  await driver.wait(async () => (shown = await shownKey(driver)) === key, kStepMs,
                    `the value of ${key} did not open (shown: ${shown})`);
}

async function consoleRun(driver, line) {
  const before = (await driver.findElements(By.css('[data-test="console-entry"]'))).length;
  await typeInto(driver, '[data-test="console-input"]', line);
  await (await find(driver, '[data-test="console-input"]')).sendKeys(Key.ENTER);
  let text = null;
  await waitFor(driver, `the console did not answer ${line}`, async () => {
    text = await driver.executeScript(`
      const entries = document.querySelectorAll('[data-test=console-entry]');
      const last = entries[entries.length - 1];
      return entries.length > arguments[0] && last.querySelector('.c-reply, .c-error') ? last.textContent : null;`,
    before);
    return text !== null;
  });
  return text;
}

async function answerTyped(driver, name) {
  await typeInto(driver, '#danger-field', name);
  await click(driver, '.modal-foot .btn-danger');
}

async function scenario({ driver }) {
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  const steps = {
    async setup() {
      fixture();
      await rootKind(driver, 'main');
      await save(driver, profile('redis-plain', 'Cache'));
      await save(driver, profile('redis-bulk', 'Bulk', { database: String(kBulkDb) }));
      await save(driver, profile('redis-ro', 'Cache RO', { readOnly: true }));
      await save(driver, profile('redis-prod', 'Cache Prod', { isProduction: true }));
      await save(driver, profile('redis-tls', 'Cache TLS', {
        port: redis.tlsPort, tls: { mode: 'verify-ca', caPath: process.env.PELMAR_TLS_CA },
      }));
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await sleep(500);
    },
    async bulkPagesWhileTheWindowAnswers() {
      await open(driver, 'Bulk');
      await waitFor(driver, 'the first scan step did not finish', async () => /keys \(partial\)$/.test(await countText(driver)));
      const first = Number((await countText(driver)).split(' ')[0]);
      check(first > 0 && first < kBulkKeys, `first scan step read ${first} keys`);
      await expandGroup(driver, 'bulk');
      await shot(driver, '01-bulk-first-step');
      // Clicks and scrolling answer while the next steps run.
      for (let round = 0; round < 3; round += 1) {
        await click(driver, '[data-test="redis-more"]');
        const started = Date.now();
        const toggled = await driver.executeScript(`
          const rows = [...document.querySelectorAll('.kb-row')].filter((row) => row.style.paddingLeft === '20px');
          const before = document.querySelectorAll('.kb-row').length;
          rows[0]?.click();
          document.querySelector('[data-test=key-list]').scrollTop += 120;
          return rows.length > 0;`);
        check(toggled, 'no group under bulk to click');
        check(Date.now() - started < 5000, 'the window did not answer a click while the scan ran');
      }
      await waitFor(driver, 'load more did not add keys', async () => {
        const [count, partial] = [Number((await countText(driver)).split(' ')[0]), await countText(driver)];
        return count > first && partial.endsWith('(partial)');
      });
      await shot(driver, '02-bulk-more');
    },
    async filterAndTree() {
      await open(driver, 'Cache');
      await waitFor(driver, 'the scan of the small database did not end', async () => /^\d+ keys$/.test(await countText(driver)));
      await typeInto(driver, '[data-test="redis-pattern"]', 'nothing:*');
      await (await find(driver, '[data-test="redis-pattern"]')).sendKeys(Key.ENTER);
      await waitForText(driver, '[data-test="redis-empty"]', /No keys match “nothing:\*” in db12/, 'empty text');
      await typeInto(driver, '[data-test="redis-pattern"]', 'e2e:*');
      await (await find(driver, '[data-test="redis-pattern"]')).sendKeys(Key.ENTER);
      await waitForText(driver, '[data-test="redis-count"]', /^10 keys$/, 'the e2e keys');
      await expandGroup(driver, 'e2e');
      await find(driver, rowOf('e2e:hash'));
      check((await driver.findElements(By.css(rowOf('other:one')))).length === 0, 'the filter kept other:one');
      await shot(driver, '03-tree-filtered');
    },
    async eachTypeInItsEditor() {
      await openKey(driver, 'e2e:json');
      await waitForText(driver, '[data-test="string-value"]', /"b": \[/, 'indented JSON');
      await openKey(driver, 'e2e:php');
      await waitForText(driver, '[data-test="php-value"]', /name: "Ada"[\s\S]*roles/, 'the PHP payload as a tree');
      await shot(driver, '04-php-payload');
      await openKey(driver, 'e2e:bin');
      await waitForText(driver, '[data-test="string-value"]', /^ff fe 00 41$/, 'hex of the binary string');
      check(!(await (await find(driver, '[data-test="view-text"]')).isEnabled()), 'Text stayed enabled for bytes');
      await shot(driver, '04-binary-string');
      await openKey(driver, 'e2e:zset');
      await waitFor(driver, 'the scores did not show', async () => {
        const scores = await driver.executeScript(
          'return [...document.querySelectorAll("[data-test=zscore]")].map((cell) => cell.textContent.trim())');
        return JSON.stringify(scores) === JSON.stringify(['-inf', '1', '+inf']);
      });
      await shot(driver, '05-zset');
      await openKey(driver, 'e2e:stream');
      await waitForText(driver, '[data-test="stream-count"]', /2 of 2 entries · 1 consumer group/, 'stream entries');
      await find(driver, 'tr[data-id="1-1"]');
      await shot(driver, '06-stream');
    },
    async editsReadBackWithRedisCli() {
      await openKey(driver, 'e2e:hash');
      await click(driver, 'tr[data-field="f1"] [data-test="row-edit"]');
      await typeInto(driver, '[data-test="row-editor"]', 'v1 changed');
      await click(driver, '[data-test="row-save"]');
      await waitFor(driver, 'HSET did not reach the server', async () => cli(kDb, 'hget', 'e2e:hash', 'f1') === 'v1 changed');
      await find(driver, 'tr[data-field="f1"]');
      await shot(driver, '07-hash-edited');

      await openKey(driver, 'e2e:list');
      await click(driver, 'tr[data-index="1"] [data-test="row-edit"]');
      await typeInto(driver, '[data-test="row-editor"]', 'B');
      await click(driver, '[data-test="row-save"]');
      await waitFor(driver, 'LSET did not reach the server', async () => cli(kDb, 'lindex', 'e2e:list', '1') === 'B');

      await openKey(driver, 'e2e:set');
      await typeInto(driver, '[data-test="add-value"]', 'm3');
      await click(driver, '[data-test="add-submit"]');
      await waitFor(driver, 'SADD did not reach the server', async () => cli(kDb, 'sismember', 'e2e:set', 'm3') === '1');

      await openKey(driver, 'e2e:str');
      await typeInto(driver, '[data-test="ttl-input"]', '0');
      await click(driver, '[data-test="ttl-set"]');
      await waitForText(driver, '[data-test="value-error"]', /Enter a positive number of seconds/, 'TTL 0 refused');
      check(cli(kDb, 'ttl', 'e2e:str') === '-1', 'a refused TTL changed the key');
      await typeInto(driver, '[data-test="ttl-input"]', '300');
      await click(driver, '[data-test="ttl-set"]');
      await waitFor(driver, 'EXPIRE did not reach the server', async () => Number(cli(kDb, 'ttl', 'e2e:str')) > 0);
      await waitForText(driver, '[data-test="value-info"]', /TTL \d+s/, 'the expiry line');
      await shot(driver, '08-ttl');
      await click(driver, '[data-test="ttl-persist"]');
      await waitFor(driver, 'PERSIST did not reach the server', async () => cli(kDb, 'ttl', 'e2e:str') === '-1');

      await click(driver, '[data-test="key-menu"]');
      await click(driver, '[data-test="menu-rename"]');
      await typeInto(driver, '#redis-key-name', 'e2e:renamed');
      await shot(driver, '09-rename');
      await click(driver, '[data-test="key-submit"]');
      await waitFor(driver, 'RENAMENX did not reach the server', async () => cli(kDb, 'exists', 'e2e:renamed') === '1');
      check(cli(kDb, 'exists', 'e2e:str') === '0', 'the old name stayed');
      await waitFor(driver, 'the renamed key was not shown', async () => (await shownKey(driver)) === 'e2e:renamed');
      await click(driver, '[data-test="delete-key"]');
      await click(driver, '.modal-foot .btn-danger');
      await waitFor(driver, 'DEL did not reach the server', async () => cli(kDb, 'exists', 'e2e:renamed') === '0');
    },
    async aKeyWhoseNameIsNotText() {
      await expandGroup(driver, 'e2e');
      await openKey(driver, 'e2e:name\\xff');
      await waitForText(driver, '[data-test="string-value"]', /^binary name$/, 'the value behind the escaped name');
      await shot(driver, '10-binary-name');
      await click(driver, '[data-test="delete-key"]');
      await click(driver, '.modal-foot .btn-danger');
      await waitFor(driver, 'the binary-named key was not deleted', async () =>
        cli(kDb, '--scan', '--pattern', 'e2e:name*') === '');
      check(cli(kDb, 'exists', 'e2e:hash') === '1', 'another key went with it');
    },
    async keyDeletedByAnotherClient() {
      await openKey(driver, 'e2e:list');
      cli(kDb, 'del', 'e2e:list');
      await click(driver, 'tr[data-index="0"] [data-test="row-edit"]');
      await typeInto(driver, '[data-test="row-editor"]', 'late');
      await click(driver, '[data-test="row-save"]');
      await find(driver, '.vp-conflict, [data-test="value-error"]');
      check(cli(kDb, 'exists', 'e2e:list') === '0', 'an edit of a deleted key wrote it again');
      await shot(driver, '11-deleted-meanwhile');
    },
    async theConsole() {
      await click(driver, '[data-test="open-console"]');
      const set = await consoleRun(driver, 'set "e2e:quoted key" "hello world"');
      check(/write/.test(set) && /"OK"/.test(set), `SET answered ${set}`);
      check(cli(kDb, 'get', 'e2e:quoted key') === 'hello world', 'the quoted SET did not reach the server');
      const hash = await consoleRun(driver, 'hgetall e2e:hash');
      check(/"f1"/.test(hash) && /v1 changed/.test(hash), `HGETALL answered ${hash}`);
      const nil = await consoleRun(driver, 'get e2e:none');
      check(/\(nil\)/.test(nil), `GET of a missing key answered ${nil}`);
      const wrong = await consoleRun(driver, 'incr e2e:hash');
      check(/WRONGTYPE/.test(wrong), `INCR of a hash answered ${wrong}`);
      const open = await consoleRun(driver, 'get "unbalanced');
      check(/A quote isn't closed\./.test(open), `an open quote answered ${open}`);
      await shot(driver, '12-console');
    },
    async readOnlyRefuses() {
      await open(driver, 'Cache RO');
      check((await driver.findElements(By.css('[data-test="new-key"]'))).length === 0, 'New key on a read-only connection');
      await click(driver, '[data-test="open-console"]');
      const refused = await consoleRun(driver, 'set e2e:ro x');
      check(/SET changes data, and this connection only allows reads\./.test(refused), `read-only SET: ${refused}`);
      check(cli(kDb, 'exists', 'e2e:ro') === '0', 'the read-only connection wrote');
      await shot(driver, '13-read-only');
    },
    async productionAsksForTheName() {
      await open(driver, 'Cache Prod');
      await click(driver, '[data-test="open-console"]');
      await typeInto(driver, '[data-test="console-input"]', 'set e2e:prod yes');
      await (await find(driver, '[data-test="console-input"]')).sendKeys(Key.ENTER);
      await waitForText(driver, '.modal-panel h2', /Write on PRODUCTION/, 'the production question');
      await shot(driver, '14-production-question');
      check(cli(kDb, 'exists', 'e2e:prod') === '0', 'the write ran before the answer');
      await answerTyped(driver, 'Cache Prod');
      await waitFor(driver, 'the confirmed write did not run', async () => cli(kDb, 'get', 'e2e:prod') === 'yes');
      await typeInto(driver, '[data-test="console-input"]', 'del e2e:prod');
      await (await find(driver, '[data-test="console-input"]')).sendKeys(Key.ENTER);
      await find(driver, '#danger-field');
      await click(driver, '.modal-foot .btn:not(.btn-danger)');
      await waitFor(driver, 'a declined write was not marked', async () =>
        /Not run\./.test(await driver.executeScript(
          'const all = document.querySelectorAll("[data-test=console-entry]"); return all[all.length - 1].textContent')));
      check(cli(kDb, 'exists', 'e2e:prod') === '1', 'a declined DEL ran');
    },
    async overTls() {
      await open(driver, 'Cache TLS');
      await waitFor(driver, 'the TLS scan did not end', async () => /^\d+ keys$/.test(await countText(driver)));
      await expandGroup(driver, 'e2e');
      await openKey(driver, 'e2e:hash');
      await shot(driver, '15-tls-1280x800');
      await driver.manage().window().setRect({ width: 980, height: 620 });
      await click(driver, '[data-test="open-console"]');
      await shot(driver, '16-minimum-size');
      await driver.manage().window().setRect({ width: 1280, height: 800 });
    },
  };
  try {
    await runSteps(driver, steps);
  } finally {
    cli(kBulkDb, 'flushdb');
    cli(kDb, 'flushdb');
  }
}

await runWindowTest(scenario);
