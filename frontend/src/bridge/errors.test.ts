// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { errorText, isConflict, isConnectionLost, needsProductionConfirmation, retryOnConnectionLoss } from './errors';

describe('errorText', () => {
  it.each([
    ['a record with message and detail', { kind: 'queryError', message: 'F.', detail: 'line 3' }, 'F. — line 3'],
    ['a record with an empty message', { message: '', detail: 'only this' }, 'only this'],
    ['a record without detail', { kind: 'internal', message: 'Broken.' }, 'Broken.'],
    ['a record whose detail is null', { message: 'M', detail: null }, 'M'],
    ['a record whose fields are not strings', { message: 5, detail: ['x'] }, '[object Object]'],
    ['a plain string', 'invalid args `id` for command `connect`', 'invalid args `id` for command `connect`'],
    ['an error of the page', new TypeError('x is undefined'), 'x is undefined'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
  ])('of %s', (_name, error, expected) => {
    expect(errorText(error)).toBe(expected);
  });
});

describe('isConnectionLost', () => {
  it.each([
    ['"gone away" whatever the kind', { kind: 'internal', message: 'MySQL server has gone away' }, true],
    ['a query error about a reset connection', { kind: 'queryError', message: 'connection reset by peer' }, true],
    ['a query error that says closed without connection', { kind: 'queryError', message: 'cursor closed' }, false],
    ['a connection failure that was lost', { kind: 'connectionFailed', message: 'server closed it' }, true],
    ['a refused connect', { kind: 'connectionFailed', message: 'Connection refused' }, false],
    ['a timed-out connect', { kind: 'connectionFailed', message: 'could not connect: timed out' }, false],
    ['a word in the detail', { kind: 'queryError', message: 'connection problem', detail: 'unexpected EOF' }, true],
    ['upper case text', { kind: 'queryError', message: 'SSL CONNECTION TERMINATED' }, true],
    ['a plain string', 'server closed the connection unexpectedly', true],
    ['an unrelated error', { kind: 'queryError', message: 'syntax error at or near "FROM"' }, false],
  ])('%s: %s', (_name, error, expected) => {
    expect(isConnectionLost(error)).toBe(expected);
  });
});

describe('retryOnConnectionLoss', () => {
  const lost = { kind: 'connectionFailed', message: 'connection lost' };
  const lostAgain = { kind: 'connectionFailed', message: 'connection reset' };
  const other = { kind: 'queryError', message: 'permission denied' };

  it('answers the first success without repeating', async () => {
    const call = vi.fn().mockResolvedValue('rows');
    await expect(retryOnConnectionLoss(call)).resolves.toBe('rows');
    expect(call).toHaveBeenCalledOnce();
  });

  it('repeats once after a lost connection and answers the second outcome', async () => {
    const call = vi.fn().mockRejectedValueOnce(lost).mockResolvedValueOnce('rows');
    await expect(retryOnConnectionLoss(call)).resolves.toBe('rows');
    expect(call).toHaveBeenCalledTimes(2);
  });

  it('rejects with the second error when both tries lose the connection', async () => {
    const call = vi.fn().mockRejectedValueOnce(lost).mockRejectedValueOnce(lostAgain);
    await expect(retryOnConnectionLoss(call)).rejects.toBe(lostAgain);
    expect(call).toHaveBeenCalledTimes(2);
  });

  it('passes any other error through after one try', async () => {
    const call = vi.fn().mockRejectedValue(other);
    await expect(retryOnConnectionLoss(call)).rejects.toBe(other);
    expect(call).toHaveBeenCalledOnce();
  });
});

describe('error checks', () => {
  it.each([
    [{ kind: 'conflictOnCommit', message: 'changed' }, true],
    [{ kind: 'queryError', message: 'changed' }, false],
    ['conflictOnCommit', false],
  ])('isConflict(%j) is %s', (error, expected) => {
    expect(isConflict(error)).toBe(expected);
  });

  it.each([
    [{ kind: 'queryError', message: 'confirm', detail: 'confirm-production' }, true],
    [{ kind: 'queryError', message: 'This is a PRODUCTION connection' }, false],
    ['confirm-production', false],
  ])('needsProductionConfirmation(%j) is %s', (error, expected) => {
    expect(needsProductionConfirmation(error)).toBe(expected);
  });
});
