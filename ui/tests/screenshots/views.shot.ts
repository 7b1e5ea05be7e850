// Renders the sign-in view, the status view, the open workspace menu, the reject modal and the
// update pill offering an update with its notes and then refusing it, at the window's size,
// 420 x 640, in Korean and English, into docs/screenshots/.
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, beforeEach, describe, inject, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { browserMissing, launchChromium, openLauncher, serveDir, type Launcher, type StaticServer } from '../browser/harness';

const OUT = fileURLToPath(new URL('../../../docs/screenshots/', import.meta.url));

const samples = {
  ko: {
    status: { email: 'minji.kim@fenwright.example', name: '김민지', root: '/Users/minji/TARNIK', orgName: '펜라이트 스튜디오', orgId: 'w1' },
    orgs: [
      { id: 'w1', name: '펜라이트 스튜디오', locale: 'ko' },
      { id: 'w2', name: 'Fenwright Global', locale: 'en' },
      { id: 'w3', name: '디자인 & 리서치 <팀>', locale: 'ko' },
    ],
    notes: {
      ko: '• 런처가 더 빨리 시작됩니다.\n• 워크스페이스 목록을 다시 불러올 수 있습니다.\n• 업데이트 안내가 필요한 동안 계속 표시됩니다.\n• 여러 언어의 릴리스 노트를 지원합니다.',
      en: '• The launcher starts faster.\n• The workspace list can be loaded again.\n• Update guidance stays for as long as it applies.\n• Release notes in nine languages.',
    },
  },
  en: {
    status: { email: 'alex.morgan@fenwright.example', name: 'Alex Morgan', root: '/Users/alex/TARNIK', orgName: 'Fenwright Global', orgId: 'w2' },
    orgs: [
      { id: 'w1', name: '펜라이트 스튜디오', locale: 'ko' },
      { id: 'w2', name: 'Fenwright Global', locale: 'en' },
      { id: 'w3', name: 'Design & Research <Team>', locale: 'en' },
    ],
    notes: {
      en: '• The launcher starts faster.\n• The workspace list can be loaded again.\n• Update guidance stays for as long as it applies.\n• Release notes in nine languages.',
    },
  },
} as const;

let server: StaticServer;
let browser: Browser;

const missing = browserMissing();

beforeAll(async () => {
  if (missing) {
    console.warn(missing);
    return;
  }
  mkdirSync(OUT, { recursive: true });
  server = await serveDir(inject('pageDir'));
  browser = await launchChromium();
});

beforeEach((context) => {
  if (missing) context.skip(missing);
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function shot(l: Launcher, name: string): Promise<void> {
  await l.page.mouse.move(0, 0);
  await l.page.evaluate(() => document.fonts.ready);
  await l.page.screenshot({ path: `${OUT}${name}.png`, animations: 'disabled', caret: 'hide' });
}

describe.each(['ko', 'en'] as const)('%s', (locale) => {
  const sample = samples[locale];

  it('sign-in view', async () => {
    const l = await openLauncher(browser, server.url);
    // The sign-in view is built in the workspace's locale once the engine has reported one.
    await l.fire('engine-status', { loggedIn: true, orgLocale: locale });
    await l.fire('engine-status', { loggedIn: false, orgLocale: locale });
    await shot(l, `${locale}-sign-in`);
    await l.close();
  });

  it('status view, workspace menu and reject modal', async () => {
    const l = await openLauncher(browser, server.url);
    await l.fire('engine-status', { loggedIn: true, orgLocale: locale, ...sample.status });
    await l.page.waitForSelector('.launcher');
    await shot(l, `${locale}-status`);

    await l.page.locator('#wsbtn').click();
    await l.fire('engine-org-select', { orgs: sample.orgs });
    await l.page.clock.runFor(1); // the menu starts watching outside clicks after this click
    await shot(l, `${locale}-workspace-menu`);

    await l.page.mouse.click(210, 30);
    await l.fire('engine-status', { loggedIn: true, orgLocale: locale, ...sample.status, rejected: true });
    await shot(l, `${locale}-reject-modal`);
    await l.close();
  });

  it('status view offering an update with its notes, then refusing it', async () => {
    const l = await openLauncher(browser, server.url, { auto: { app_version: { ok: true, value: '0.1.111' } } });
    await l.settle('check_update', '');
    await l.fire('engine-status', { loggedIn: true, orgLocale: locale, ...sample.status });
    await l.settle('check_update', { version: '0.2.0', notes: sample.notes });
    await l.page.waitForSelector('#update-notes');
    await shot(l, `${locale}-update-notes`);

    await l.page.locator('#update').click();
    await l.settle('check_update', { version: '0.2.0', notes: sample.notes });
    await l.fail('install_update', 'reworded', 'place.read_only');
    await l.page.clock.runFor(1800);
    await l.settle('check_update', { version: '0.2.0', notes: sample.notes });
    await shot(l, `${locale}-update-refused`);
    await l.close();
  });
});
