import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';

const routineSignature = vi.hoisted(() => vi.fn());
const executeRoutine = vi.hoisted(() => vi.fn());
const cancelQuery = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: { routineSignature, executeRoutine, cancelQuery } };
});

import { useConnectionsStore } from '../../stores/connections';
import { useQueriesStore } from '../../stores/queries';
import ExecuteRoutineModal from './ExecuteRoutineModal.vue';

const kGreet = { schema: 'public', name: 'greet', kind: 'function', signature: 'text, integer' };

function dialog(options: { engine?: string; isProduction?: boolean; readOnly?: boolean } = {}) {
  useConnectionsStore().connections = [
    {
      id: 'c',
      name: 'Shop',
      engine: options.engine ?? 'postgres',
      color: 'red',
      isProduction: options.isProduction ?? false,
      readOnly: options.readOnly ?? false,
    },
  ];
  return mount(ExecuteRoutineModal, { props: { connId: 'c', object: kGreet }, attachTo: document.body });
}

const button = (action: string) => document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`);
const text = () => document.body.textContent ?? '';
const field = (name: string) =>
  document.querySelector<HTMLInputElement>(`[data-param="${name}"] .param-value`) as HTMLInputElement;

async function fill(name: string, value: string): Promise<void> {
  field(name).value = value;
  field(name).dispatchEvent(new Event('input'));
  await nextTick();
}

async function choose(name: string, type: string): Promise<void> {
  const select = document.querySelector<HTMLSelectElement>(`[data-param="${name}"] select`)!;
  select.value = type;
  select.dispatchEvent(new Event('change'));
  await nextTick();
}

beforeEach(() => {
  setActivePinia(createPinia());
  for (const mock of [routineSignature, executeRoutine, cancelQuery]) mock.mockReset();
  document.body.innerHTML = '';
  routineSignature.mockResolvedValue({
    params: [
      { name: 'who', dataType: 'text', mode: 'IN', hasDefault: false },
      { name: 'times', dataType: 'integer', mode: 'IN', hasDefault: true },
      { name: 'tag', dataType: 'text', mode: 'OUT', hasDefault: false },
    ],
    returns: 'text',
    returnsRows: false,
  });
});

describe('ExecuteRoutineModal', () => {
  it('starts each field with its guessed type and sends the values only as parameters', async () => {
    executeRoutine.mockResolvedValue({
      results: [{ columns: [{ name: 'result' }], rows: [["x'x'", null, { a: 1 }]], truncated: true }],
      messages: ['NOTICE: hi'],
      affectedRows: 0,
      elapsedMs: 4,
    });
    const wrapper = dialog();
    await vi.waitFor(() => expect(field('times')).not.toBeNull());
    expect(text()).toContain('Returns text');
    expect(text()).toContain('OUT values come back as a result: tag.');
    expect(document.querySelector<HTMLSelectElement>('[data-param="times"] select')!.value).toBe('int');
    expect(document.querySelector('[data-testid="routine-missing"]')?.textContent?.trim()).toBe('Fill in times.');
    await fill('who', "x'");
    await fill('times', '2');
    button('run-routine')!.click();
    await vi.waitFor(() => expect(text()).toContain('Done in 4 ms.'));
    const [id, statements, params, queryId, confirm] = executeRoutine.mock.calls[0]!;
    expect([id, statements, params, confirm]).toEqual([
      'c',
      ['SELECT "public"."greet"(CAST(:who AS text), CAST(:times AS integer)) AS result'],
      [
        { name: ':who', type: 'text', value: "x'" },
        { name: ':times', type: 'int', value: '2' },
      ],
      false,
    ]);
    expect(typeof queryId).toBe('string');
    const cells = [...document.querySelectorAll('[data-testid="routine-result"] td')].map((cell) =>
      cell.textContent?.trim(),
    );
    expect(cells).toEqual(["x'x'", 'NULL', '{"a":1}']);
    expect(text()).toContain('Only the first rows are shown — run it from a query tab for all of them.');
    expect(text()).toContain('NOTICE: hi');
    wrapper.unmount();
  });

  it('stops before running while a value is missing, and sends a NULL chosen for it', async () => {
    executeRoutine.mockResolvedValue({ results: [], messages: [], affectedRows: 3, elapsedMs: 1 });
    const wrapper = dialog();
    await vi.waitFor(() => expect(field('times')).not.toBeNull());
    button('run-routine')!.click();
    await nextTick();
    expect(document.querySelector('[data-testid="routine-error"]')?.textContent).toBe(
      'No value for :times — fill it in above (or choose NULL).',
    );
    expect(executeRoutine).not.toHaveBeenCalled();
    await choose('times', 'null');
    button('run-routine')!.click();
    await vi.waitFor(() => expect(text()).toContain('Done in 1 ms · 3 row(s) affected.'));
    expect(executeRoutine.mock.calls[0]![2]).toEqual([
      { name: ':who', type: 'text', value: '' },
      { name: ':times', type: 'null', value: null },
    ]);
    wrapper.unmount();
  });

  it('asks for the connection name on production and runs nothing when declined', async () => {
    const wrapper = dialog({ isProduction: true });
    await vi.waitFor(() => expect(field('times')).not.toBeNull());
    await fill('times', '1');
    button('run-routine')!.click();
    await vi.waitFor(() => expect(text()).toContain('Execute greet on PRODUCTION'));
    expect(text()).toContain('This runs function greet on “Shop”, a production connection. It may change data.');
    const question = document.querySelector('#danger-title')!.closest('.modal-panel')!;
    [...question.querySelectorAll('button')].find((entry) => entry.textContent?.trim() === 'Cancel')!.click();
    await vi.waitFor(() => expect(button('run-routine')!.textContent?.trim()).toBe('Run'));
    expect(executeRoutine).not.toHaveBeenCalled();
    wrapper.unmount();
  });

  it('cancels the running call by its query id and shows the error it ends with', async () => {
    let fail: (error: unknown) => void = () => {};
    executeRoutine.mockImplementation(() => new Promise((_resolve, reject) => (fail = reject)));
    cancelQuery.mockResolvedValue(undefined);
    const wrapper = dialog();
    await vi.waitFor(() => expect(field('times')).not.toBeNull());
    await fill('times', '1');
    button('run-routine')!.click();
    await vi.waitFor(() => expect(button('cancel-run')).not.toBeNull());
    expect(button('run-routine')!.textContent?.trim()).toBe('Running…');
    button('cancel-run')!.click();
    expect(cancelQuery).toHaveBeenCalledWith(executeRoutine.mock.calls[0]![3]);
    fail({ kind: 'queryError', message: 'canceling statement due to user request' });
    await vi.waitFor(() =>
      expect(document.querySelector('[data-testid="routine-error"]')?.textContent).toContain('canceling statement'),
    );
    expect(button('cancel-run')).toBeNull();
    wrapper.unmount();
  });

  it('puts the call and a copy of its values in a new query tab', async () => {
    const wrapper = dialog();
    await vi.waitFor(() => expect(field('times')).not.toBeNull());
    await fill('times', '7');
    button('routine-to-tab')!.click();
    const tab = useQueriesStore().tabs[0]!;
    expect([tab.title, tab.sql, tab.paramValues.times]).toEqual([
      'Call greet',
      'SELECT "public"."greet"(CAST(:who AS text), CAST(:times AS integer)) AS result;',
      { type: 'int', value: '7' },
    ]);
    expect(wrapper.emitted('close')).toHaveLength(1);
    wrapper.unmount();
  });

  it.each([
    [{ engine: 'sqlite' }, 'this engine has no stored routines'],
    [{ readOnly: true }, 'This connection is read-only: a routine may write, so Execute is off.'],
  ])('offers no run for %o', async (options, shown) => {
    const wrapper = dialog(options);
    await vi.waitFor(() => expect(text()).toContain(shown));
    expect(button('run-routine')!.disabled).toBe(true);
    wrapper.unmount();
  });
});
