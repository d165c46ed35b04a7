// End-to-end check of a query tab that edits a code object's definition: the bar above the editor, "not applied
// yet" while the text differs, Apply, and Reload from server.
//
//   node tests/e2e/codeobject.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/codeobject

import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  openSavedConnection,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  sameJson,
  savePostgresConnection,
  shot,
  testPostgres,
  waitForText,
  pgSql,
  replaceEditorText,
} from './harness.mjs';

const kConnection = 'Objects PG';
const kView = { schema: 'public', name: 'co_people', kind: 'view' };

const viewNumber = () => pgSql("SELECT pg_get_viewdef('public.co_people'::regclass)").match(/(\d+) AS n/)?.[1];

async function scenario({ driver }) {
  pgSql('DROP VIEW IF EXISTS co_people; CREATE VIEW co_people AS SELECT 1 AS n');
  const bar = () => find(driver, '[data-testid="code-object-bar"]');
  const editorText = () => driver.executeScript(
    "return document.querySelector('.tab-body:not([style*=\"display: none\"]) .cm-content')?.innerText ?? ''");

  await runSteps(driver, {
    async openTheDefinition() {
      await rootKind(driver, 'main');
      await savePostgresConnection(driver, testPostgres(), kConnection);
      await openSavedConnection(driver, kConnection);
      await find(driver, '.table-row, .sidebar');
      const id = await driver.executeScript(
        "return document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get('workspace').activeId");
      const script = await postToHost(driver, { kind: 'invoke', cmd: 'object_script',
                                                args: { id, object: kView, kind: 'edit' } });
      check(script?.ok === true, `object_script answered ${JSON.stringify(script)}`);
      // What the code object dialog's Edit does: a tab bound to the object, holding its definition.
      await driver.executeScript(`
        const stores = document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s;
        const tab = stores.get('queries').openObjectTab(arguments[0], arguments[1], arguments[2]);
        stores.get('workspace').mainTab = tab.id;`, id, kView, script.value);
      sameJson(await (await bar()).findElement(By.css('.code-object-text')).getText(),
               'Editing view co_people. Apply runs this text as its new definition — as one change where the engine allows it.',
               'the bar');
      check((await driver.findElements(By.css('[data-testid="not-applied"]'))).length === 0, 'fresh text is not applied?');
      await driver.wait(async () => /1 AS n/.test(await editorText()), kStepMs, 'the definition is not in the editor');
      await shot(driver, '01-code-object-tab');
    },
    async editAndApply() {
      const content = await find(driver, '.tab-body:not([style*="display: none"]) .cm-content');
      await replaceEditorText(driver, content, 'CREATE OR REPLACE VIEW public.co_people AS SELECT 2 AS n');
      await waitForText(driver, '[data-testid="not-applied"]', /^not applied yet$/, 'the unapplied mark');
      await shot(driver, '02-not-applied-yet');
      await click(driver, '[data-action="apply-object"]');
      await waitForText(driver, '.toast', /Applied view co_people/, 'the applied toast');
      sameJson(viewNumber(), '2', 'the new definition in the database');
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="not-applied"]'))).length === 0,
                        kStepMs, 'still marked not applied');
      await shot(driver, '03-applied');
    },
    async applyFailureIsShown() {
      const content = await find(driver, '.tab-body:not([style*="display: none"]) .cm-content');
      await replaceEditorText(driver, content, 'CREATE OR REPLACE VIEW public.co_people AS SELEC 5 AS n');
      await click(driver, '[data-action="apply-object"]');
      await waitForText(driver, '[data-testid="code-object-error"]', /SELEC|syntax/, 'the failure notice');
      sameJson(viewNumber(), '2', 'the failed apply changed nothing');
      await shot(driver, '04-apply-failed');
      await click(driver, '[data-testid="code-object-error"] button');
    },
    async reloadFromServer() {
      pgSql('CREATE OR REPLACE VIEW co_people AS SELECT 3 AS n');
      await click(driver, '[data-action="reload-object"]');
      await driver.wait(async () => /3 AS n/.test(await editorText()), kStepMs, 'the reloaded definition');
      check((await driver.findElements(By.css('[data-testid="not-applied"]'))).length === 0, 'reloaded text unapplied');
      await shot(driver, '05-reloaded');
    },
  });
  pgSql('DROP VIEW IF EXISTS co_people');
}

await runWindowTest(scenario);
