import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  aiSend: vi.fn(),
  aiCancel: vi.fn(),
  aiReset: vi.fn(),
  aiChartAck: vi.fn(),
  aiSaveConversation: vi.fn(),
  aiListConversations: vi.fn(),
  aiLoadConversation: vi.fn(),
  aiRenameConversation: vi.fn(),
  aiDeleteConversation: vi.fn(),
  aiCliStatus: vi.fn(),
}));
const heard = vi.hoisted(() => ({ handlers: {} as Record<string, (event: { payload: unknown }) => void> }));

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return {
    errorText: actual.errorText,
    api: bridge,
    listen: vi.fn(async (name: string, handler: (event: { payload: unknown }) => void) => {
      heard.handlers[name] = handler;
      return () => {};
    }),
  };
});

import { blockedMessage, savedForm, useAiStore, type AiTurn } from './ai';

type Ev = Record<string, unknown>;

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  vi.clearAllMocks();
  bridge.aiSend.mockResolvedValue('t1');
  bridge.aiCancel.mockResolvedValue(undefined);
  bridge.aiReset.mockResolvedValue(undefined);
  bridge.aiChartAck.mockResolvedValue(undefined);
  bridge.aiSaveConversation.mockImplementation(async (conv: Ev) => ({ id: conv.id, title: conv.title, turns: 1 }));
  bridge.aiListConversations.mockResolvedValue({ chats: [], keptAside: [] });
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** Sends "hi" on c1 and answers the conversation id and the store. */
async function sent() {
  const ai = useAiStore();
  await ai.send('c1', 'db', 'hi');
  return { ai, conv: ai.convs.c1!, turn: () => ai.convs.c1!.turns.at(-1)! };
}

const on = (conversationId: string, type: string, rest: Ev = {}, turnId = 't1'): Ev => ({
  conversationId,
  turnId,
  type,
  ...rest,
});

