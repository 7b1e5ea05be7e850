// Drives the built page in the machine's Chromium with a fake shell: a static server on the
// loopback interface serves the page, the shell's bridge script runs as it ships, and an init
// script before it plays the shell's side of the bridge.
import { createServer, type Server } from 'node:http';
import { accessSync, constants, readFileSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import { delimiter, extname, join, normalize, sep } from 'node:path';
import type { AddressInfo } from 'node:net';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

// Serves `dir` like the shell serves the embedded page: unknown paths get index.html.
export async function serveDir(dir: string): Promise<StaticServer> {
  const root = normalize(dir + sep);
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root) || !(await stat(file).then((s) => s.isFile(), () => false))) {
      file = join(root, 'index.html');
    }
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// The Chromium-based browser this machine has: Debian's `chromium` (which scripts/setup.sh
// installs), another on PATH, or Google Chrome where a Mac keeps it. Null when there is none.
export function findChromium(): string | null {
  const names = ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (!dir) continue;
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  const mac = '/Applications/Google Chrome.app/Contents/MacOS/Google Chrome';
  try {
    accessSync(mac, constants.X_OK);
    return mac;
  } catch {
    return null;
  }
}

// Why the browser tests cannot run here, or null when they can. On Linux the set-up installs
// Chromium, so none found there is a failure of the set-up, not a reason to skip.
export function browserMissing(): string | null {
  if (findChromium() !== null) return null;
  if (process.platform === 'linux') throw new Error('no Chromium on PATH: scripts/setup.sh installs it (Debian package chromium)');
  return 'no Chromium or Google Chrome on this machine: the browser tests are skipped';
}

// Playwright starts Chromium with a fresh, empty profile directory of its own.
export function launchChromium(): Promise<Browser> {
  const executablePath = findChromium();
  if (executablePath === null) throw new Error(browserMissing() ?? 'no browser');
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A command's answer: its value, or (ok false) its error text with, when given, the reason and
// the detail the shell names beside it.
export type Answer = { ok: boolean; value: unknown; reason?: string; detail?: Record<string, unknown> };

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
  settled: boolean;
}

// Runs inside the page before its scripts: plays the shell's side of the bridge. The injected
// script itself (src/shell/bridge_script.js, added right after this) posts its messages here;
// this records every command, answers those listed in `auto` at once and leaves the others
// pending until the test settles them, replying as the shell does.
function fakeShell(auto: Record<string, Answer>): void {
  type Message = { id: number; op: string; page: string; [key: string]: unknown };
  type Pending = RecordedCall & { message: Message };
  const calls: Pending[] = [];
  const listeners = new Map<number, string>();
  let nextListener = 1;
  const titles: string[] = [];
  let drags = 0;
  const w = window as unknown as Record<string, unknown>;
  const deliver = (message: object) =>
    (w.__TARNIK__ as { __deliver(text: string): void }).__deliver(JSON.stringify(message));
  // The shell answers on a later turn, never inside the post.
  const reply = (message: Message, body: object) =>
    void Promise.resolve().then(() => deliver({ kind: 'reply', id: message.id, page: message.page, ...body }));
  const answer = (call: Pending, a: Answer) => {
    call.settled = true;
    if (a.ok) reply(call.message, { ok: true, value: a.value ?? null });
    else reply(call.message, { ok: false, error: a.value, reason: a.reason, detail: a.detail });
  };
  w.__fake = {
    calls: () => calls.map(({ command, args, settled }) => ({ command, args, settled })),
    titles: () => titles.slice(),
    drags: () => drags,
    fire(event: string, payload: unknown) {
      deliver({ kind: 'event', event, payload: payload === undefined ? null : payload });
    },
    settle(command: string, a: Answer) {
      const call = calls.find((c) => c.command === command && !c.settled);
      if (!call) throw new Error(`no pending ${command} call`);
      answer(call, a);
    },
  };
  w.webkit = {
    messageHandlers: {
      tarnik: {
        postMessage(text: string) {
          const message = JSON.parse(text) as Message;
          switch (message.op) {
            case 'invoke': {
              const command = String(message.command);
              const call: Pending = { command, args: (message.args ?? {}) as Record<string, unknown>, settled: false, message };
              calls.push(call);
              if (auto[command]) answer(call, auto[command]);
              return;
            }
            case 'event.listen': {
              const id = nextListener++;
              listeners.set(id, String(message.event));
              reply(message, { ok: true, value: id });
              return;
            }
            case 'event.unlisten':
              listeners.delete(Number(message.listener));
              reply(message, { ok: true, value: null });
              return;
            case 'window.set_title':
              titles.push(String(message.title));
              reply(message, { ok: true, value: null });
              return;
            case 'window.start_dragging':
              drags++;
              reply(message, { ok: true, value: null });
              return;
            default:
              reply(message, { ok: true, value: null });
          }
        },
      },
    },
  };
}

// The script the shell injects, as the build embeds it.
const BRIDGE_SCRIPT = readFileSync(fileURLToPath(new URL('../../../src/shell/bridge_script.js', import.meta.url)), 'utf8');

export interface Launcher {
  page: Page;
  fire(event: string, payload?: unknown): Promise<void>;
  settle(command: string, value?: unknown): Promise<void>;
  // Fails the command with its text and, when given, the reason and detail the shell names.
  fail(command: string, error: string, reason?: string, detail?: Record<string, unknown>): Promise<void>;
  calls(command?: string): Promise<RecordedCall[]>;
  titles(): Promise<string[]>;
  drags(): Promise<number>;
  close(): Promise<void>;
}

export interface OpenOptions {
  // Commands answered at once; by default the version and "no update".
  auto?: Record<string, Answer>;
}

export const DEFAULT_ANSWERS: Record<string, Answer> = {
  app_version: { ok: true, value: '0.1.111' },
  check_update: { ok: true, value: '' },
};

// Opens the page at the window's size, 420 x 640, with the page's clock under the test's control.
export async function openLauncher(browser: Browser, url: string, options: OpenOptions = {}): Promise<Launcher> {
  const context = await browser.newContext({ viewport: { width: 420, height: 640 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const start = Date.parse('2026-01-01T09:00:00Z');
  await page.clock.install({ time: start });
  await page.addInitScript(fakeShell, options.auto ?? DEFAULT_ANSWERS);
  await page.addInitScript({ content: BRIDGE_SCRIPT });
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(url);
  await page.waitForSelector('.login');
  // From here on the page's time moves only when a test moves it.
  await page.clock.pauseAt(start + 10_000);
  const fake = (name: string, ...args: unknown[]) =>
    page.evaluate(([n, a]) => {
      const f = (window as unknown as { __fake: Record<string, (...x: unknown[]) => unknown> }).__fake;
      return f[n as string](...(a as unknown[]));
    }, [name, args] as const);
  return {
    page,
    fire: async (event, payload) => void (await fake('fire', event, payload)),
    settle: async (command, value = null) => void (await fake('settle', command, { ok: true, value })),
    fail: async (command, error, reason, detail) => void (await fake('settle', command, { ok: false, value: error, reason, detail })),
    calls: async (command) => {
      const all = (await fake('calls')) as RecordedCall[];
      return command ? all.filter((c) => c.command === command) : all;
    },
    titles: async () => (await fake('titles')) as string[],
    drags: async () => (await fake('drags')) as number,
    close: async () => {
      await context.close();
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    },
  };
}
