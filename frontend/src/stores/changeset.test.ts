import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { computed, reactive } from 'vue';
import { ChangesetModel } from '../lib/changeset';
import { changesetKey, useChangesetStore } from './changeset';

function stagedModel(): ChangesetModel {
  const model = reactive(new ChangesetModel()) as ChangesetModel;
  model.setContext(['id']);
  return model;
}

describe('changeset store', () => {
  beforeEach(() => setActivePinia(createPinia()));

  it('counts the attached model live and forgets it on detach', () => {
    const store = useChangesetStore();
    const key = changesetKey('conn', 'public.users');
    const model = stagedModel();
    store.attach(key, model);
    const pending = computed(() => store.pendingFor(key));
    expect(pending.value).toBe(0);
    model.addDraft(['id']);
    model.editCell([1, 'a'], ['id', 'name'], 'name', 'b');
    expect(pending.value).toBe(2);
    store.detach(key, model);
    expect(pending.value).toBe(0);
  });

  it('keeps a newer grid of the same table when an older one detaches', () => {
    const store = useChangesetStore();
    const older = stagedModel();
    const newer = stagedModel();
    newer.addDraft(['id']);
    store.attach('c|t', older);
    store.attach('c|t', newer);
    store.detach('c|t', older);
    expect(store.pendingFor('c|t')).toBe(1);
    expect(store.pendingFor('c|other')).toBe(0);
  });
});
