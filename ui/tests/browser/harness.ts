// Drives the built page in the machine's Chromium with a fake shell bridge: a static server on the
// loopback interface serves the page, and an init script stands in for `window.__TARNIK__`.
import { createServer, type Server } from 'node:http';
import { accessSync, constants } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import { delimiter, extname, join, normalize, sep } from 'node:path';
import type { AddressInfo } from 'node:net';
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

export type Answer = { ok: boolean; value: unknown };

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
  settled: boolean;
}

// Runs inside the page before its scripts: records every bridge call, answers the commands
// listed in `auto` at once and leaves the others pending until the test settles them.
function fakeBridge(auto: Record<string, Answer>): void {
  type Pending = RecordedCall & { resolve(v: unknown): void; reject(e: unknown): void };
  const calls: Pending[] = [];
  const handlers: Record<string, Array<(payload: unknown) => void>> = {};
  const titles: string[] = [];
  let drags = 0;
  const w = window as unknown as Record<string, unknown>;
  w.__fake = {
    calls: () => calls.map(({ command, args, settled }) => ({ command, args, settled })),
    titles: () => titles.slice(),
    drags: () => drags,
    fire(event: string, payload: unknown) {
      for (const handler of handlers[event] ?? []) handler(payload);
    },
    settle(command: string, answer: Answer) {
      const call = calls.find((c) => c.command === command && !c.settled);
      if (!call) throw new Error(`no pending ${command} call`);
      call.settled = true;
      if (answer.ok) call.resolve(answer.value);
      else call.reject(answer.value);
    },
  };
  w.__TARNIK__ = {
    invoke(command: string, args?: Record<string, unknown>) {
      return new Promise((resolve, reject) => {
        const call: Pending = { command, args: JSON.parse(JSON.stringify(args ?? {})), settled: false, resolve, reject };
        calls.push(call);
        const answer = auto[command];
        if (answer) {
          call.settled = true;
          if (answer.ok) resolve(answer.value);
          else reject(answer.value);
        }
      });
    },
    listen(event: string, handler: (payload: unknown) => void) {
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {
        handlers[event] = handlers[event].filter((h) => h !== handler);
      });
    },
    emit: () => Promise.resolve(),
    setTitle(title: string) {
      titles.push(title);
      return Promise.resolve();
    },
    startDragging() {
      drags++;
      return Promise.resolve();
    },
  };
}

export interface Launcher {
  page: Page;
  fire(event: string, payload?: unknown): Promise<void>;
  settle(command: string, value?: unknown): Promise<void>;
  fail(command: string, error: unknown): Promise<void>;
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
  await page.addInitScript(fakeBridge, options.auto ?? DEFAULT_ANSWERS);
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
    fail: async (command, error) => void (await fake('settle', command, { ok: false, value: error })),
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
