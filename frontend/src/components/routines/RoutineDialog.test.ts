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
import RoutineDialog from './RoutineDialog.vue';

const kGreet = { schema: 'public', name: 'greet', kind: 'function', signature: 'text, integer' };

function dialog(isProduction = false) {
  useConnectionsStore().connections = [{ id: 'c', name: 'Shop', engine: 'postgres', color: 'red', isProduction }];
  return mount(RoutineDialog, { props: { connId: 'c', object: kGreet }, attachTo: document.body });
}

const button = (action: string) => document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`);
const field = (name: string) => document.querySelector<HTMLInputElement>(`[data-arg="${name}"]`);

beforeEach(() => {
  setActivePinia(createPinia());
  routineSignature.mockReset();
  executeRoutine.mockReset();
  document.body.innerHTML = '';
  routineSignature.mockResolvedValue({
    params: [
      { name: 'who', dataType: 'text', mode: 'IN', hasDefault: false },
      { name: 'times', dataType: 'integer', mode: 'IN', hasDefault: true },
    ],
    returns: 'text',
    returnsRows: false,
  });
});

async function fill(name: string, value: string): Promise<void> {
  const input = field(name)!;
  input.value = value;
  input.dispatchEvent(new Event('input'));
  await nextTick();
}

describe('RoutineDialog', () => {
  it('offers typed fields and sends the values only as parameters', async () => {
    executeRoutine.mockResolvedValue({
      results: [{ columns: [{ name: 'result', dataType: 'text' }], rows: [["x'x'"]], truncated: false }],
      messages: ['NOTICE: hi'],
      affectedRows: 0,
      elapsedMs: 4,
    });
    const wrapper = dialog();
    await vi.waitFor(() => expect(field('times')).not.toBeNull());
    expect(document.body.textContent).toContain('Returns text');
    expect(field('times')!.type).toBe('number');
    await fill('who', "x'");
    await fill('times', '2');
    button('run-routine')!.click();
    await vi.waitFor(() =>
      expect(document.querySelector('[data-testid="routine-result"] td')?.textContent).toBe("x'x'"),
    );
    const [id, statements, params, queryId, confirm] = executeRoutine.mock.calls[0]!;
    expect([id, statements, params, confirm]).toEqual([
      'c',
      ['SELECT "public"."greet"(CAST(:who AS text), CAST(:times AS integer)) AS result'],
      [
        { name: ':who', type: 'text', value: "x'" },
        { name: ':times', type: 'text', value: '2' },
      ],
      false,
    ]);
    expect(typeof queryId).toBe('string');
    expect(document.body.textContent).toContain('NOTICE: hi');
    wrapper.unmount();
  });

  it('asks on a production connection and runs nothing when declined', async () => {
    const wrapper = dialog(true);
    await vi.waitFor(() => expect(button('run-routine')!.disabled).toBe(false));
    button('run-routine')!.click();
    await vi.waitFor(() => expect(document.body.textContent).toContain('Run on PRODUCTION'));
    [...document.querySelectorAll('button')].find((entry) => entry.textContent?.trim() === 'Cancel')!.click();
    await nextTick();
    expect(executeRoutine).not.toHaveBeenCalled();
    wrapper.unmount();
  });

  it('shows the error of a routine that raises', async () => {
    executeRoutine.mockRejectedValue({ kind: 'queryError', message: 'routine says no' });
    const wrapper = dialog();
    await vi.waitFor(() => expect(button('run-routine')!.disabled).toBe(false));
    button('run-routine')!.click();
    await vi.waitFor(() =>
      expect(document.querySelector('[data-testid="routine-error"]')?.textContent).toContain('routine says no'),
    );
    wrapper.unmount();
  });
});