describe('ai store event orders', () => {
  it.each<[string, (id: string) => Ev[], Partial<AiTurn>, unknown[]]>([
    [
      'streamed text and reasoning, then done',
      (id) => [
        on(id, 'block_start', { block: 0, kind: 'thinking' }),
        on(id, 'thinking_delta', { block: 0, text: 'hmm' }),
        on(id, 'block_start', { block: 1, kind: 'text' }),
        on(id, 'text_delta', { block: 1, text: 'Hel' }),
        on(id, 'text_delta', { block: 1, text: 'lo' }),
        on(id, 'done', { stopReason: 'end_turn' }),
      ],
      { status: 'done', stopReason: 'end_turn' },
      [
        { kind: 'thinking', id: 0, text: 'hmm', done: true },
        { kind: 'text', id: 1, text: 'Hello' },
      ],
    ],
    [
      'a result without its start adds a tool block',
      (id) => [on(id, 'tool_result', { toolUseId: 'u9', name: 'run_sql', input: { sql: 'x' }, ui: { kind: 'table' } })],
      { status: 'running' },
      [
        {
          kind: 'tool',
          id: expect.any(Number),
          toolUseId: 'u9',
          name: 'run_sql',
          input: { sql: 'x' },
          status: 'done',
          ui: { kind: 'table' },
        },
      ],
    ],
    [
      'a failed tool without payload gets the default error',
      (id) => [
        on(id, 'block_start', { block: 2, kind: 'tool_use', toolUseId: 'u1', name: 'describe' }),
        on(id, 'tool_input', { block: 2, input: { table: 't' } }),
        on(id, 'tool_done', { toolUseId: 'u1', isError: true, text: '' }),
      ],
      { status: 'running' },
      [
        {
          kind: 'tool',
          id: 2,
          toolUseId: 'u1',
          name: 'describe',
          input: { table: 't' },
          status: 'error',
          ui: { kind: 'error', message: 'The tool call failed.' },
        },
      ],
    ],
    [
      'an error ends running tools as failed',
      (id) => [
        on(id, 'block_start', { block: 0, kind: 'tool_use', toolUseId: 'u1', name: 'q' }),
        on(id, 'error', { message: 'agent crashed' }),
      ],
      { status: 'error', error: 'agent crashed' },
      [{ kind: 'tool', id: 0, toolUseId: 'u1', name: 'q', input: null, status: 'error', ui: null }],
    ],
    [
      'a refusal without details has the default text',
      (id) => [on(id, 'refusal', { details: null })],
      {
        status: 'refused',
        error: 'Claude declined this request. It was not kept in the conversation — try rephrasing it.',
      },
      [],
    ],
    [
      'events of another turn are ignored',
      (id) => [on(id, 'block_start', { block: 0, kind: 'text' }, 't-other')],
      { status: 'running' },
      [],
    ],
    [
      'events of an unknown conversation are ignored',
      () => [on('nope', 'block_start', { block: 0, kind: 'text' })],
      { status: 'running' },
      [],
    ],
    [
      'status, usage and fallback land on the turn',
      (id) => [
        on(id, 'status', { text: 'Reading the schema' }),
        on(id, 'usage', { usage: { input: 5, output: 7 } }),
        on(id, 'fallback', { from: 'opus', to: 'sonnet' }),
      ],
      { statusText: 'Reading the schema', usage: { input: 5, output: 7 }, fallback: { from: 'opus', to: 'sonnet' } },
      [],
    ],
  ])('%s', async (_name, events, expected, blocks) => {
    const { ai, conv, turn } = await sent();
    for (const event of events(conv.id)) ai.handle(event);
    expect(turn()).toMatchObject(expected);
    expect(turn().blocks).toEqual(blocks);
    for (const block of turn().blocks)
      if (block.kind === 'tool' && block.toolUseId === 'u9') expect(block.id).toBeLessThan(0);
  });

  it('events before ai_send returns find the sending turn', async () => {
    const ai = useAiStore();
    let answer: (id: string) => void = () => {};
    bridge.aiSend.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const sending = ai.send('c1', null, 'hi');
    await flush();
    const conv = ai.convs.c1!;
    ai.handle(on(conv.id, 'block_start', { block: 0, kind: 'text' }, 'early'));
    ai.handle(on(conv.id, 'text_delta', { block: 0, text: 'x' }, 'early'));
    answer('early');
    await sending;
    expect(conv.turns[0]).toMatchObject({ id: 'early', status: 'running', blocks: [{ text: 'x' }] });
  });

  it('deltas after Stop are ignored and the stop is saved once', async () => {
    const { ai, conv, turn } = await sent();
    ai.handle(on(conv.id, 'block_start', { block: 0, kind: 'text' }));
    ai.cancel('c1');
    ai.handle(on(conv.id, 'text_delta', { block: 0, text: 'late' }));
    ai.handle(on(conv.id, 'done', {}));
    ai.handle(on(conv.id, 'cancelled'));
    await flush();
    expect(turn()).toMatchObject({ status: 'cancelled', blocks: [{ text: '' }] });
    expect(bridge.aiCancel).toHaveBeenCalledWith(conv.id);
    expect(bridge.aiSaveConversation).toHaveBeenCalledTimes(1);
  });

  it('a final state is saved once even when another final event follows', async () => {
    const { ai, conv } = await sent();
    ai.handle(on(conv.id, 'done', {}));
    ai.handle(on(conv.id, 'error', { message: 'late' }));
    await flush();
    expect(bridge.aiSaveConversation).toHaveBeenCalledTimes(1);
    expect(bridge.aiSaveConversation.mock.calls[0]![0]).toMatchObject({ title: 'hi', database: 'db', model: 'opus' });
  });

  it.each<[string, Ev, string | null]>([
    [
      'a chart naming a missing column',
      { kind: 'chart', chartId: 'ch1', spec: { encoding: { x: { field: 'nope' } } }, columns: [{ name: 'a' }] },
      'nope',
    ],
    [
      'a valid chart',
      { kind: 'chart', chartId: 'ch1', spec: { encoding: { x: { field: 'a' } } }, columns: [{ name: 'a' }] },
      null,
    ],
    ['a document without diagrams', { kind: 'document', docId: 'ch1', markdown: '# Notes\n\nNo pictures.' }, null],
  ])('pending %s is acknowledged', async (_name, ui, error) => {
    const { ai, conv, turn } = await sent();
    ai.handle(on(conv.id, 'tool_result', { toolUseId: 'u1', name: 'chart', ui, pending: true }));
    await flush();
    const sentError = bridge.aiChartAck.mock.calls[0]![1] as string | null;
    expect(bridge.aiChartAck.mock.calls[0]![0]).toBe('ch1');
    if (error === null) expect(sentError).toBeNull();
    else expect(sentError).toContain(error);
    expect(turn().blocks[0]).toMatchObject({ status: 'running' });
  });
});

