import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeHost, failed, ok, type FakeHost, type Message } from '../../bridge/fakeHost';
import { useConnectionsStore } from '../../stores/connections';
import ConnectionForm from './ConnectionForm.vue';

let host: FakeHost;

function answer(message: Message): unknown {
  if (message['cmd'] === 'test_connection') return failed({ kind: 'connectionFailed', message: 'Login failed.' });
  if (message['cmd'] === 'list_ssh_hosts') {
    return ok({
      hosts: [{ alias: 'bastion', hostName: 'jump.example', port: 2222, user: 'ops', identityFile: '~/.ssh/ops' }],
      notes: [],
    });
  }
  if (message['cmd'] === 'parse_connection_url') {
    return ok({
      engine: 'postgres',
      host: 'db.example',
      port: 6543,
      username: 'app',
      password: 'from-url',
      name: 'db',
      warnings: [],
    });
  }
  return ok([]);
}

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  host = fakeHost(answer, 'main');
  vi.stubGlobal('webkit', host.webkit);
});
afterEach(() => vi.unstubAllGlobals());

const invoked = (command: string) => host.messages.filter((message) => message['cmd'] === command);

describe('ConnectionForm', () => {
  it('sends the passwords only with test and save, and keeps them nowhere after', async () => {
    const form = mount(ConnectionForm, { attachTo: document.body });
    await form.get('#form-name').setValue('Orders');
    await form.get('#form-password').setValue('s3cret-db');
    await form.get('#form-ssh').trigger('click');
    await form.get('#form-ssh-host').setValue('bastion');
    await form.get('#form-ssh-secret').setValue('s3cret-ssh');
    await form.get('#form-test').trigger('click');
    await flushPromises();
    expect(form.get('#form-status').text()).toContain('Login failed.');
    await form.get('form').trigger('submit');
    await flushPromises();

    const [test] = invoked('test_connection');
    const [save] = invoked('save_connection');
    expect(test?.['args']).toMatchObject({ password: 's3cret-db', sshSecret: 's3cret-ssh' });
    expect(save?.['args']).toMatchObject({ password: 's3cret-db', sshSecret: 's3cret-ssh' });
    expect(JSON.stringify((save?.['args'] as { config: unknown }).config)).not.toContain('s3cret');
    expect(form.emitted('saved')).toHaveLength(1);
    const elsewhere = JSON.stringify([useConnectionsStore().$state, { ...localStorage }]);
    expect(elsewhere).not.toContain('s3cret');
    form.unmount();
  });

  it('says nothing before Save, then blocks saving with the first failing rule and focuses its field', async () => {
    const form = mount(ConnectionForm, { attachTo: document.body });
    const save = form.get<HTMLButtonElement>('#form-save');
    expect(form.find('.field-error').exists()).toBe(false);
    expect(save.element.disabled).toBe(false);
    await form.get('form').trigger('submit');
    await flushPromises();
    expect(form.get('.field-error').text()).toBe('Give the connection a name.');
    expect(save.element.disabled).toBe(true);
    expect(save.attributes('title')).toBe('Give the connection a name.');
    expect(document.activeElement?.id).toBe('form-name');
    expect(invoked('save_connection')).toHaveLength(0);
    await form.get('#form-name').setValue('n');
    await form.get('#form-port').setValue('0');
    expect(form.get('.field-error').text()).toBe('Port must be between 1 and 65535.');
    await form.get('#form-test').trigger('click');
    expect(form.get('#form-status').text()).toContain('Port must be between 1 and 65535.');
    expect(invoked('test_connection')).toHaveLength(0);
    expect(document.activeElement?.id).toBe('form-port');
    form.unmount();
  });

  it('turns agents off for production until the user picks a level', async () => {
    const form = mount(ConnectionForm);
    const level = () => form.get('[data-field="mcp"] [aria-pressed="true"]').text();
    await form.get('[data-color="red"]').trigger('click');
    expect(level()).toBe('Off');
    expect(form.get('#form-mcp-hint').text()).toBe(
      'Off by default for production — pick a level to let AI agents use this connection.',
    );
    await form.get('#form-production').trigger('click');
    expect(level()).toBe('Read');
    const buttons = form.findAll('[data-field="mcp"] button');
    await buttons.find((button) => button.text() === 'Write')?.trigger('click');
    await form.get('#form-production').trigger('click');
    expect(level()).toBe('Write');
  });

  it('fills from a URL and moves its password into the password field only', async () => {
    const form = mount(ConnectionForm);
    await form.get('#form-url').setValue('postgres://app:from-url@db.example:6543/db');
    await form.get('#form-url').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(form.get<HTMLInputElement>('#form-host').element.value).toBe('db.example');
    expect(form.get<HTMLInputElement>('#form-port').element.value).toBe('6543');
    expect(form.get<HTMLInputElement>('#form-password').element.value).toBe('from-url');
    expect(form.get('#form-message').text()).toMatch(/^Filled from the URL\. The password goes to .* when you save\.$/);
    expect(form.get<HTMLInputElement>('#form-url').element.value).toBe('');
  });

  it('takes a Host from ~/.ssh/config: its address, port, user and key', async () => {
    const form = mount(ConnectionForm);
    await form.get('#form-ssh').trigger('click');
    await form
      .findAll('button')
      .find((button) => button.text() === 'From ~/.ssh/config…')!
      .trigger('click');
    await flushPromises();
    await form.get('#form-ssh-alias').setValue('bastion');
    expect(form.get<HTMLInputElement>('#form-ssh-host').element.value).toBe('jump.example');
    expect(form.get<HTMLInputElement>('#form-ssh-port').element.value).toBe('2222');
    expect(form.get<HTMLInputElement>('#form-ssh-user').element.value).toBe('ops');
    expect(form.get<HTMLInputElement>('#form-ssh-key').element.value).toBe('~/.ssh/ops');
  });
});
