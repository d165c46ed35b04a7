import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { useConnectionsStore } from '../../stores/connections';
import { useToastStore } from '../../stores/toast';
import { useWorkspaceStore } from '../../stores/workspace';
import CodeObjectBar from './CodeObjectBar.vue';

const calls = vi.hoisted(() => ({ applyObjectScript: vi.fn(), objectScript: vi.fn() }));

vi.mock('../../bridge/commands', async (original) => ({
  ...(await original<typeof import('../../bridge/commands')>()),
  api: calls,
}));

const kView = { schema: 'public', name: 'active_people', kind: 'view' };
const kApplied = 'CREATE OR REPLACE VIEW active_people AS SELECT 1';
const kEdited = 'CREATE OR REPLACE VIEW active_people AS SELECT 2';
const kConfirm = { message: 'confirm on production', detail: 'confirm-production' };

function mountBar(options: { sql?: string; production?: boolean; readOnly?: boolean } = {}) {
  useConnectionsStore().connections = [
    {
      id: 'c1',
      name: 'Shop',
      engine: 'postgres',
      isProduction: options.production ?? false,
      readOnly: options.readOnly ?? false,
    },
  ] as never;
  const bound = reactive({ object: kView, appliedSql: kApplied });
  const wrapper = mount(CodeObjectBar, {
    props: { connId: 'c1', sql: options.sql ?? kEdited, bound },
    attachTo: document.body,
  });
  return { wrapper, bound };
}

const applyButton = (wrapper: VueWrapper) => wrapper.find('[data-action="apply-object"]');

async function answerNamedQuestion(name: string | null): Promise<void> {
  await flushPromises();
  const field = document.querySelector<HTMLInputElement>('#danger-field');
  expect(document.body.textContent).toContain('Apply view active_people on PRODUCTION');
  expect(document.body.textContent).toContain(
    'This replaces the definition of view active_people on “Shop”, a production connection, with the text of this tab.',
  );
  if (name === null) {
    [...document.querySelectorAll<HTMLButtonElement>('.modal-foot button')]
      .find((b) => b.textContent?.trim() === 'Cancel')!
      .click();
  } else {
    field!.value = name;
    field!.dispatchEvent(new Event('input'));
    await flushPromises();
    [...document.querySelectorAll<HTMLButtonElement>('.modal-foot button')]
      .find((b) => b.textContent?.trim() === 'Apply')!
      .click();
  }
  await flushPromises();
}

beforeEach(() => {
  setActivePinia(createPinia());
  document.body.innerHTML = '';
  for (const call of Object.values(calls)) call.mockReset();
  calls.applyObjectScript.mockResolvedValue(undefined);
});

describe('the code-object bar', () => {
  it.each<[string, string, boolean]>([
    ['changed text', kEdited, true],
    ['the applied text', kApplied, false],
  ])('with %s says whether it is applied', (_, sql, notApplied) => {
    const { wrapper } = mountBar({ sql });
    expect(wrapper.find('.code-object-text').text()).toBe(
      'Editing view active_people. Apply runs this text as its new definition — as one change where the engine allows it.',
    );
    expect(wrapper.find('[data-testid="not-applied"]').exists()).toBe(notApplied);
  });

  it('cannot apply on a read-only connection', () => {
    const { wrapper } = mountBar({ readOnly: true });
    expect(applyButton(wrapper).attributes('disabled')).toBeDefined();
    expect(applyButton(wrapper).attributes('title')).toBe('This connection is read-only');
  });

  it('applies the text, marks it applied and refreshes the schema', async () => {
    const refresh = vi.spyOn(useWorkspaceStore(), 'refreshSchema').mockResolvedValue();
    const { wrapper, bound } = mountBar();
    await applyButton(wrapper).trigger('click');
    await flushPromises();
    expect(calls.applyObjectScript).toHaveBeenCalledWith('c1', kView, kEdited, false);
    expect(bound.appliedSql).toBe(kEdited);
    expect(useToastStore().toasts.at(-1)?.message).toBe('Applied view active_people');
    expect(refresh).toHaveBeenCalledWith('c1');
  });

  it.each<[string, boolean, unknown[], string | null, boolean[]]>([
    ['a production connection, confirmed', true, [], 'Shop', [true]],
    ['a production connection, cancelled', true, [], null, []],
    ['a connection the back end knows as production', false, [kConfirm], 'Shop', [false, true]],
  ])('on %s', async (_, production, failures, typed, confirms) => {
    for (const failure of failures) calls.applyObjectScript.mockRejectedValueOnce(failure);
    const { wrapper, bound } = mountBar({ production });
    await applyButton(wrapper).trigger('click');
    await answerNamedQuestion(typed);
    expect(calls.applyObjectScript.mock.calls.map((call) => call[3])).toEqual(confirms);
    expect(bound.appliedSql).toBe(typed === null ? kApplied : kEdited);
  });

  it('shows a failure with a dismiss button and keeps the text unapplied', async () => {
    calls.applyObjectScript.mockRejectedValue({
      message: 'syntax error at or near "SELEC"',
      detail: 'Nothing was changed (the transaction was rolled back).',
    });
    const { wrapper, bound } = mountBar();
    await applyButton(wrapper).trigger('click');
    await flushPromises();
    const notice = wrapper.find('[data-testid="code-object-error"]');
    expect(notice.text()).toContain(
      'syntax error at or near "SELEC" — Nothing was changed (the transaction was rolled back).',
    );
    expect(bound.appliedSql).toBe(kApplied);
    await notice.find('button').trigger('click');
    expect(wrapper.find('[data-testid="code-object-error"]').exists()).toBe(false);
  });

  it('reloads the definition from the server', async () => {
    calls.objectScript.mockResolvedValue('CREATE OR REPLACE VIEW active_people AS SELECT 3');
    const { wrapper, bound } = mountBar();
    await wrapper.find('[data-action="reload-object"]').trigger('click');
    await flushPromises();
    expect(calls.objectScript).toHaveBeenCalledWith('c1', kView, 'edit');
    expect(wrapper.emitted('replace')).toEqual([['CREATE OR REPLACE VIEW active_people AS SELECT 3']]);
    expect(bound.appliedSql).toBe('CREATE OR REPLACE VIEW active_people AS SELECT 3');
  });
});
