import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';

import AiRoomInviteButton from './AiRoomInviteButton.vue';

// The popover's content talks to the back end; here only its opening and closing matter.
const stubs = {
  RoomInvite: { template: '<div data-test="room-invite"><button data-test="inside">Copy</button></div>' },
};

function mountButton() {
  const host = document.createElement('div');
  host.innerHTML = '<button data-test="beside">Send</button><div id="slot"></div>';
  document.body.append(host);
  const wrapper = mount(AiRoomInviteButton, {
    props: { connectionId: 'c1', database: null },
    attachTo: host.querySelector('#slot')!,
    global: { stubs },
  });
  return { wrapper, beside: host.querySelector<HTMLButtonElement>('[data-test="beside"]')! };
}

const isOpen = () => document.querySelector('[data-test="invite-popover"]') !== null;
const press = (target: Element) => target.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));

beforeEach(() => {
  setActivePinia(createPinia());
  document.body.innerHTML = '';
});

describe('AiRoomInviteButton', () => {
  it('closes on Escape', async () => {
    const { wrapper } = mountButton();
    await wrapper.get('[data-action="ai-invite"]').trigger('click');
    expect(isOpen()).toBe(true);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await wrapper.vm.$nextTick();
    expect(isOpen()).toBe(false);
  });

  it('closes on a press beside it and lets that click through, but stays open for a press inside', async () => {
    const { wrapper, beside } = mountButton();
    await wrapper.get('[data-action="ai-invite"]').trigger('click');
    press(document.querySelector('[data-test="inside"]')!);
    await wrapper.vm.$nextTick();
    expect(isOpen()).toBe(true);
    let clicked = 0;
    beside.addEventListener('click', () => (clicked += 1));
    press(beside);
    beside.click();
    await wrapper.vm.$nextTick();
    expect(isOpen()).toBe(false);
    expect(clicked).toBe(1);
    // Closed, it listens to nothing: Escape elsewhere is left alone.
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    window.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(false);
  });
});
