import { mount } from '@vue/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import ConfirmModal from './ConfirmModal.vue';
import DangerConfirmModal from './DangerConfirmModal.vue';
import PromptModal from './PromptModal.vue';
import ResizeHandle from './ResizeHandle.vue';
import SqlPreviewModal from './SqlPreviewModal.vue';

afterEach(() => {
  document.body.innerHTML = '';
});

const panel = () => document.querySelector<HTMLElement>('.modal-panel')!;
const key = (target: Element, init: KeyboardEventInit) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));

describe('BaseModal through ConfirmModal', () => {
  it('Escape cancels; Enter confirms unless it repeats or the focus is on a button', async () => {
    const modal = mount(ConfirmModal, { props: { title: 'T', message: 'M' }, attachTo: document.body });
    const field = document.createElement('input');
    panel().append(field);
    key(field, { key: 'Enter', repeat: true });
    expect(modal.emitted('confirm')).toBeUndefined();
    key(panel().querySelector('button')!, { key: 'Enter' });
    expect(modal.emitted('confirm')).toBeUndefined();
    key(field, { key: 'Enter' });
    expect(modal.emitted('confirm')).toHaveLength(1);
    key(field, { key: 'Escape' });
    expect(modal.emitted('cancel')).toHaveLength(1);
    modal.unmount();
  });

  it.each([
    [false, 'Confirm'],
    [true, 'Cancel'],
  ])('with danger %s the first focus is on %s', async (danger, label) => {
    const modal = mount(ConfirmModal, { props: { title: 'T', message: 'M', danger }, attachTo: document.body });
    await new Promise((resolve) => setTimeout(resolve));
    expect(document.activeElement?.textContent?.trim()).toBe(label);
    modal.unmount();
  });

  it('keys pressed while the focus fell out to the page act in the dialog on top only', () => {
    const under = mount(ConfirmModal, { props: { title: 'Under', message: 'M' }, attachTo: document.body });
    const top = mount(ConfirmModal, { props: { title: 'Top', message: 'M' }, attachTo: document.body });
    (document.activeElement as HTMLElement | null)?.blur();
    key(document.body, { key: 'Escape' });
    expect(top.emitted('cancel')).toHaveLength(1);
    expect(under.emitted('cancel')).toBeUndefined();
    // Inside the dialog the key is handled once.
    const panels = document.querySelectorAll('.modal-panel');
    key(panels[panels.length - 1]!.querySelector('button')!, { key: 'Escape' });
    expect(top.emitted('cancel')).toHaveLength(2);
    expect(under.emitted('cancel')).toBeUndefined();
    top.unmount();
    under.unmount();
  });

  it('a click on the backdrop cancels', () => {
    const modal = mount(ConfirmModal, { props: { title: 'T', message: 'M' }, attachTo: document.body });
    document.querySelector('.modal-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(modal.emitted('cancel')).toHaveLength(1);
    modal.unmount();
  });
});

describe('DangerConfirmModal', () => {
  it('confirms only when the typed text equals the expected one exactly', async () => {
    const modal = mount(DangerConfirmModal, {
      props: { title: 'Drop', message: 'm', expected: 'Orders DB' },
      attachTo: document.body,
    });
    const field = document.querySelector<HTMLInputElement>('#danger-field')!;
    const confirm = () => [...document.querySelectorAll('button')].find((button) => button.textContent === 'Delete')!;
    for (const typed of ['orders db', 'Orders DB ', 'Orders']) {
      field.value = typed;
      field.dispatchEvent(new Event('input'));
      await modal.vm.$nextTick();
      expect(confirm().disabled).toBe(true);
      key(field, { key: 'Enter' });
    }
    expect(modal.emitted('confirm')).toBeUndefined();
    field.value = 'Orders DB';
    field.dispatchEvent(new Event('input'));
    await modal.vm.$nextTick();
    key(field, { key: 'Enter' });
    expect(modal.emitted('confirm')).toHaveLength(1);
    modal.unmount();
  });
});

describe('PromptModal and SqlPreviewModal', () => {
  it('submits the trimmed text and never a blank one', async () => {
    const modal = mount(PromptModal, { props: { title: 'Name', initial: '  ' }, attachTo: document.body });
    const form = document.querySelector('form')!;
    form.dispatchEvent(new Event('submit'));
    expect(modal.emitted('submit')).toBeUndefined();
    const field = document.querySelector<HTMLInputElement>('#prompt-field')!;
    field.value = '  orders  ';
    field.dispatchEvent(new Event('input'));
    form.dispatchEvent(new Event('submit'));
    expect(modal.emitted('submit')).toEqual([['orders']]);
    modal.unmount();
  });

  it('joins the statements with a final semicolon and offers Execute only when executable', () => {
    const modal = mount(SqlPreviewModal, { props: { statements: ['SELECT 1', 'SELECT 2'] }, attachTo: document.body });
    expect(document.querySelector('.sql-preview')?.textContent).toBe('SELECT 1;\nSELECT 2;');
    expect([...document.querySelectorAll('button')].map((button) => button.textContent?.trim())).toEqual(['Close']);
    modal.unmount();
  });
});

describe('ResizeHandle', () => {
  it.each([
    [false, 400, 520],
    [false, -200, 200],
    [true, -30.6, 295],
    [true, 30, 234],
  ])('invert %s, moved %d px: %d', (invert, moved, expected) => {
    const handle = mount(ResizeHandle, {
      props: { modelValue: 264, axis: 'x', min: 200, max: 520, invert },
      attachTo: document.body,
    });
    const element = handle.element as HTMLElement;
    element.dispatchEvent(new MouseEvent('pointerdown', { clientX: 100, bubbles: true, cancelable: true }));
    element.dispatchEvent(new MouseEvent('pointermove', { clientX: 100 + moved, bubbles: true }));
    const values = handle.emitted('update:modelValue') ?? [];
    expect(values.at(-1)).toEqual([expected]);
    handle.unmount();
  });
});
