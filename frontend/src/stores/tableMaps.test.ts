import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { useTableMapsStore } from './tableMaps';

describe('tableMaps store', () => {
  beforeEach(() => setActivePinia(createPinia()));

  it('hands a section to the view of its connection once', () => {
    const store = useTableMapsStore();
    store.showSection('c1', 'personal');
    store.showSection('c2', 'domains');
    expect(store.takeSection('c1')).toBe('personal');
    expect(store.takeSection('c1')).toBeNull();
    expect(store.sectionFor).toEqual({ c2: 'domains' });
  });
});
