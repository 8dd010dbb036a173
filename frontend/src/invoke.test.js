import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorText, invoke } from './invoke.js';

// The shell's side, as shell/bridge.js does it: takes each call event and answers with a reply
// event, the core's reply or its rejection's message.
let bridge = null;
function installBridge(postMessage) {
  bridge = (event) => {
    const { id, cmd, args } = JSON.parse(event.detail);
    event.preventDefault();
    const answer = (outcome) =>
      document.dispatchEvent(
        new CustomEvent('pelorin-reply', { detail: JSON.stringify({ id, ...outcome }) }),
      );
    Promise.resolve()
      .then(() => postMessage({ cmd, args }))
      .then(
        (reply) => answer({ reply }),
        (error) => answer({ error: String(error?.message ?? error) }),
      );
  };
  document.addEventListener('pelorin-call', bridge);
  return postMessage;
}

const ok = (value) => JSON.stringify({ ok: true, value });

afterEach(() => {
  document.removeEventListener('pelorin-call', bridge);
  bridge = null;
});

describe('invoke', () => {
  it.each([
    ['no arguments', ['get_auth_status'], { cmd: 'get_auth_status', args: {} }],
    [
      'an argument object',
      ['accept_consent', { version: '1.0.0' }],
      { cmd: 'accept_consent', args: { version: '1.0.0' } },
    ],
  ])('posts the command name and %s', async (_, call, message) => {
    const post = installBridge(vi.fn().mockResolvedValue(ok(null)));
    await invoke(...call);
    expect(post).toHaveBeenCalledTimes(1);
    expect(post).toHaveBeenCalledWith(message);
  });

  it.each([
    ['an object', { is_authenticated: true, email: 'a@b.example' }],
    ['null', null],
    ['false', false],
    ['a number', 0],
    ['a text', ''],
    ['an array', [1, 'two']],
  ])('resolves with the value of a successful reply: %s', async (_, value) => {
    installBridge(vi.fn().mockResolvedValue(ok(value)));
    await expect(invoke('x')).resolves.toEqual(value);
  });

  it('keeps the key order of the reply', async () => {
    installBridge(vi.fn().mockResolvedValue('{"ok":true,"value":{"z":1,"a":2,"m":3}}'));
    expect(Object.keys(await invoke('x'))).toEqual(['z', 'a', 'm']);
  });

  it('matches each reply to its own call when they come back out of order', async () => {
    const held = [];
    installBridge((message) => new Promise((resolve) => held.push({ message, resolve })));
    const first = invoke('first');
    const second = invoke('second');
    await vi.waitFor(() => expect(held).toHaveLength(2));
    held[1].resolve(ok('two'));
    held[0].resolve(ok('one'));
    await expect(second).resolves.toBe('two');
    await expect(first).resolves.toBe('one');
  });

  it('leaves alone reply events that are not answers to its calls', async () => {
    let release;
    installBridge(() => new Promise((resolve) => (release = resolve)));
    const call = invoke('x');
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    for (const detail of ['{oops', '{"id":999,"reply":"{}"}', '[]', undefined]) {
      document.dispatchEvent(new CustomEvent('pelorin-reply', { detail }));
    }
    release(ok(7));
    await expect(call).resolves.toBe(7);
  });

  it('rejects with the error text of a failed reply, unchanged', async () => {
    const text = 'Login failed (401 Unauthorized): Invalid email or password.';
    installBridge(vi.fn().mockResolvedValue(JSON.stringify({ ok: false, error: text })));
    await expect(invoke('login', {})).rejects.toBe(text);
  });

  const replying = (reply) => () => installBridge(vi.fn().mockResolvedValue(reply));
  it.each([
    [
      'the bridge refuses the message',
      () => installBridge(vi.fn().mockRejectedValue(new Error('refused'))),
      'refused',
    ],
    [
      'posting throws',
      () =>
        installBridge(() => {
          throw new TypeError('gone');
        }),
      'gone',
    ],
    ['the reply is not JSON', replying('{oops'), expect.any(String)],
    ['a failed reply has no error text', replying('{"ok":false}'), 'undefined'],
    ['the reply is not an answer record', replying('[]'), 'undefined'],
    ['there is no bridge', () => {}, 'No bridge to the core'],
  ])('rejects with a text when %s', async (_, setUp, expected) => {
    setUp();
    const rejection = await invoke('x').catch((error) => error);
    expect(typeof rejection).toBe('string');
    expect(rejection).toEqual(expected);
  });
});

describe('errorText', () => {
  it.each([
    ['a text', 'Network error', 'Network error'],
    ['an Error', new Error('boom'), 'boom'],
    ['an object with a message', { message: 'bad' }, 'bad'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
  ])('turns %s into its text', (_, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
