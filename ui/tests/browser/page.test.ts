import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, inject, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { browserMissing, launchChromium, openLauncher, serveDir, type Launcher, type StaticServer } from './harness';
import { LOCALES, TEXTS } from '../../src/texts';

let server: StaticServer;
let browser: Browser;
let launcher: Launcher | undefined;

const ko = TEXTS.ko;
const en = TEXTS.en;

// Where no browser can be had (a Mac without Chrome), the tests say so and are skipped.
const missing = browserMissing();

beforeAll(async () => {
  if (missing) {
    console.warn(missing);
    return;
  }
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

afterEach(async () => {
  await launcher?.close();
  launcher = undefined;
});

async function open(): Promise<Launcher> {
  launcher = await openLauncher(browser, server.url);
  return launcher;
}

const text = (l: Launcher, selector: string) => l.page.locator(selector).textContent();

describe('the built page', () => {
  it('loads one script module and one style sheet from /assets/ and shows the sign-in view', async () => {
    const l = await open();
    const assets = await l.page.evaluate(() => ({
      scripts: [...document.querySelectorAll('script')].map((s) => [s.type, s.getAttribute('src'), s.crossOrigin]),
      sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((s) => [s.getAttribute('href'), (s as HTMLLinkElement).crossOrigin]),
      lang: document.documentElement.lang,
      title: document.title,
      logoLoaded: (document.querySelector('.brand img') as HTMLImageElement).naturalWidth,
    }));
    expect(assets.scripts).toEqual([['module', expect.stringMatching(/^\/assets\/[^/]+\.js$/), 'anonymous']]);
    expect(assets.sheets).toEqual([[expect.stringMatching(/^\/assets\/[^/]+\.css$/), 'anonymous']]);
    expect(assets).toMatchObject({ lang: 'en', title: 'TARNIK', logoLoaded: 2453 });
    expect(await text(l, '.brand-title')).toBe(ko.launcherTitle);
    expect(await l.titles()).toEqual([ko.launcherTitle]);
  });

  it('marks the views as the drag region and starts a native move only outside controls', async () => {
    const l = await open();
    const regions = await l.page.evaluate(() =>
      ['.login', '#google', '.brand-title'].map((s) => getComputedStyle(document.querySelector(s)!).getPropertyValue('-webkit-app-region')),
    );
    expect(regions).toEqual(['drag', 'no-drag', 'drag']);
    await l.page.mouse.move(210, 60);
    await l.page.mouse.down();
    await l.page.mouse.up();
    expect(await l.drags()).toBe(1);
    await l.page.locator('#apple').click();
    expect(await l.drags()).toBe(1);
  });
});

describe('sign-in', () => {
  it('signs in: the Google button waits for the browser, then the session goes to the engine and the status view shows', async () => {
    const l = await open();
    await l.page.locator('#google').click();
    await expect.poll(() => text(l, '#google')).toBe(ko.signingInBrowser);
    expect(await l.page.locator('#google').isDisabled()).toBe(true);
    await l.settle('google_login', { jwt: 'header.payload.sig', email: 'minji@example.com', name: 'Minji' });
    await expect.poll(() => l.calls('start_engine')).toEqual([
      { command: 'start_engine', args: { jwt: 'header.payload.sig', email: 'minji@example.com', name: 'Minji' }, settled: false },
    ]);
    await l.settle('start_engine');
    await l.page.waitForSelector('.launcher');
    expect(await text(l, '.launcher-title')).toBe(ko.launcherTitle);
  });

  it.each([
    ['a refused sign-in', { fail: '로그인 시간이 초과되었습니다.' }, `${ko.googleLoginFailed}: 로그인 시간이 초과되었습니다.`],
    ['an answer without a session token', { answer: { email: 'a@b.c' } }, `${ko.googleLoginFailed}: Error: 세션 토큰을 받지 못했습니다.`],
  ])('%s shows its text under the buttons and gives the Google button back', async (_, outcome, message) => {
    const l = await open();
    const before = await l.page.locator('#google').innerHTML();
    await l.page.locator('#google').click();
    if ('fail' in outcome) await l.fail('google_login', outcome.fail);
    else await l.settle('google_login', outcome.answer);
    await expect.poll(() => text(l, '#msg')).toBe(message);
    expect(await text(l, '#google')).toBe(ko.continueGoogle);
    expect(await l.page.locator('#google').innerHTML()).toBe(before);
    expect(await l.page.locator('#google svg').count()).toBe(1);
    expect(await l.page.locator('#google').isEnabled()).toBe(true);
    expect(await l.calls('start_engine')).toEqual([]);
  });
});

describe('sign-in cancel', () => {
  it('the cancel link beside the pending button asks the core to cancel, and goes with the attempt', async () => {
    const l = await open();
    await l.page.locator('#google').click();
    await expect.poll(() => text(l, '#cancel-login')).toBe(ko.cancelSignIn);
    await l.page.locator('#cancel-login').click();
    await expect.poll(() => l.calls('cancel_google_login')).toEqual([{ command: 'cancel_google_login', args: {}, settled: false }]);
    await l.settle('cancel_google_login');
    await l.fail('google_login', '로그인을 취소했습니다.');
    await expect.poll(() => text(l, '#msg')).toBe(`${ko.googleLoginFailed}: 로그인을 취소했습니다.`);
    expect(await l.page.locator('#cancel-login').count()).toBe(0);
    expect(await l.page.locator('#google').isEnabled()).toBe(true);
  });
});

describe('status view', () => {
  it('shows "—" and an empty tooltip without a root folder, "-" without an account, and the version', async () => {
    const l = await open();
    await l.fire('engine-status', { evt: 'status', loggedIn: true });
    await l.page.waitForSelector('.launcher');
    expect(await text(l, '#ws-path')).toBe('—');
    expect(await l.page.locator('#ws-path').getAttribute('title')).toBe('');
    expect(await text(l, '#account')).toBe('-');
    expect(await text(l, '#ver')).toBe('v0.1.111');
    expect(await text(l, '#ws-combo-name')).toBe(ko.workspacePlaceholder);
    await expect.poll(() => text(l, '#update')).toBe(ko.latestVersion);

    await l.fire('engine-status', { loggedIn: true, email: 'minji@example.com', root: '/Users/minji/TARNIK', orgName: 'Fenwright' });
    expect(await text(l, '#ws-path')).toBe('/Users/minji/TARNIK');
    expect(await l.page.locator('#ws-path').getAttribute('title')).toBe('/Users/minji/TARNIK');
    expect(await text(l, '#account')).toBe('minji@example.com');
    expect(await text(l, '#ws-combo-name')).toBe('Fenwright');
  });

  it('a change of locale re-titles the window and rebuilds every text of the status view', async () => {
    const l = await open();
    await l.fire('engine-status', { loggedIn: true, orgLocale: 'ko-KR', email: 'a@b.c' });
    await l.page.waitForSelector('.launcher');
    await l.fire('engine-status', { loggedIn: true, orgLocale: 'en_US', email: 'a@b.c' });
    expect(await text(l, '.launcher-title')).toBe(en.launcherTitle);
    expect(await text(l, '.dbloc-label')).toBe(en.dbRootLabel);
    expect(await text(l, '#logout')).toBe(en.logout);
    expect(await text(l, '#ws-combo-name')).toBe(en.workspacePlaceholder);
    expect(await l.page.locator('#wsbtn').getAttribute('title')).toBe(en.workspaceSelectTitle);
    await expect.poll(() => text(l, '#update')).toBe(en.latestVersion);
    await l.fire('engine-status', { loggedIn: true, orgLocale: 'zh-HK', email: 'a@b.c' });
    expect(await text(l, '.launcher-title')).toBe(TEXTS['zh-tw'].launcherTitle);
    expect((await l.titles()).slice(-2)).toEqual([en.launcherTitle, TEXTS['zh-tw'].launcherTitle]);
  });

  it('a download fills the pill behind its unchanged label without moving anything', async () => {
    launcher = await openLauncher(browser, server.url, { auto: { app_version: { ok: true, value: '0.1.111' } } });
    const l = launcher;
    await l.settle('check_update', '');
    await l.fire('engine-status', { loggedIn: true });
    await l.settle('check_update', '0.2.0');
    await l.page.locator('#update').click();
    await l.settle('check_update', '0.2.0');
    await expect.poll(() => text(l, '#update')).toBe(ko.downloadingUpdate);
    const look = () =>
      l.page.evaluate(() => {
        const pill = document.getElementById('update')!;
        const bar = document.getElementById('update-progress');
        const box = (el: Element) => {
          const r = el.getBoundingClientRect();
          return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
        };
        return {
          label: pill.textContent,
          pill: box(pill),
          fill: getComputedStyle(pill).backgroundImage,
          animated: getComputedStyle(pill).animationName,
          value: bar?.getAttribute('aria-valuenow') ?? null,
          barBox: bar ? box(bar) : null,
        };
      });
    const before = await look();
    expect(before.animated).toBe('pill-sweep');  // length not known yet
    await l.fire('update-progress', { received: 400_000, total: 1_000_000 });
    const partway = await look();
    expect(partway.label).toBe(ko.downloadingUpdate);
    expect(partway.pill).toEqual(before.pill);
    expect(partway.fill).toMatch(/linear-gradient\(to right, rgba\(9, 21, 255, 0\.2\) 40%, rgba\(0, 0, 0, 0\) 40%\)/);
    expect(partway.animated).toBe('none');
    expect(partway.value).toBe('40');
    // The screen readers' progress bar takes no room on screen.
    expect(partway.barBox![2]).toBeLessThanOrEqual(1);
    expect(partway.barBox![3]).toBeLessThanOrEqual(1);
  });

  it('a failed install shows what to do from the reason the shell names, and the text of one without', async () => {
    launcher = await openLauncher(browser, server.url, { auto: { app_version: { ok: true, value: '0.1.111' } } });
    const l = launcher;
    await l.settle('check_update', '');
    await l.fire('engine-status', { loggedIn: true, orgLocale: 'en' });
    await l.settle('check_update', '');
    await expect.poll(() => text(l, '#update')).toBe(en.latestVersion);
    await l.page.locator('#update').click();
    await l.fail('check_update', 'reworded by the core', 'place.translocated');
    await expect.poll(() => text(l, '#update')).toBe(`${en.updateFailed}: ${en.updateMoveApp}`);
    await l.page.clock.runFor(1800);
    await l.settle('check_update', '0.2.0');
    await l.page.locator('#update').click();
    await l.settle('check_update', '0.2.0');
    await l.fail('install_update', '새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.2.0, 유지 0.1.111)');
    await expect.poll(() => text(l, '#update')).toBe(`${en.updateFailed}: 새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.2.0, 유지 0.1.111)`);
  });

  it('fits the 420 x 640 window in every locale, with the longest texts the page can show', async () => {
    launcher = await openLauncher(browser, server.url, { auto: { app_version: { ok: true, value: '0.1.111' } } });
    const l = launcher;
    await l.settle('check_update', '');
    const longName = 'Fenwright Research and Development Workspace for Long Names';
    const longError = `다운로드 실패: ${'error sending request for url (https://updates.example.com/launcher/x.tar.gz) '.repeat(2)}`;
    const overflow = () =>
      l.page.evaluate(() => {
        const out: string[] = [];
        const doc = document.documentElement;
        if (doc.scrollWidth > innerWidth || doc.scrollHeight > innerHeight) out.push(`page ${doc.scrollWidth}x${doc.scrollHeight}`);
        for (const el of document.querySelectorAll('#app *, #reject-modal *')) {
          const r = el.getBoundingClientRect();
          if (r.width && (r.left < 0 || r.right > innerWidth || r.top < 0 || r.bottom > innerHeight)) {
            out.push(`${el.tagName.toLowerCase()}.${el.getAttribute('class')}`);
          }
        }
        return out;
      });
    for (const locale of LOCALES) {
      // The sign-in view with a message under the buttons.
      await l.fire('engine-status', { loggedIn: true, orgLocale: locale });
      await l.settle('check_update', '');
      await l.fire('engine-status', { loggedIn: false, orgLocale: locale });
      await l.page.locator('#apple').click();
      await l.fire('engine-status', { loggedIn: false, orgLocale: locale, rejected: true });
      expect(await overflow(), `${locale} sign-in`).toEqual([]);

      // The status view with long values, an update failure on the pill and the open menu.
      await l.fire('engine-status', {
        loggedIn: true,
        orgLocale: locale,
        email: 'someone.with.a.long.address@example-company.com',
        root: '/Users/someone/Library/Application Support/TARNIK/databases/primary',
        orgName: longName,
        orgId: 'w1',
      });
      await l.settle('check_update', '');
      await l.page.locator('#update').click();
      await l.fail('check_update', longError);
      await expect.poll(() => text(l, '#update')).toMatch(new RegExp(`^${TEXTS[locale].updateFailed}: `));
      await l.page.locator('#wsbtn').click();
      await l.fire('engine-org-select', { orgs: [{ id: 'w1', name: longName }, { id: 'w2', name: 'B' }] });
      expect(await overflow(), `${locale} status`).toEqual([]);
      await l.page.clock.runFor(1800);
      await l.settle('check_update', '');
    }
  });

  it('the pill keeps its 46 px on one line whatever it says: a long text ends in an ellipsis, whole in its tooltip and name', async () => {
    launcher = await openLauncher(browser, server.url, { auto: { app_version: { ok: true, value: '0.1.111' } } });
    const l = launcher;
    await l.settle('check_update', '');
    const look = () =>
      l.page.evaluate(() => {
        const pill = document.getElementById('update')!;
        const label = pill.querySelector<HTMLElement>('.pill-label')!;
        const r = pill.getBoundingClientRect();
        return {
          height: Math.round(r.height),
          width: Math.round(r.width),
          cut: label.scrollWidth > label.clientWidth,
          overflow: getComputedStyle(label).textOverflow,
          lines: Math.round(label.getBoundingClientRect().height / parseFloat(getComputedStyle(label).lineHeight)),
          title: pill.title,
        };
      });
    for (const [i, locale] of LOCALES.entries()) {
      const texts = TEXTS[locale];
      // A newer version each time: the refusal of the one before is over.
      const version = `0.2.${i}`;
      await l.fire('engine-status', { loggedIn: true, orgLocale: locale });
      await l.settle('check_update', version);
      await expect.poll(() => text(l, '#update')).toBe(texts.update);
      const short = await look();
      expect(short, `${locale} offering the update`).toMatchObject({ height: 46, cut: false, lines: 1, title: texts.update });
      await l.page.locator('#update').click();
      await l.settle('check_update', version);
      await l.fail('install_update', 'reworded', 'place.read_only');
      const refusal = `${texts.updateFailed}: ${texts.updateMoveAppLinux}`;
      await expect.poll(() => text(l, '#update')).toBe(refusal);
      const long = await look();
      expect(long, `${locale} refused`).toEqual({ height: 46, width: 320, cut: true, overflow: 'ellipsis', lines: 1, title: refusal });
      expect(await l.page.getByRole('button', { name: refusal, exact: true }).count(), locale).toBe(1);
      await l.page.clock.runFor(1800);
      await l.settle('check_update', version);
      // The quiet check after the press leaves the sentence where it is.
      await l.page.clock.runFor(10);
      expect(await text(l, '#update'), locale).toBe(refusal);
    }
  });

  it('shows the notes of an offered version below the pill, scrolling within their box, in every locale', async () => {
    launcher = await openLauncher(browser, server.url, { auto: { app_version: { ok: true, value: '0.1.111' } } });
    const l = launcher;
    await l.settle('check_update', '');
    // The longest notes the channel may carry: 2,000 characters in lines and one long word.
    const notes = Object.fromEntries(
      LOCALES.map((locale) => {
        const line = `${TEXTS[locale].update} ${locale}: ${TEXTS[locale].updateNoSpace}\n`;
        const text = `${'w'.repeat(300)}\n${line.repeat(40)}`.slice(0, 2000);
        return [locale, text];
      }),
    );
    const look = () =>
      l.page.evaluate(() => {
        const box = document.getElementById('update-notes')!;
        const r = box.getBoundingClientRect();
        const pill = document.getElementById('update')!.getBoundingClientRect();
        const foot = document.querySelector('.foot')!.getBoundingClientRect();
        const doc = document.documentElement;
        return {
          text: box.textContent,
          lang: box.lang,
          belowPill: r.top >= pill.bottom,
          aboveFoot: r.bottom <= foot.top,
          inWindow: r.left >= 0 && r.right <= innerWidth && doc.scrollWidth <= innerWidth && doc.scrollHeight <= innerHeight,
          scrolls: box.scrollHeight > box.clientHeight && getComputedStyle(box).overflowY === 'auto',
          pillHeight: Math.round(pill.height),
        };
      });
    for (const locale of LOCALES) {
      await l.fire('engine-status', {
        loggedIn: true,
        orgLocale: locale,
        email: 'someone.with.a.long.address@example-company.com',
        root: '/Users/someone/Library/Application Support/TARNIK/databases/primary',
        orgName: 'Fenwright Research and Development Workspace for Long Names',
      });
      await l.settle('check_update', { version: '0.2.0', notes });
      await l.page.waitForSelector('#update-notes');
      expect(await look(), locale).toEqual({
        text: notes[locale],
        lang: locale,
        belowPill: true,
        aboveFoot: true,
        inWindow: true,
        scrolls: true,
        pillHeight: 46,
      });
    }
    // The box scrolls by the wheel where it lies, and the view around it stays put.
    const box = l.page.locator('#update-notes');
    const before = await l.page.evaluate(() => document.querySelector('.launcher')!.getBoundingClientRect().top);
    await box.hover();
    await l.page.mouse.wheel(0, 200);
    await expect.poll(() => box.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    expect(await l.page.evaluate(() => document.querySelector('.launcher')!.getBoundingClientRect().top)).toBe(before);
  });

  it('breaks or cuts a word longer than a line instead of widening the window, whatever the font', async () => {
    // No font lays out these words within 420 px, so the page must wrap or cut each of them.
    const word = (c: string) => c.repeat(160);
    launcher = await openLauncher(browser, server.url, { auto: { app_version: { ok: true, value: '0.1.111' } } });
    const l = launcher;
    await l.settle('check_update', '');
    const overflow = () =>
      l.page.evaluate(() => {
        const out: string[] = [];
        const doc = document.documentElement;
        if (doc.scrollWidth > innerWidth) out.push(`page ${doc.scrollWidth} wide`);
        for (const el of document.querySelectorAll('#app *, #reject-modal *')) {
          const r = el.getBoundingClientRect();
          if (r.width && (r.left < 0 || r.right > innerWidth)) out.push(`${el.tagName.toLowerCase()}.${el.getAttribute('class')}`);
        }
        return out;
      });

    await l.page.locator('#google').click();
    await l.fail('google_login', word('w'));
    await expect.poll(() => text(l, '#msg')).toContain(word('w'));
    await l.fire('engine-status', { loggedIn: false, rejected: true, rejectReason: word('r') });
    await expect.poll(() => text(l, '#reject-reason')).toBe(word('r'));
    expect(await overflow(), 'sign-in view, message line and modal').toEqual([]);

    await l.fire('engine-status', { loggedIn: true, email: `${word('e')}@example.com`, root: `/${word('p')}`, orgName: word('n'), orgId: 'w1' });
    await l.settle('check_update', '');
    await l.page.locator('#update').click();
    await l.fail('check_update', word('u'));
    await expect.poll(() => text(l, '#update')).toMatch(new RegExp(`^${ko.updateFailed}: u+$`));
    await l.page.locator('#wsbtn').click();
    await l.fire('engine-org-select', { orgs: [{ id: 'w1', name: word('n') }, { id: 'w2', name: word('m') }] });
    await expect.poll(() => l.page.locator('.ws-combo-item').count()).toBe(2);
    expect(await overflow(), 'status view, pill and workspace menu').toEqual([]);
    await l.page.clock.runFor(1800);
    await l.settle('check_update', '');
  });
});

describe('workspace menu', () => {
  it('shows names with markup characters as plain text and hands them unchanged to select_org', async () => {
    const l = await open();
    await l.fire('engine-status', { loggedIn: true, orgId: 'o2', orgName: 'Alpha' });
    await l.page.locator('#wsbtn').click();
    expect(await text(l, '#ws-combo-menu')).toBe(ko.loadingEllipsis);
    expect(await l.page.locator('#wsbtn').getAttribute('aria-expanded')).toBe('true');
    expect(await l.calls('list_orgs')).toHaveLength(1);
    const tricky = `<img src=x onerror="window.__hit=1">&amp; "Q" 'A'`;
    await l.fire('engine-org-select', {
      orgs: [
        { id: 'o1', name: 'Alpha', locale: 'en' },
        { id: 'o2', name: tricky, locale: `"><b>` },
      ],
    });
    const items = l.page.locator('.ws-combo-item');
    expect(await items.allTextContents()).toEqual(['Alpha', tricky]);
    expect(await l.page.locator('#ws-combo-menu img, #ws-combo-menu b').count()).toBe(0);
    expect(await items.nth(1).getAttribute('class')).toBe('ws-combo-item active');
    expect(await l.page.locator('#ws-combo-menu').isVisible()).toBe(true);
    await items.nth(1).click();
    expect(await l.page.locator('#ws-combo-menu').isVisible()).toBe(false);
    expect(await text(l, '#ws-combo-name')).toBe(tricky);
    expect((await l.calls('select_org')).map((c) => c.args)).toEqual([{ orgId: 'o2', orgName: tricky, orgLocale: `"><b>` }]);
    expect(await l.page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
  });

  it('closes on a click outside the combo', async () => {
    const l = await open();
    await l.fire('engine-status', { loggedIn: true });
    await l.page.locator('#wsbtn').click();
    await l.page.clock.runFor(1);
    await l.fail('list_orgs', 'engine is not running');
    await expect.poll(() => text(l, '#ws-combo-menu')).toBe(ko.comboLoadFailed);
    await l.page.mouse.click(210, 40);
    expect(await l.page.locator('#ws-combo-menu').isVisible()).toBe(false);
    expect(await l.page.locator('#wsbtn').getAttribute('aria-expanded')).toBe('false');
  });
});

describe('reject modal', () => {
  it('shows the reason over the view; retry reconnects and comes back 1500 ms after the engine answered', async () => {
    const l = await open();
    await l.fire('engine-status', { loggedIn: true, rejected: true, rejectReason: '<i>PC-7</i> 에서 실행 중' });
    const modal = l.page.locator('#reject-modal');
    expect(await modal.isVisible()).toBe(true);
    expect(await text(l, '#reject-reason')).toBe('<i>PC-7</i> 에서 실행 중');
    expect(await text(l, '.modal-title')).toBe(ko.rejectTitle);
    const retry = l.page.locator('#reject-retry');
    await retry.click();
    expect(await text(l, '#reject-retry')).toBe(ko.reconnecting);
    expect(await retry.isDisabled()).toBe(true);
    await l.page.clock.runFor(3000);
    expect(await retry.isDisabled()).toBe(true);
    await l.settle('engine_retry');
    await l.page.clock.runFor(1499);
    expect(await retry.isDisabled()).toBe(true);
    await l.page.clock.runFor(1);
    expect(await retry.isEnabled()).toBe(true);
    expect(await text(l, '#reject-retry')).toBe(ko.retry);

    await l.fire('engine-status', { loggedIn: true, rejected: true, orgLocale: 'en' });
    expect(await text(l, '#reject-reason')).toBe(en.rejectReasonDefault);
    expect(await text(l, '.modal-title')).toBe(ko.rejectTitle);
    await l.fire('engine-status', { loggedIn: true, orgLocale: 'en' });
    expect(await modal.count()).toBe(0);
  });
});
