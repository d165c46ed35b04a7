import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ subject: vi.fn(), deletionPlan: vi.fn() }));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return {
    errorText: actual.errorText,
    pickSavePath: vi.fn(),
    api: {},
    subjectApi: { subject: bridge.subject, deletionPlan: bridge.deletionPlan },
  };
});

import { useMeshSubjectStore } from '../../stores/meshSubject';
import SubjectPanel from './SubjectPanel.vue';

const table = (node: string, count: number, path: string[] = []) => ({
  node,
  count,
  capped: false,
  path,
  piiColumns: [],
});
const kTrigger = "its trigger(s) logins_gone may run as its rows are deleted, and what they change isn't counted";

beforeEach(() => {
  setActivePinia(createPinia());
  bridge.subject.mockReset();
});

describe('SubjectPanel', () => {
  it.each([
    {
      what: 'a trigger table and the member it keeps',
      heldBack: [
        { node: 't:public.logins', reason: kTrigger },
        { node: 't:public.members', reason: 'rows of logins this plan keeps point at them through member_id' },
      ],
      left: { 't:public.logins': kTrigger, 't:public.members': 'rows of logins this plan keeps' },
    },
    { what: 'nothing left', heldBack: [], left: {} },
  ])('says beside the counts which tables the deletion plan leaves: $what', async ({ heldBack, left }) => {
    bridge.subject.mockResolvedValue({
      tables: [
        table('t:public.members', 1),
        table('t:public.logins', 2, ['e:t:public.logins>t:public.members|member_id>id']),
        table('t:public.visits', 3, ['e:t:public.visits>t:public.members|member_id>id']),
      ],
      notChecked: [],
      generatedAt: 'g',
      heldBack,
    });
    await useMeshSubjectStore().open('c1', { table: 't:public.members', key: [['id', 7]] }, 'members id = 7');
    const wrapper = mount(SubjectPanel, { props: { connectionId: 'c1' } });
    await flushPromises();
    const rows = wrapper.findAll('.sp-table');
    expect(rows).toHaveLength(3);
    for (const row of rows) {
      const reason = (left as Record<string, string>)[row.attributes('data-node') ?? ''];
      const note = row.find('[data-test=subject-left]');
      expect(row.find('.tag-warn').exists()).toBe(reason !== undefined);
      expect(note.exists()).toBe(reason !== undefined);
      if (reason) expect(note.text()).toContain(`The deletion plan leaves these rows: ${reason}`);
    }
  });
});