describe('ai store streamed deltas', () => {
  type Step = Ev | 'frame' | 'stop' | 'hand over' | 'timer';
  const text = (block: number, delta: string) => ['text_delta', { block, text: delta }] as const;
  it.each<[string, (id: string) => Step[], unknown[], Partial<AiTurn>]>([
    [
      'deltas wait for the next frame',
      (id) => [on(id, 'block_start', { block: 0, kind: 'text' }), on(id, ...text(0, 'Hel')), on(id, ...text(0, 'lo'))],
      [{ text: '' }],
      { status: 'running' },
    ],
    [
      'a frame applies them joined',
      (id) => [
        on(id, 'block_start', { block: 0, kind: 'text' }),
        on(id, ...text(0, 'Hel')),
        on(id, ...text(0, 'lo')),
        'frame',
        on(id, ...text(0, '!')),
        'frame',
      ],
      [{ text: 'Hello!' }],
      { status: 'running' },
    ],
    [
      'another event applies them first, each block its own',
      (id) => [
        on(id, 'block_start', { block: 0, kind: 'thinking' }),
        on(id, 'block_start', { block: 1, kind: 'text' }),
        on(id, 'thinking_delta', { block: 0, text: 'a' }),
        on(id, ...text(1, 'b')),
        on(id, 'thinking_delta', { block: 0, text: 'c' }),
        on(id, 'done', {}),
      ],
      [{ text: 'ac' }, { text: 'b' }],
      { status: 'done' },
    ],
    [
      'a Stop keeps the text that came before it, not after',
      (id) => [
        on(id, 'block_start', { block: 0, kind: 'text' }),
        on(id, ...text(0, 'kept')),
        'stop',
        on(id, ...text(0, 'late')),
        'frame',
      ],
      [{ text: 'kept' }],
      { status: 'cancelled' },
    ],
    [
      'a hand-over takes the held text along',
      (id) => [on(id, 'block_start', { block: 0, kind: 'text' }), on(id, ...text(0, 'moved')), 'hand over'],
      [{ text: 'moved' }],
      { status: 'running' },
    ],
    [
      'without frames, as in a hidden window, a timer applies them',
      (id) => [on(id, 'block_start', { block: 0, kind: 'text' }), on(id, ...text(0, 'late')), 'timer'],
      [{ text: 'late' }],
      { status: 'running' },
    ],
  ])('%s', async (_name, steps, blocks, expected) => {
    const frames = new Map<number, FrameRequestCallback>();
    let lastFrame = 0;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    vi.stubGlobal(
      'requestAnimationFrame',
      (callback: FrameRequestCallback) => frames.set(++lastFrame, callback) && lastFrame,
    );
    vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
    try {
      const { ai, conv, turn } = await sent();
      let handed: AiTurn | null = null;
      for (const step of steps(conv.id)) {
        if (step === 'frame') {
          const due = [...frames.values()];
          frames.clear();
          for (const frame of due) frame(0);
        } else if (step === 'stop') ai.cancel('c1');
        else if (step === 'timer') vi.runOnlyPendingTimers();
        else if (step === 'hand over') handed = ai.exportState().convs.c1!.turns.at(-1)!;
        else heard.handlers['ai:event']!({ payload: step });
      }
      const shown = handed ?? turn();
      expect(shown).toMatchObject(expected);
      expect(shown.blocks).toMatchObject(blocks);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it('the final save holds the whole text', async () => {
    const { conv } = await sent();
    const deliver = (event: Ev) => heard.handlers['ai:event']!({ payload: event });
    deliver(on(conv.id, 'block_start', { block: 0, kind: 'text' }));
    for (const part of ['a', 'b', 'c']) deliver(on(conv.id, ...text(0, part)));
    deliver(on(conv.id, 'done', {}));
    await flush();
    expect(bridge.aiSaveConversation).toHaveBeenCalledTimes(1);
    expect(bridge.aiSaveConversation.mock.calls[0]![0]).toMatchObject({ turns: [{ blocks: [{ text: 'abc' }] }] });
  });
});

describe('ai store sending', () => {
  it.each<[string, string, number, boolean]>([
    ['empty text and no files sends nothing', '  ', 0, false],
    ['files alone are sent', '', 1, true],
    ['text alone is sent', 'why?', 0, true],
  ])('%s', async (_name, text, files, sends) => {
    const ai = useAiStore();
    ai.attach('c1', { kind: 'table', schema: null, name: 't' });
    if (files > 0) ai.addFiles('c1', [{ id: 'f1', name: 'a.txt', size: 3, kind: 'text', data: 'YWJj' }]);
    await ai.send('c1', null, text);
    expect(bridge.aiSend).toHaveBeenCalledTimes(sends ? 1 : 0);
  });

  it('sends pending attachments and file data, keeps only file facts', async () => {
    const ai = useAiStore();
    ai.attach('c1', { kind: 'table', schema: 's', name: 't' });
    ai.addFiles('c1', [{ id: 'f1', name: 'a.txt', size: 3, kind: 'text', data: 'YWJj' }]);
    await ai.send('c1', null, 'look');
    const args = bridge.aiSend.mock.calls[0]!;
    expect(args[5]).toEqual([{ kind: 'table', schema: 's', name: 't' }]);
    expect(args[7]).toEqual([{ name: 'a.txt', data: 'YWJj' }]);
    expect(ai.convs.c1!.turns[0]!.files).toEqual([{ name: 'a.txt', size: 3, kind: 'text' }]);
    expect(JSON.stringify(savedForm(ai.convs.c1!))).not.toContain('YWJj');
    expect(ai.pendingFor('c1')).toEqual([]);
    expect(ai.filesFor('c1')).toEqual([]);
  });

  it('a retry sends its own attachments, no files, and leaves the pending ones', async () => {
    const ai = useAiStore();
    ai.attach('c1', { kind: 'table', name: 'p' });
    ai.addFiles('c1', [{ id: 'f1', name: 'a.txt', size: 3, kind: 'text', data: 'YWJj' }]);
    await ai.send('c1', null, 'again', [{ kind: 'table', name: 'own' }]);
    const args = bridge.aiSend.mock.calls[0]!;
    expect(args[5]).toEqual([{ kind: 'table', name: 'own' }]);
    expect(args[7]).toEqual([]);
    expect(ai.pendingFor('c1')).toHaveLength(1);
    expect(ai.filesFor('c1')).toHaveLength(1);
  });

  it('a failed ai_send marks the turn and saves it; a busy connection sends nothing more', async () => {
    const ai = useAiStore();
    bridge.aiSend.mockRejectedValueOnce({ kind: 'internal', message: 'no agent', detail: 'x' });
    await ai.send('c1', null, 'one');
    expect(ai.convs.c1!.turns[0]).toMatchObject({ status: 'error', error: 'no agent' });
    await flush();
    expect(bridge.aiSaveConversation).toHaveBeenCalledTimes(1);
    await ai.send('c1', null, 'two');
    await ai.send('c1', null, 'three');
    expect(bridge.aiSend).toHaveBeenCalledTimes(2);
  });

  it('quick mode sends Sonnet at low effort and the trimmed path', async () => {
    const ai = useAiStore();
    const { useSettingsStore } = await import('./settings');
    const settings = useSettingsStore();
    settings.assistant.quick = true;
    settings.assistant.cliPath = '  /opt/claude ';
    expect(ai.turnOptions()).toMatchObject({ model: 'sonnet', effort: 'low', cliPath: '/opt/claude', quick: true });
  });

  it('a changed database blocks sending until a new chat', async () => {
    const { ai } = await sent();
    ai.handle(on(ai.convs.c1!.id, 'done'));
    ai.conversation('c1', 'other');
    await ai.send('c1', 'other', 'next');
    expect(bridge.aiSend).toHaveBeenCalledTimes(1);
    ai.newChat('c1');
    expect(ai.convs.c1).toMatchObject({ database: 'other', turns: [], dbChanged: null });
  });
});

describe('ai store saving and restoring', () => {
  it('saves of one chat run one after the other, a failure included', async () => {
    const { ai, conv } = await sent();
    const order: string[] = [];
    let release: () => void = () => {};
    bridge.aiSaveConversation.mockImplementationOnce(
      () => new Promise((_resolve, reject) => (release = () => (order.push('first'), reject({ message: 'disk' })))),
    );
    bridge.aiSaveConversation.mockImplementationOnce(async (c: Ev) => (order.push('second'), { id: c.id, title: 't' }));
    const first = ai.persist(conv);
    const second = ai.persist(conv);
    await flush();
    expect(order).toEqual([]);
    release();
    await first;
    await second;
    expect(order).toEqual(['first', 'second']);
    expect(ai.persistError).toBeNull();
  });

  it('a failed save says so', async () => {
    const { ai, conv } = await sent();
    bridge.aiSaveConversation.mockRejectedValueOnce({ message: 'disk full' });
    await ai.persist(conv);
    expect(ai.persistError).toBe("This chat couldn't be saved: disk full");
  });

  it('a loaded chat shows unfinished turns as stopped and running tools as failed', async () => {
    const ai = useAiStore();
    bridge.aiListConversations.mockResolvedValue({ chats: [{ id: 'k1', title: 'old' }], keptAside: [] });
    bridge.aiLoadConversation.mockResolvedValue({
      id: 'k1',
      database: 'db',
      title: 'old',
      stripped: true,
      turns: [
        {
          id: 't',
          text: 'q',
          status: 'running',
          startedAt: 1,
          blocks: [
            { kind: 'thinking', id: 0, text: '', done: false },
            { kind: 'tool', id: 1, toolUseId: 'u', name: 'n', input: null, status: 'running', ui: null },
          ],
        },
        { id: 'u', text: 'r', status: 'done', startedAt: 2 },
      ],
    });
    await ai.restoreLatest('c1', 'other');
    await ai.restoreLatest('c1', 'other');
    const conv = ai.convs.c1!;
    expect(bridge.aiListConversations).toHaveBeenCalledTimes(1);
    expect(conv).toMatchObject({ id: 'k1', stripped: true, dbChanged: 'other' });
    expect(conv.turns[0]).toMatchObject({ status: 'cancelled', blocks: [{ done: true }, { status: 'error' }] });
    expect(conv.turns[1]!.blocks).toEqual([]);
    expect(conv.turns[0]!.key).not.toBe(conv.turns[1]!.key);
  });

  it.each<[string, () => void, string]>([
    [
      'list',
      () => bridge.aiListConversations.mockRejectedValue({ message: 'locked' }),
      "Saved chats couldn't be listed: locked",
    ],
    [
      'load',
      () => bridge.aiLoadConversation.mockRejectedValue({ message: 'bad key' }),
      "That chat couldn't be opened: bad key",
    ],
  ])('a failed %s says so', async (_name, arrange, text) => {
    bridge.aiListConversations.mockResolvedValue({ chats: [{ id: 'k1' }], keptAside: [] });
    arrange();
    const ai = useAiStore();
    await ai.restoreLatest('c1', null);
    expect(ai.persistError).toBe(text);
  });

  it.each<[string, string[], string | null]>([
    ['none', [], null],
    ['one', ['/d/k2.json.damaged-1'], "A saved chat couldn't be read; its bytes were kept in /d/k2.json.damaged-1"],
    [
      'two',
      ['/d/a.damaged-1', '/d/b.damaged-1'],
      "2 saved chats couldn't be read; their bytes were kept in /d/a.damaged-1, /d/b.damaged-1",
    ],
  ])('a listing that kept %s unreadable chat aside says where, and lists the others', async (_name, kept, text) => {
    bridge.aiListConversations.mockResolvedValueOnce({ chats: [{ id: 'k1' }], keptAside: kept });
    bridge.aiLoadConversation.mockResolvedValue({ id: 'k1', turns: [] });
    const ai = useAiStore();
    await ai.restoreLatest('c1', null);
    expect(ai.history.c1).toEqual([{ id: 'k1' }]);
    expect(ai.convs.c1?.id).toBe('k1');
    expect(ai.persistError).toBe(text);
  });

  it('deleting the current chat starts an empty one on its database', async () => {
    const { ai, conv } = await sent();
    bridge.aiDeleteConversation.mockResolvedValue(undefined);
    await ai.deleteSaved('c1', conv.id);
    expect(ai.convs.c1).toMatchObject({ database: 'db', turns: [] });
    expect(ai.convs.c1!.id).not.toBe(conv.id);
  });

  it('hand-over and back keeps turn keys unique', async () => {
    const { ai } = await sent();
    ai.setDraft('c1', 'draft');
    const state = ai.exportState();
    ai.handOver();
    expect(ai.convs).toEqual({});
    ai.importState(state);
    await ai.send('c2', null, 'other');
    expect(ai.convs.c2!.turns[0]!.key).toBeGreaterThan(ai.convs.c1!.turns[0]!.key);
    expect(ai.drafts.c1).toBe('draft');
  });

  it('a hand-over while answering stops only the answering chats, each saved once', async () => {
    const ai = useAiStore();
    await ai.send('c1', 'db', 'still answering');
    await ai.send('c2', 'db', 'answered');
    ai.handle(on(ai.convs.c2!.id, 'done', { stopReason: 'end_turn' }));
    await flush();
    bridge.aiSaveConversation.mockClear();
    ai.cancelBusy();
    await flush();
    const state = ai.exportState();
    expect(state.convs.c1!.turns.map((turn) => turn.status)).toEqual(['cancelled']);
    expect(state.convs.c2!.turns.map((turn) => turn.status)).toEqual(['done']);
    expect(bridge.aiCancel.mock.calls).toEqual([[ai.convs.c1!.id]]);
    expect(bridge.aiSaveConversation).toHaveBeenCalledTimes(1);
    expect(ai.anyBusy()).toBe(false);
  });
});

describe('ai store pending attachments and files', () => {
  it('the same attachment twice is kept once; nine keep the last eight', () => {
    const ai = useAiStore();
    ai.attach('c1', { kind: 'table', name: 't0' });
    ai.attach('c1', { kind: 'table', name: 't0' });
    expect(ai.pendingFor('c1')).toHaveLength(1);
    for (let n = 1; n <= 8; n++) ai.attach('c1', { kind: 'table', name: `t${n}` });
    expect(ai.pendingFor('c1').map((item) => item.name)).toEqual(['t1', 't2', 't3', 't4', 't5', 't6', 't7', 't8']);
  });

  it('files keep the first ten', () => {
    const ai = useAiStore();
    const file = (n: number) => ({ id: `f${n}`, name: `${n}.txt`, size: 1, kind: 'text' as const, data: 'YQ==' });
    ai.addFiles(
      'c1',
      Array.from({ length: 8 }, (_, n) => file(n)),
    );
    ai.addFiles('c1', [file(8), file(9), file(10)]);
    expect(
      ai
        .filesFor('c1')
        .map((item) => item.id)
        .at(-1),
    ).toBe('f9');
    ai.removeFile('c1', 'f0');
    expect(ai.filesFor('c1')).toHaveLength(9);
  });
});

describe('blocked connections', () => {
  const base = { id: 'c1', name: 'Shop', engine: 'postgres', color: 'red' };
  it.each<[string, Ev, string | null]>([
    ['AI access off', { isProduction: false, mcpAccess: 'off' }, 'AI access is off for “Shop”.'],
    ['production not allowed', { isProduction: true }, '“Shop” is a production connection.'],
    ['production allowed', { isProduction: true, assistant: { allowOnProduction: true } }, null],
    ['an ordinary connection', { isProduction: false }, null],
  ])('%s', (_name, fields, start) => {
    const message = blockedMessage({ ...base, ...fields } as never);
    if (start === null) expect(message).toBeNull();
    else expect(message?.startsWith(start)).toBe(true);
  });
});

describe('panel open state', () => {
  it('is read from and written to local storage', async () => {
    localStorage.setItem('trelvane.aiPanel', '1');
    const ai = useAiStore();
    expect(ai.open).toBe(true);
    ai.setOpen(false);
    await flush();
    expect(localStorage.getItem('trelvane.aiPanel')).toBe('0');
  });
});
