// @vitest-environment node
// The script the shell injects into every document before the page's own scripts (the other end
// of src/bridge.ts), run as it ships, once per document, against a scripted shell.
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { describe, expect, it } from 'vitest';
import type { ShellBridge } from '../../src/bridge';
import { failureOf } from '../../src/failure';
import { shellFailure } from './fake-bridge';

// The file the build embeds into the shell as it stands.
const injected = readFileSync(join(process.cwd(), '..', 'src', 'shell', 'bridge_script.js'), 'utf8');

interface Posted {
  id: number;
  op: string;
  page?: string;
  [key: string]: unknown;
}

// One document of the window: a fresh global with the script message handler the shell installs.
function loadDocument() {
  const posted: Posted[] = [];
  const global: Record<string, unknown> = {
    crypto: webcrypto,
    console,
    webkit: { messageHandlers: { tarnik: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } },
  };
  global.window = global;
  vm.runInNewContext(injected, global);
  const bridge = global.__TARNIK__ as ShellBridge & { __deliver(text: string): void };
  return {
    bridge,
    posted,
    last: () => posted[posted.length - 1]!,
    deliver: (message: object) => bridge.__deliver(JSON.stringify(message)),
  };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the injected shell bridge', () => {

  it('takes an answer only when it names the document that made the call', async () => {
    const before = loadDocument();
    void before.bridge.invoke('google_login');
    const login = before.last();

    // The page is reloaded while google_login runs; the new document numbers its calls from 1 again.
    const after = loadDocument();
    let version: unknown = 'pending';
    void after.bridge.invoke('app_version').then((v) => (version = v));
    const call = after.last();
    expect(call.id).toBe(login.id);
    expect(call.page).not.toBe(login.page);

    after.deliver({ kind: 'reply', id: login.id, page: login.page, ok: true, value: { jwt: 'old.page.jwt' } });
    await settled();
    expect(version).toBe('pending');

    after.deliver({ kind: 'reply', id: call.id, page: call.page, ok: true, value: '0.1.111' });
    await settled();
    expect(version).toBe('0.1.111');
  });

  it('hands events that came before the document listened to its first listener, in order', async () => {
    const doc = loadDocument();
    for (let n = 1; n <= 70; n++) doc.deliver({ kind: 'event', event: 'engine-status', payload: { n } });
    doc.deliver({ kind: 'event', event: 'engine-org-select', payload: { orgs: [] } });

    const heard: unknown[] = [];
    const listening = doc.bridge.listen('engine-status', (payload) => heard.push((payload as { n: number }).n));
    const listen = doc.last();
    expect(listen).toMatchObject({ op: 'event.listen', event: 'engine-status' });
    doc.deliver({ kind: 'reply', id: listen.id, page: listen.page, ok: true, value: 5 });
    await listening;
    // The latest 64 of a name are kept; other names stay for their own listeners.
    expect(heard).toEqual(Array.from({ length: 64 }, (_, i) => i + 7));

    doc.deliver({ kind: 'event', event: 'engine-status', payload: { n: 71 } });
    expect(heard.at(-1)).toBe(71);
    expect(heard).toHaveLength(65);
  });

  // What a failed command rejects with: the page reads it with failureOf, and the page's tests
  // stand in for it with shellFailure, so all three must agree.
  async function rejection(reply: Record<string, unknown>): Promise<unknown> {
    const doc = loadDocument();
    const outcome = doc.bridge.invoke('install_update').then(
      () => 'resolved',
      (error: unknown) => error,
    );
    const call = doc.last();
    doc.deliver({ kind: 'reply', id: call.id, page: call.page, ok: false, ...reply });
    return outcome;
  }

  it('rejects a failure without a reason with its text itself', async () => {
    expect(await rejection({ error: '다운로드 실패' })).toBe('다운로드 실패');
    expect(await rejection({ error: '다운로드 실패', reason: '' })).toBe('다운로드 실패');
    expect(await rejection({ error: '다운로드 실패', detail: { version: '14.0' } })).toBe('다운로드 실패');
  });

  it('passes the reason and detail along with the text, and still reads as the text', async () => {
    const text = '새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.2.0, 유지 0.1.111)';
    const detail = { new: '0.2.0', kept: '0.1.111' };
    const failed = await rejection({ error: text, reason: 'install.rolled_back', detail });
    expect(String(failed)).toBe(text);
    expect(`${failed as string}`).toBe(text);
    expect(Object.isFrozen(failed)).toBe(true);
    const read = { text, reason: 'install.rolled_back', detail };
    expect(failureOf(failed)).toEqual(read);
    expect(failureOf(shellFailure(text, 'install.rolled_back', detail))).toEqual(read);
  });

  it.each([
    ['absent', undefined],
    ['null', null],
    ['an array', ['14.0']],
    ['a string', '14.0'],
  ])('a reason whose detail is %s comes with no values', async (_, detail) => {
    const failed = await rejection({ error: 'x', reason: 'channel.needs_macos', detail });
    expect(failureOf(failed)).toEqual({ text: 'x', reason: 'channel.needs_macos', detail: {} });
    expect(failureOf(shellFailure('x', 'channel.needs_macos'))).toEqual(failureOf(failed));
  });
});
