import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startLauncherPage, type LauncherPage } from '../../src/page';
import { updateFailureDetail } from '../../src/update-failure';
import { downloadPercent } from '../../src/update-pill-controller';
import { TEXTS, normalizeLocale } from '../../src/texts';
import { flush, installFakeBridge, shellFailure, type FakeBridge } from './fake-bridge';

let page: LauncherPage | undefined;
let fake: FakeBridge;
let root: HTMLElement;

const $ = <T extends HTMLElement = HTMLElement>(selector: string): T | null => document.querySelector<T>(selector);
const pill = () => $<HTMLButtonElement>('#update')!;
const pillState = () => ({ text: pill().textContent, enabled: !pill().disabled });
const ko = TEXTS.ko;
const en = TEXTS.en;
const normalize = normalizeLocale;

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<div id="app"></div>';
  root = document.getElementById('app')!;
  fake = installFakeBridge();
});

afterEach(() => {
  page?.dispose();
  page = undefined;
  vi.useRealTimers();
});

// Loads the page; by default answers the load-time update attempt (no update) and the version.
async function open({ settleLoad = true } = {}): Promise<void> {
  page = startLauncherPage(root);
  await flush();
  if (settleLoad) {
    fake.next('check_update').resolve('');
    fake.next('app_version').resolve('0.1.111');
    await flush();
  }
}

async function status(payload: Record<string, unknown>): Promise<void> {
  fake.fire('engine-status', payload);
  await flush();
}

async function orgs(list: unknown): Promise<void> {
  fake.fire('engine-org-select', list === undefined ? {} : { orgs: list });
  await flush();
}

async function click(selector: string): Promise<void> {
  $(selector)!.click();
  await flush();
}

describe('page load', () => {
  it('shows the sign-in view, titles the window, listens to the engine and update events and starts an update attempt', async () => {
    await open({ settleLoad: false });
    expect(page!.state()).toMatchObject({ currentView: 'login', appVersion: '?', updateBusy: true, currentLocale: 'ko' });
    expect(fake.titles).toEqual(['TARNIK 런처']);
    expect(fake.listening().sort()).toEqual([
      'engine-org-select',
      'engine-self-update',
      'engine-status',
      'engine-stopped',
      'update-progress',
    ]);
    expect(fake.commands()).toEqual(['check_update', 'app_version']);
    expect($('.login .brand img')!.getAttribute('src')).toBe('/Logo_Tarnik.svg');
    expect($('#google')!.textContent).toBe(ko.continueGoogle);
    expect($('.terms')!.textContent).toBe(ko.termsPrivacyConsent);
  });

  it('shows the version line only once app_version has answered, and never "v?"', async () => {
    await open({ settleLoad: false });
    fake.next('check_update').resolve('');
    await status({ loggedIn: true });
    expect($('#ver')!.textContent).toBe('');
    fake.next('app_version').resolve('0.1.111');
    await flush();
    expect($('#ver')!.textContent).toBe('v0.1.111');
  });

  it('ignores a failing app_version and a refused window title', async () => {
    window.__TARNIK__!.setTitle = () => Promise.reject('not allowed');
    await open({ settleLoad: false });
    fake.next('app_version').reject('boom');
    await status({ loggedIn: true });
    expect($('#ver')!.textContent).toBe('');
    expect(page!.state().appVersion).toBe('?');
  });
});

describe('engine-status', () => {
  it('goes straight to the status view when the engine is already signed in', async () => {
    await open();
    await status({ loggedIn: true, email: 'kim@example.com', name: 'Kim', root: '/data/tarnik', orgName: 'Acme' });
    expect(page!.state().currentView).toBe('status');
    expect($('#account')!.textContent).toBe('kim@example.com');
    expect($('#ws-path')!.textContent).toBe('/data/tarnik');
    expect($('#ws-path')!.title).toBe('/data/tarnik');
    expect($('#ws-combo-name')!.textContent).toBe('Acme');
    expect($('#wsbtn')!.title).toBe(ko.workspaceSelectTitle);
    expect($('#ver')!.textContent).toBe('v0.1.111');
    expect($('.dbloc-label')!.textContent).toBe(ko.dbRootLabel);
  });

  it.each([
    [{ email: 'a@b.c', name: 'Name' }, 'a@b.c'],
    [{ email: '', name: 'Name' }, 'Name'],
    [{ name: 'Name' }, 'Name'],
    [{ email: '', name: '' }, '-'],
    [{}, '-'],
  ])('account line for %j is %j', async (fields, expected) => {
    await open();
    await status({ loggedIn: true, ...fields });
    expect($('#account')!.textContent).toBe(expected);
  });

  it('shows an em dash and an empty tooltip without a root folder, and the placeholder without a workspace', async () => {
    await open();
    await status({ loggedIn: true, root: '' });
    expect($('#ws-path')!.textContent).toBe('—');
    expect($('#ws-path')!.title).toBe('');
    expect($('#ws-combo-name')!.textContent).toBe(ko.workspacePlaceholder);
  });

  it('a new locale re-titles the window and rebuilds the status view; the same locale only refreshes it', async () => {
    await open();
    await status({ loggedIn: true, orgLocale: 'ko', email: 'a@b.c' });
    const first = $('.launcher');
    await status({ loggedIn: true, orgLocale: 'zh-HK', email: 'a@b.c' });
    expect(page!.state().currentLocale).toBe('zh-tw');
    expect(fake.titles.at(-1)).toBe(TEXTS['zh-tw'].launcherTitle);
    const rebuilt = $('.launcher');
    expect(rebuilt).not.toBe(first);
    expect($('.launcher-title')!.textContent).toBe(TEXTS['zh-tw'].launcherTitle);
    expect($('#logout')!.textContent).toBe(TEXTS['zh-tw'].logout);

    const titles = fake.titles.length;
    await status({ loggedIn: true, orgLocale: 'zh_Hant_HK', email: 'new@b.c' });
    expect($('.launcher')).toBe(rebuilt);
    expect($('#account')!.textContent).toBe('new@b.c');
    expect(fake.titles).toHaveLength(titles);
  });

  it('a value that normalises to the current locale is not a change (en-US to en-GB)', async () => {
    await open();
    await status({ loggedIn: true, orgLocale: 'en-US' });
    const view = $('.launcher');
    const titles = fake.titles.length;
    await status({ loggedIn: true, orgLocale: 'en-GB' });
    expect($('.launcher')).toBe(view);
    expect(fake.titles).toHaveLength(titles);
  });

  it('on the sign-in view a new locale changes only the window title', async () => {
    await open();
    const view = $('.login');
    await status({ loggedIn: false, orgLocale: 'en' });
    expect(fake.titles.at(-1)).toBe(en.launcherTitle);
    expect($('.login')).toBe(view);
    expect($('#google')!.textContent).toBe(ko.continueGoogle);
  });

  it('a status that is not signed in returns to the sign-in view, which is then built in the current locale', async () => {
    await open();
    await status({ loggedIn: true, orgLocale: 'en' });
    await status({ loggedIn: false, orgLocale: 'en' });
    expect(page!.state().currentView).toBe('login');
    expect($('#google')!.textContent).toBe(en.continueGoogle);
  });

  it('an absent or malformed payload counts as signed out in Korean', async () => {
    await open();
    await status({ loggedIn: true, orgLocale: 'en' });
    fake.fire('engine-status', null);
    await flush();
    expect(page!.state()).toMatchObject({ currentView: 'login', currentLocale: 'ko' });
  });
});

describe('reject modal', () => {
  it('shows the reason as text, outside the root, and survives a rebuild of the view', async () => {
    await open();
    await status({ loggedIn: true, rejected: true, rejectReason: '<b>PC-2</b> & "co"' });
    const modal = $('#reject-modal')!;
    expect(modal.parentElement).toBe(document.body);
    expect($('#reject-reason')!.textContent).toBe('<b>PC-2</b> & "co"');
    expect($('#reject-reason b')).toBeNull();
    expect($('.modal-title')!.textContent).toBe(ko.rejectTitle);
    expect($('.modal-card')!.getAttribute('role')).toBe('alertdialog');
    await status({ loggedIn: false, rejected: true, rejectReason: 'again' });
    expect($('#reject-modal')).toBe(modal);
  });

  it('uses the default reason when the engine gives none', async () => {
    await open();
    await status({ rejected: true, rejectReason: '' });
    expect($('#reject-reason')!.textContent).toBe(ko.rejectReasonDefault);
  });

  it('a later rejected status replaces only the reason; the title keeps its locale and the retry button its state', async () => {
    await open();
    await status({ rejected: true, rejectReason: 'first' });
    await click('#reject-retry');
    expect($<HTMLButtonElement>('#reject-retry')!.disabled).toBe(true);
    await status({ rejected: true, rejectReason: 'second', orgLocale: 'en' });
    expect($('#reject-reason')!.textContent).toBe('second');
    expect($('.modal-title')!.textContent).toBe(ko.rejectTitle);
    expect($<HTMLButtonElement>('#reject-retry')!.disabled).toBe(true);
    expect($('#reject-retry')!.textContent).toBe(ko.reconnecting);
    await status({ rejected: true, orgLocale: 'en' });
    expect($('#reject-reason')!.textContent).toBe(en.rejectReasonDefault);
  });

  it('retry calls engine_retry and re-enables 1500 ms after the call settled', async () => {
    await open();
    await status({ rejected: true });
    await click('#reject-retry');
    const retry = $<HTMLButtonElement>('#reject-retry')!;
    expect(fake.pendingCount('engine_retry')).toBe(1);
    vi.advanceTimersByTime(5000);
    expect(retry.disabled).toBe(true); // the timer starts only when the command has settled
    fake.next('engine_retry').reject('engine is not running');
    await flush();
    vi.advanceTimersByTime(1499);
    expect(retry.disabled).toBe(true);
    vi.advanceTimersByTime(1);
    expect(retry.disabled).toBe(false);
    expect(retry.textContent).toBe(ko.retry);
  });

  it('is removed by the first status that is not rejected', async () => {
    await open();
    await status({ rejected: true });
    await click('#reject-retry');
    await status({ rejected: false, loggedIn: true });
    expect($('#reject-modal')).toBeNull();
    fake.next('engine_retry').resolve(null);
    await flush();
    vi.advanceTimersByTime(1500); // the detached button's timer must not throw or revive it
    expect($('#reject-modal')).toBeNull();
  });
});

describe('engine stopped', () => {
  it('says so outside the root in the current locale, follows a locale change and survives a rebuild of the view', async () => {
    await open();
    expect($('#engine-stopped')).toBeNull();
    fake.fire('engine-stopped', {});
    await flush();
    const note = $('#engine-stopped')!;
    expect(note.parentElement).toBe(document.body);
    expect(note.getAttribute('role')).toBe('alert');
    expect(note.textContent).toBe(ko.engineStopped);
    await status({ loggedIn: true, orgLocale: 'ja' });
    expect($('#engine-stopped')).toBe(note);
    expect(note.textContent).toBe(TEXTS.ja.engineStopped);
  });

  it('says that the app must be reinstalled when the engine is missing from it, in the current locale', async () => {
    await open();
    fake.fire('engine-stopped', { reason: 'engine.missing' });
    await flush();
    const note = $('#engine-stopped')!;
    expect(note.textContent).toBe(ko.engineMissing);
    await status({ loggedIn: false, orgLocale: 'en' });
    expect(note.textContent).toBe(TEXTS.en.engineMissing);
  });
});

describe('update pill', () => {
  async function statusView(): Promise<void> {
    await open();
    await status({ loggedIn: true });
  }

  // A press of the pill with an update available, up to the download.
  async function downloading(): Promise<void> {
    await statusView();
    fake.next('check_update').resolve('0.2.0');
    await flush();
    await click('#update');
    fake.next('check_update').resolve('0.2.0');
    await flush();
  }

  it.each([
    ['0.2.0', ko.update],
    ['', ko.latestVersion],
    [null, ko.latestVersion],
  ])('a quiet check answering %j shows %j, enabled', async (answer, text) => {
    await statusView();
    expect(pillState()).toEqual({ text: ko.checkingUpdate, enabled: false });
    fake.next('check_update').resolve(answer);
    await flush();
    expect(pillState()).toEqual({ text, enabled: true });
  });

  it('a failed quiet check shows updateCheckFailed, enabled so that a press retries', async () => {
    await statusView();
    fake.next('check_update').reject('network down');
    await flush();
    expect(pillState()).toEqual({ text: ko.updateCheckFailed, enabled: true });
  });

  it('a channel whose signed manifest has expired is said as out of date, in the workspace language, not as a failed check', async () => {
    await statusView();
    fake.next('check_update').fail('업데이트 채널이 오래됨 (유효 기간 지남) — 업데이트를 설치하지 않습니다.', 'channel.expired');
    await flush();
    expect(pillState()).toEqual({ text: ko.updateChannelOutOfDate, enabled: true });
    // An unsigned manifest is no channel out of date: the press tells its fixed text.
    await click('#update');
    fake.next('check_update').fail('업데이트 채널의 서명을 확인할 수 없음 — 업데이트를 제공하지 않습니다.', 'channel.unsigned');
    await flush();
    expect(pillState().text).toBe(`${ko.updateFailed}: 업데이트 채널의 서명을 확인할 수 없음 — 업데이트를 제공하지 않습니다.`);
  });

  it('a version this Mac is too old for is not offered: the pill says which macOS it needs', async () => {
    const needs = '새 버전은 macOS 14.0 이상이 필요함 — 업데이트를 제공하지 않습니다.';
    await statusView();
    fake.next('check_update').fail(needs, 'channel.needs_macos', { version: '14.0' });
    await flush();
    expect(pillState()).toEqual({ text: '새 버전은 macOS 14.0 이상이 필요합니다.', enabled: false });
  });

  it('a press without an update: checking, then up to date (disabled), then enabled and a quiet check 1800 ms later', async () => {
    await statusView();
    fake.next('check_update').resolve('');
    await flush();
    await click('#update');
    expect(pillState()).toEqual({ text: ko.checkingUpdate, enabled: false });
    fake.next('check_update').resolve('');
    await flush();
    expect(pillState()).toEqual({ text: ko.latestVersion, enabled: false });
    vi.advanceTimersByTime(1799);
    expect(fake.pendingCount('check_update')).toBe(0);
    vi.advanceTimersByTime(1);
    await flush();
    expect(pillState()).toEqual({ text: ko.latestVersion, enabled: true });
    expect(fake.pendingCount('check_update')).toBe(1);
  });

  it('a press with an update: downloading, then restarting once install_update answers', async () => {
    await downloading();
    expect(pillState()).toEqual({ text: ko.downloadingUpdate, enabled: false });
    expect(page!.state().updateBusy).toBe(true);
    fake.next('install_update').resolve(null);
    await flush();
    expect(pillState()).toEqual({ text: ko.restarting, enabled: false });
    expect(page!.state().updateBusy).toBe(false);
  });

  it.each([
    ['install_update', 'Error:   ' + '가'.repeat(100), `${ko.updateFailed}: ${'가'.repeat(90)}`],
    ['install_update', 'SHA-256 불일치', `${ko.updateFailed}: SHA-256 불일치`],
    // The core's texts for what the user can act on become a sentence that says what to do.
    ['install_update', shellFailure('앱이 격리된 임시 위치에서 실행 중 — 업데이트를 중단합니다.', 'place.translocated'), `${ko.updateFailed}: ${ko.updateMoveApp}`],
    ['install_update', shellFailure('앱이 디스크 이미지에서 실행 중 — 업데이트를 중단합니다.', 'place.disk_image'), `${ko.updateFailed}: ${ko.updateMoveApp}`],
    // (The page runs on Linux here: a bundle there moves to a folder of the user's own.)
    ['install_update', shellFailure('앱 위치가 읽기 전용 — 업데이트를 중단합니다.', 'place.read_only'), `${ko.updateFailed}: ${ko.updateMoveAppLinux}`],
    ['install_update', shellFailure('앱 번들과 앱 폴더의 파일 시스템이 다름 — 업데이트를 중단합니다.', 'place.other_file_system'), `${ko.updateFailed}: ${ko.updateMoveAppLinux}`],
    ['install_update', shellFailure('앱 폴더에 쓰기 권한 없음 — 업데이트를 중단합니다.', 'place.not_writable'), `${ko.updateFailed}: ${ko.updateAskAdmin}`],
    ['install_update', shellFailure('서명 버전 불일치 — 설치를 거부합니다. (서명 0.1.111, 매니페스트 0.2.0)', 'signature.version_mismatch'), `${ko.updateFailed}: ${ko.updateWrongSignature}`],
    ['install_update', shellFailure('서명 파일 불일치 — 설치를 거부합니다. (서명 -, 매니페스트 a.tar.gz)', 'signature.file_mismatch'), `${ko.updateFailed}: ${ko.updateWrongSignature}`],
    ['install_update', shellFailure('서명에 버전 없음 — 설치를 거부합니다.', 'signature.no_version'), `${ko.updateFailed}: ${ko.updateWrongSignature}`],
    // A release that cannot start here, that its listing refuses, or that finds no room says why.
    ['install_update', shellFailure('새 버전에 필요한 라이브러리가 이 시스템에 없음 — 업데이트를 중단합니다: libwebkit2gtk-4.1.so.0', 'install.missing_library'), `${ko.updateFailed}: ${ko.updateMissingLibrary}`],
    ['install_update', shellFailure('새 버전은 더 새로운 macOS가 필요함 — 업데이트를 중단합니다. (필요 15.0, 현재 13.6)', 'install.needs_newer_system'), `${ko.updateFailed}: ${ko.updateNeedsNewerSystem}`],
    ['install_update', shellFailure('새 버전에 Apple silicon용 실행 파일이 없음 — 업데이트를 중단합니다.', 'install.no_arm64'), `${ko.updateFailed}: ${ko.updateNotForThisComputer}`],
    ['install_update', shellFailure('업데이트 파일에 허용되지 않는 항목이 있음 — 설치를 중단합니다: TARNIK.app/dev/sda', 'install.forbidden_entry'), `${ko.updateFailed}: ${ko.updateRefusedRelease}`],
    ['install_update', shellFailure('압축을 풀면 너무 큼 — 설치를 중단합니다.', 'install.too_large_unpacked'), `${ko.updateFailed}: ${ko.updateRefusedRelease}`],
    ['install_update', shellFailure('디스크 공간 부족 — 업데이트를 중단합니다. (필요 90 MB, 여유 12 MB)', 'place.no_space'), `${ko.updateFailed}: ${ko.updateNoSpace}`],
    ['install_update', shellFailure('다른 업데이트가 진행 중 — 이번 업데이트를 건너뜁니다.', 'install.busy'), `${ko.updateFailed}: ${ko.updateBusy}`],
    ['install_update', shellFailure('새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.2.0, 유지 0.1.111)', 'install.rolled_back', { new: '0.2.0', kept: '0.1.111' }),
      `${ko.updateFailed}: 버전 0.2.0을(를) 시작하지 못해 버전 0.1.111을(를) 유지했습니다.`],
    ['check_update', new Error('boom'), `${ko.updateFailed}: boom`],
    ['check_update', 'Error:', ko.updateFailed],
  ])('a failing %s shows %j as %j', async (failing, failure, text) => {
    await statusView();
    fake.next('check_update').resolve('0.2.0');
    await flush();
    await click('#update');
    if (failing === 'install_update') {
      fake.next('check_update').resolve('0.2.0');
      await flush();
    }
    fake.next(failing).reject(failure);
    await flush();
    expect(pillState()).toEqual({ text, enabled: false });
  });

  // A failed pill press: the update is found, and install_update fails as `fail` says.
  async function failedInstall(fail: (install: ReturnType<FakeBridge['next']>) => void): Promise<void> {
    await downloading();
    fail(fake.next('install_update'));
    await flush();
  }

  // The guidance follows the reason alone: each reason comes with a text the core never wrote.
  it.each([
    ['place.translocated', {}, ko.updateMoveApp],
    ['place.disk_image', {}, ko.updateMoveApp],
    ['place.read_only', {}, ko.updateMoveAppLinux],
    ['place.other_file_system', {}, ko.updateMoveAppLinux],
    ['place.not_writable', {}, ko.updateAskAdmin],
    ['signature.version_mismatch', {}, ko.updateWrongSignature],
    ['signature.file_mismatch', {}, ko.updateWrongSignature],
    ['signature.no_version', {}, ko.updateWrongSignature],
    ['install.missing_library', {}, ko.updateMissingLibrary],
    ['install.needs_newer_system', {}, ko.updateNeedsNewerSystem],
    ['install.no_arm64', {}, ko.updateNotForThisComputer],
    ['install.other_loader', {}, ko.updateNotForThisComputer],
    ['place.no_space', {}, ko.updateNoSpace],
    ['install.forbidden_entry', {}, ko.updateRefusedRelease],
    ['install.outside_bundle', {}, ko.updateRefusedRelease],
    ['install.too_large_unpacked', {}, ko.updateRefusedRelease],
    ['install.unreadable_listing', {}, ko.updateRefusedRelease],
    ['install.busy', {}, ko.updateBusy],
    ['channel.expired', {}, ko.updateChannelOutOfDate],
    ['install.rolled_back', { new: '3.0.0', kept: '2.9.9' }, '버전 3.0.0을(를) 시작하지 못해 버전 2.9.9을(를) 유지했습니다.'],
  ])('a failure for %s shows its guidance whatever its text says', async (reason, detail, guidance) => {
    await failedInstall((install) => install.fail('reworded by a later core: nothing to match here', reason, detail));
    expect(pillState()).toEqual({ text: `${ko.updateFailed}: ${guidance}`, enabled: false });
  });

  it.each([
    ['MacIntel', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'place.read_only', ko.updateMoveApp],
    ['MacIntel', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'place.other_file_system', ko.updateMoveApp],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'place.read_only', ko.updateMoveAppLinux],
    ['Linux aarch64', 'Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'place.other_file_system', ko.updateMoveAppLinux],
    // Translocation happens on a Mac only.
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'place.translocated', ko.updateMoveApp],
  ])('on %s (%s) the remedy for %s fits the desktop', async (platform, userAgent, reason, guidance) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(userAgent);
    await failedInstall((install) => install.fail('reworded', reason));
    expect(pillState()).toEqual({ text: `${ko.updateFailed}: ${guidance}`, enabled: false });
  });

  it('a version this Mac is too old for names the macOS from the detail, whatever the text says', async () => {
    await failedInstall((install) => install.fail('reworded', 'channel.needs_macos', { version: '15.2' }));
    expect(pillState()).toEqual({ text: '새 버전은 macOS 15.2 이상이 필요합니다.', enabled: false });
  });

  it.each([
    ['no reason, with a text the core once gave a reason for', '앱 위치가 읽기 전용 — 업데이트를 중단합니다.', undefined, undefined],
    ['a reason the page does not know', '업데이트 서버가 응답하지 않음', 'network.unreachable', undefined],
    ['a rolled-back reason without its versions', '새 버전 시작 실패', 'install.rolled_back', { new: '0.2.0' }],
    ['a needs-macOS reason without its version', 'macOS가 너무 오래됨', 'channel.needs_macos', { version: 14 }],
  ])('a failure with %s shows its text', async (_, text, reason, detail) => {
    await failedInstall((install) => install.fail(text, reason, detail));
    expect(pillState()).toEqual({ text: `${ko.updateFailed}: ${text}`, enabled: false });
  });

  it('the guidance follows the workspace locale', async () => {
    await open();
    await status({ loggedIn: true, orgLocale: 'en' });
    fake.next('check_update').resolve('0.2.0');
    await flush();
    await click('#update');
    fake.next('check_update').resolve('0.2.0');
    await flush();
    fake.next('install_update').fail('x', 'place.not_writable');
    await flush();
    expect(pill().textContent).toBe(`${en.updateFailed}: ${en.updateAskAdmin}`);
  });

  it('a quiet check decides on the reason too: the macOS text without its reason is a failed check', async () => {
    await statusView();
    fake.next('check_update').reject('새 버전은 macOS 14.0 이상이 필요함 — 업데이트를 제공하지 않습니다.');
    await flush();
    expect(pillState()).toEqual({ text: ko.updateCheckFailed, enabled: true });
  });

  const bar = () => $('#update-progress');
  const progressState = () => ({
    text: pill().textContent,
    fill: pill().dataset.progress ?? null,
    width: pill().style.getPropertyValue('--pill-progress') || null,
    valueNow: bar()?.getAttribute('aria-valuenow') ?? null,
    valueText: bar()?.getAttribute('aria-valuetext') ?? null,
  });

  async function progress(payload: unknown): Promise<void> {
    fake.fire('update-progress', payload);
    await flush();
  }

  it('a pill run shows the download behind the unchanged text, with the percentage for screen readers', async () => {
    await downloading();
    // Before the first bytes the length is unknown.
    expect(progressState()).toEqual({ text: ko.downloadingUpdate, fill: 'indeterminate', width: null, valueNow: null, valueText: null });
    expect(bar()!.getAttribute('role')).toBe('progressbar');
    expect(bar()!.getAttribute('aria-label')).toBe(ko.downloadingUpdate);
    expect(bar()!.previousElementSibling).toBe(pill());
    expect(pill().contains(bar())).toBe(false);
    await progress({ received: 250_000, total: 1_000_000 });
    expect(progressState()).toEqual({ text: ko.downloadingUpdate, fill: 'determinate', width: '25%', valueNow: '25', valueText: '25%' });
    await progress({ received: 999_999, total: 1_000_000 });
    expect(progressState()).toMatchObject({ width: '99%', valueNow: '99' });
    await progress({ received: 1_000_000, total: 1_000_000 });
    expect(progressState()).toMatchObject({ text: ko.downloadingUpdate, width: '100%', valueNow: '100', valueText: '100%' });
    expect(pill().disabled).toBe(true);
  });

  it('a download of unknown length shows the indeterminate state', async () => {
    await downloading();
    await progress({ received: 4096, total: 1_000_000 });
    await progress({ received: 8192, total: null });
    expect(progressState()).toEqual({ text: ko.downloadingUpdate, fill: 'indeterminate', width: null, valueNow: null, valueText: null });
  });

  it('a failed install takes the progress away and shows why', async () => {
    await downloading();
    await progress({ received: 500, total: 1000 });
    fake.next('install_update').reject('sha256 불일치');
    await flush();
    expect(progressState()).toEqual({ text: `${ko.updateFailed}: sha256 불일치`, fill: null, width: null, valueNow: null, valueText: null });
    expect(bar()).toBeNull();
    // A late event of that download changes nothing.
    await progress({ received: 1000, total: 1000 });
    expect(pill().dataset.progress).toBeUndefined();
    expect(bar()).toBeNull();
  });

  it('progress of an unattended download leaves the pill alone', async () => {
    await open({ settleLoad: false });
    fake.next('check_update').resolve('0.2.0');
    fake.next('app_version').resolve('0.1.111');
    await flush();
    await status({ loggedIn: true });
    expect(fake.pendingCount('install_update')).toBe(1);
    await progress({ received: 10, total: 100 });
    expect(pill().dataset.progress).toBeUndefined();
    expect(bar()).toBeNull();
    expect(pill().textContent).toBe(ko.checkingUpdate);
  });

  it.each([
    [{ received: 0, total: 1000 }, 0],
    [{ received: 333, total: 1000 }, 33],
    [{ received: 1999, total: 2000 }, 99],
    [{ received: 3000, total: 2000 }, 100],
    [{ received: 10, total: null }, null],
    [{ received: 10, total: 0 }, null],
    [{ received: -1, total: 10 }, null],
    [{ received: '5', total: 10 }, null],
    [null, null],
  ])('the percentage of %j is %j', (payload, percent) => {
    expect(downloadPercent(payload)).toBe(percent);
  });

  it('keeps at most 90 UTF-16 code units of the detail without splitting a surrogate pair', () => {
    expect(updateFailureDetail('x'.repeat(95))).toHaveLength(90);
    expect(updateFailureDetail('Error:\n\tabc')).toBe('abc');
    expect(updateFailureDetail('An Error: inside')).toBe('An Error: inside');
    const emoji = 'x'.repeat(89) + '😀';
    expect(updateFailureDetail(emoji)).toBe('x'.repeat(89));
  });

  // A quiet check started by a window focus while the pill shows an earlier result.
  async function quietCheckInFlight() {
    await statusView();
    fake.next('check_update').resolve('');
    await flush();
    window.dispatchEvent(new Event('focus'));
    await flush();
    return fake.next('check_update');
  }

  it('a press while a quiet check is in flight drops the quiet check result', async () => {
    const quiet = await quietCheckInFlight();
    await click('#update');
    quiet.resolve('0.2.0');
    await flush();
    expect(pillState()).toEqual({ text: ko.checkingUpdate, enabled: false });
    fake.next('check_update').resolve('');
    await flush();
    expect(pillState()).toEqual({ text: ko.latestVersion, enabled: false });
  });

  it('a stale quiet check that fails does not overwrite a pill run', async () => {
    const quiet = await quietCheckInFlight();
    await click('#update');
    fake.callsOf('check_update').at(-1)!.resolve('0.2.0');
    await flush();
    quiet.reject('timeout');
    await flush();
    expect(pillState()).toEqual({ text: ko.downloadingUpdate, enabled: false });
    fake.next('install_update').reject('서명 검증 실패');
    await flush();
    expect(pillState()).toEqual({ text: `${ko.updateFailed}: 서명 검증 실패`, enabled: false });
  });

  it('only the newest of several quiet checks writes the pill', async () => {
    await statusView();
    const older = fake.next('check_update');
    window.dispatchEvent(new Event('focus'));
    await flush();
    const newer = fake.callsOf('check_update').at(-1)!;
    newer.resolve('');
    await flush();
    older.resolve('0.2.0');
    await flush();
    expect(pillState()).toEqual({ text: ko.latestVersion, enabled: true });
    expect(page!.state().checkGeneration).toBe(2);
  });

  it('a press does nothing while unattended update work runs', async () => {
    await statusView();
    fake.next('check_update').resolve('');
    await flush();
    fake.fire('engine-self-update', {});
    await flush();
    const calls = fake.calls.length;
    await click('#update');
    expect(fake.calls).toHaveLength(calls);
    expect(pillState()).toEqual({ text: ko.latestVersion, enabled: true });
  });

  it('a quiet check skipped or dropped during unattended work runs when that work ends', async () => {
    await open({ settleLoad: false });
    // The engine reports a signed-in user while the load-time update attempt is still running.
    await status({ loggedIn: true });
    expect(fake.pendingCount('check_update')).toBe(1);
    expect(pillState()).toEqual({ text: ko.checkingUpdate, enabled: false });
    fake.next('check_update').resolve('');
    await flush();
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(pillState()).toEqual({ text: ko.update, enabled: true });
  });

  it('the 300 s re-check and the window focus run a quiet check only while the status view is shown', async () => {
    await open();
    vi.advanceTimersByTime(300_000);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(fake.pendingCount('check_update')).toBe(0);
    await status({ loggedIn: true });
    fake.next('check_update').resolve('');
    await flush();
    vi.advanceTimersByTime(299_999);
    expect(fake.pendingCount('check_update')).toBe(0);
    vi.advanceTimersByTime(1);
    expect(fake.pendingCount('check_update')).toBe(1);
    fake.next('check_update').resolve('');
    await flush();
    window.dispatchEvent(new Event('blur'));
    window.dispatchEvent(new Event('focus'));
    expect(fake.pendingCount('check_update')).toBe(1);
  });

  it('one activation of the window asks once, however many focus events it brings; each new one asks again', async () => {
    await statusView();
    fake.next('check_update').resolve('');
    await flush();
    for (let activation = 1; activation <= 3; activation++) {
      window.dispatchEvent(new Event('blur'));
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('focus'));
      await flush();
      expect(fake.pendingCount('check_update'), `activation ${activation}`).toBe(1);
      fake.next('check_update').resolve('');
      await flush();
    }
    // A focus moving between the page's own controls is no activation of the window.
    $<HTMLButtonElement>('#logout')!.focus();
    $<HTMLButtonElement>('#update')!.focus();
    await flush();
    expect(fake.pendingCount('check_update')).toBe(0);
  });
});

describe('update refusals', () => {
  async function refusedPress(reason: string): Promise<void> {
    await open();
    await status({ loggedIn: true });
    fake.next('check_update').resolve({ version: '0.2.0' });
    await flush();
    await click('#update');
    fake.next('check_update').resolve({ version: '0.2.0' });
    await flush();
    fake.next('install_update').fail('reworded', reason);
    await flush();
  }

  it('the sentence stays on the pill after the quiet check that follows a press, and through later activations', async () => {
    await refusedPress('signature.version_mismatch');
    const refusal = `${ko.updateFailed}: ${ko.updateWrongSignature}`;
    expect(pillState()).toEqual({ text: refusal, enabled: false });
    vi.advanceTimersByTime(1800);
    fake.next('check_update').resolve({ version: '0.2.0' });
    await flush();
    expect(pillState()).toEqual({ text: refusal, enabled: true });
    window.dispatchEvent(new Event('blur'));
    window.dispatchEvent(new Event('focus'));
    fake.next('check_update').resolve('0.2.0');
    await flush();
    vi.advanceTimersByTime(10_000);
    expect(pillState()).toEqual({ text: refusal, enabled: true });
    // A check that finds nothing newer is another outcome.
    window.dispatchEvent(new Event('blur'));
    window.dispatchEvent(new Event('focus'));
    fake.next('check_update').resolve({ version: null });
    await flush();
    expect(pillState()).toEqual({ text: ko.latestVersion, enabled: true });
  });

  it('an unattended refusal is on the pill of the status view shown after it', async () => {
    await open({ settleLoad: false });
    fake.next('app_version').resolve('0.1.111');
    fake.next('check_update').resolve({ version: '0.2.0' });
    await flush();
    expect(fake.next('install_update').args).toEqual({ mode: 'unattended' });
    fake.next('install_update').fail('앱 위치가 읽기 전용 — 업데이트를 중단합니다.', 'place.read_only');
    await flush();
    await status({ loggedIn: true });
    fake.next('check_update').resolve({ version: '0.2.0' });
    await flush();
    expect(pillState()).toEqual({ text: `${ko.updateFailed}: ${ko.updateMoveAppLinux}`, enabled: true });
  });

  it('the whole sentence is the tooltip and the name of a pill that cuts it', async () => {
    await refusedPress('place.not_writable');
    const refusal = `${ko.updateFailed}: ${ko.updateAskAdmin}`;
    expect(pill().title).toBe(refusal);
    expect(pill().querySelector('.pill-label')!.textContent).toBe(refusal);
    expect(pill().children).toHaveLength(1);
  });
});

describe('release notes', () => {
  const NOTES = { ko: '새 버전은 더 빠릅니다.', en: 'The new version starts faster.', ja: '新しいバージョンは起動が速くなりました。' };
  const notesBox = () => $('#update-notes');

  async function offered(answer: unknown, orgLocale?: string): Promise<void> {
    await open();
    await status({ loggedIn: true, orgLocale });
    fake.next('check_update').resolve(answer);
    await flush();
  }

  it.each([
    ['ko', undefined, NOTES.ko, 'ko'],
    ['ja', 'ja-JP', NOTES.ja, 'ja'],
    ['vi', 'vi', NOTES.en, 'en'],
  ])('a %s workspace shows the offered version\'s notes below the pill, in its language or the next', async (_, orgLocale, text, lang) => {
    await offered({ version: '0.2.0', notes: NOTES }, orgLocale);
    const box = notesBox()!;
    expect(box.textContent).toBe(text);
    expect(box.lang).toBe(lang);
    expect(box.getAttribute('role')).toBe('region');
    expect(box.getAttribute('aria-label')).toBe(TEXTS[normalize(orgLocale)].releaseNotes);
    // After the pill (and beside nothing else): outside the pill, so not part of its name.
    expect(pill().nextElementSibling).toBe(box);
    expect(pill().contains(box)).toBe(false);
  });

  it('shows a note as the text it is, never as markup', async () => {
    const note = '<img src=x onerror="window.__hit = 1"><b>bold</b>\n- & more';
    await offered({ version: '0.2.0', notes: { ko: note } });
    expect(notesBox()!.textContent).toBe(note);
    expect(notesBox()!.children).toHaveLength(0);
    expect((window as unknown as { __hit?: number }).__hit).toBeUndefined();
  });

  it.each([
    ['an older core\'s version text', '0.2.0'],
    ['notes in no language it shows', { version: '0.2.0', notes: { vi: 'x', de: 'y' } }],
    ['notes that are not texts', { version: '0.2.0', notes: { ko: ['x'], en: { text: 'y' } } }],
    ['a note too long', { version: '0.2.0', notes: { ko: 'x'.repeat(2001) } }],
    ['nothing newer', { version: null, notes: NOTES }],
  ])('shows no notes for %s', async (_, answer) => {
    await offered(answer);
    expect(notesBox()).toBeNull();
  });

  it('go when a later check offers nothing, and keep where the reader scrolled while the pill only changes its state', async () => {
    await offered({ version: '0.2.0', notes: NOTES });
    await click('#update');
    fake.next('check_update').resolve({ version: '0.2.0', notes: NOTES });
    await flush();
    expect(pill().textContent).toBe(ko.downloadingUpdate);
    const box = notesBox()!;
    box.scrollTop = 40;
    fake.next('install_update').reject('다운로드 실패');
    await flush();
    expect(notesBox()).toBe(box);
    expect(box.scrollTop).toBe(40);
    vi.advanceTimersByTime(1800);
    fake.next('check_update').resolve({ version: null });
    await flush();
    expect(notesBox()).toBeNull();
  });

  it('follow a change of the workspace locale', async () => {
    await offered({ version: '0.2.0', notes: NOTES });
    await status({ loggedIn: true, orgLocale: 'en' });
    fake.next('check_update').resolve({ version: '0.2.0', notes: NOTES });
    await flush();
    expect(notesBox()!.textContent).toBe(NOTES.en);
  });
});

describe('unattended update', () => {
  it('installs an available update at load, every 1800 s and on engine-self-update, without touching the pill', async () => {
    await open({ settleLoad: false });
    fake.next('app_version').resolve('0.1.111');
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(fake.pendingCount('install_update')).toBe(1);
    fake.next('install_update').reject('다운로드 실패');
    await flush();
    expect(page!.state().updateBusy).toBe(false);

    vi.advanceTimersByTime(1_800_000);
    fake.next('check_update').resolve('');
    await flush();
    expect(fake.callsOf('install_update')).toHaveLength(1);

    await status({ loggedIn: true });
    fake.next('check_update').resolve('');
    await flush();
    fake.fire('engine-self-update', { evt: 'selfUpdate' });
    await flush();
    expect(fake.pendingCount('check_update')).toBe(1);
    fake.next('check_update').reject('manifest fetch failed');
    await flush();
    expect(pillState()).toEqual({ text: ko.latestVersion, enabled: true });
    expect(page!.state().updateBusy).toBe(false);
  });

  it('asks for an unattended install; a failure without a sentence is not shown, a version that could not start is, until the pill is pressed', async () => {
    await open({ settleLoad: false });
    fake.next('app_version').resolve('0.1.111');
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(fake.next('install_update').args).toEqual({ mode: 'unattended' });
    fake.next('install_update').reject('다운로드 실패');
    await flush();
    await status({ loggedIn: true });
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(pill().textContent).toBe(ko.update);

    fake.fire('engine-self-update', {});
    await flush();
    fake.next('check_update').resolve('0.2.0');
    await flush();
    fake.next('install_update').fail('새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.2.0, 유지 0.1.111)', 'install.rolled_back', {
      new: '0.2.0',
      kept: '0.1.111',
    });
    await flush();
    const notice = `${ko.updateFailed}: 버전 0.2.0을(를) 시작하지 못해 버전 0.1.111을(를) 유지했습니다.`;
    expect(pillState()).toEqual({ text: notice, enabled: true });
    // Later checks keep it named.
    window.dispatchEvent(new Event('focus'));
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(pillState()).toEqual({ text: notice, enabled: true });
    await click('#update');
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(pillState()).toEqual({ text: ko.downloadingUpdate, enabled: false });
  });

  it('an unattended failure is shown only when its reason says the new version could not start', async () => {
    await open({ settleLoad: false });
    fake.next('app_version').resolve('0.1.111');
    await status({ loggedIn: true });
    fake.next('check_update').resolve('0.2.0');
    await flush();
    fake.next('install_update').reject('새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.2.0, 유지 0.1.111)');
    await flush();
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(pillState()).toEqual({ text: ko.update, enabled: true });

    fake.fire('engine-self-update', {});
    await flush();
    fake.next('check_update').resolve('0.2.0');
    await flush();
    fake.next('install_update').fail('reworded', 'install.rolled_back', { new: '0.2.0', kept: '0.1.111' });
    await flush();
    expect(pillState()).toEqual({ text: `${ko.updateFailed}: 버전 0.2.0을(를) 시작하지 못해 버전 0.1.111을(를) 유지했습니다.`, enabled: true });
  });

  it.each([
    ['a sign-in in the browser', '#google', 'google_login', false],
    ['the folder picker', '#dbloc', 'change_workspace', true],
  ])('waits while %s is pending and runs once it has ended', async (_, button, command, signedIn) => {
    await open();
    if (signedIn) await status({ loggedIn: true });
    if (signedIn) {
      fake.next('check_update').resolve('');
      await flush();
    }
    await click(button);
    fake.fire('engine-self-update', {});
    await flush();
    expect(fake.pendingCount('check_update')).toBe(0);
    fake.next(command).reject('cancelled');
    await flush();
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(fake.pendingCount('install_update')).toBe(1);
  });

  it('an update found while a sign-in starts is not installed until it has ended', async () => {
    await open({ settleLoad: false });
    fake.next('app_version').resolve('0.1.111');
    await click('#google');
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(fake.pendingCount('install_update')).toBe(0);
    fake.next('google_login').reject('timed out');
    await flush();
    fake.next('check_update').resolve('0.2.0');
    await flush();
    expect(fake.pendingCount('install_update')).toBe(1);
  });

  it('does not start while other update work runs', async () => {
    await open({ settleLoad: false });
    fake.fire('engine-self-update', {});
    vi.advanceTimersByTime(1_800_000);
    await flush();
    expect(fake.callsOf('check_update')).toHaveLength(1);
  });
});

describe('sign-in', () => {
  it('hands the session to the engine and shows the status view', async () => {
    await open();
    await click('#google');
    const google = $<HTMLButtonElement>('#google')!;
    expect(google.disabled).toBe(true);
    expect(google.textContent).toBe(ko.signingInBrowser);
    fake.next('google_login').resolve({ jwt: 'j.w.t', email: 'kim@example.com' });
    await flush();
    expect(fake.next('start_engine').args).toEqual({ jwt: 'j.w.t', email: 'kim@example.com', name: null });
    fake.next('start_engine').resolve(null);
    await flush();
    expect(page!.state().currentView).toBe('status');
    expect($('#account')!.textContent).toBe('-');
  });

  it.each([
    ['google_login rejected', 'google_login', '로그인 시간이 초과되었습니다.', `${ko.googleLoginFailed}: 로그인 시간이 초과되었습니다.`],
    ['no jwt', 'google_login', { jwt: '', email: 'a@b.c' }, `${ko.googleLoginFailed}: Error: 세션 토큰을 받지 못했습니다.`],
    ['start_engine rejected', 'start_engine', '엔진이 실행 중이 아닙니다', `${ko.googleLoginFailed}: 엔진이 실행 중이 아닙니다`],
  ])('%s: restores the Google button and shows the failure', async (_, failing, failure, message) => {
    await open();
    const before = $('#google')!.innerHTML;
    await click('#google');
    if (failing === 'google_login' && typeof failure === 'object') {
      fake.next('google_login').resolve(failure);
    } else if (failing === 'google_login') {
      fake.next('google_login').reject(failure);
    } else {
      fake.next('google_login').resolve({ jwt: 'j' });
      await flush();
      fake.next('start_engine').reject(failure);
    }
    await flush();
    const google = $<HTMLButtonElement>('#google')!;
    expect(google.disabled).toBe(false);
    expect(google.innerHTML).toBe(before);
    expect(google.querySelector('svg')).not.toBeNull();
    expect($('#msg')!.textContent).toBe(message);
    expect(page!.state().currentView).toBe('login');

    // The message stays while a second attempt runs.
    await click('#google');
    expect($('#msg')!.textContent).toBe(message);
    expect(fake.pendingCount('google_login')).toBe(1);
  });

  it('a sign-in failure that names a reason shows its text as it stands', async () => {
    await open();
    await click('#google');
    fake.next('google_login').fail('로그인 시간이 초과되었습니다.', 'signin.timed_out', { seconds: 300 });
    await flush();
    expect($('#msg')!.textContent).toBe(`${ko.googleLoginFailed}: 로그인 시간이 초과되었습니다.`);
  });

  it('offers a cancel beside the pending button that ends the attempt and gives the button back', async () => {
    await open();
    const before = $('#google')!.innerHTML;
    expect($('#cancel-login')).toBeNull();
    await click('#google');
    const cancel = $<HTMLButtonElement>('#cancel-login')!;
    expect(cancel.textContent).toBe(ko.cancelSignIn);
    expect(cancel.previousElementSibling).toBe($('#google'));

    await click('#cancel-login');
    expect(fake.pendingCount('cancel_google_login')).toBe(1);
    expect(cancel.disabled).toBe(true);
    fake.next('cancel_google_login').resolve(null);
    // The core answers the cancel by failing the attempt with its text.
    fake.next('google_login').reject('로그인을 취소했습니다.');
    await flush();
    const google = $<HTMLButtonElement>('#google')!;
    expect(google.disabled).toBe(false);
    expect(google.innerHTML).toBe(before);
    expect($('#cancel-login')).toBeNull();
    expect($('#msg')!.textContent).toBe(`${ko.googleLoginFailed}: 로그인을 취소했습니다.`);
    expect(fake.callsOf('start_engine')).toHaveLength(0);
  });

  it('a cancel the core refuses can be pressed again; the link goes once the attempt has answered', async () => {
    await open();
    await click('#google');
    await click('#cancel-login');
    fake.next('cancel_google_login').reject('command cancel_google_login not found');
    await flush();
    expect($<HTMLButtonElement>('#cancel-login')!.disabled).toBe(false);

    fake.next('google_login').resolve({ jwt: 'j' });
    await flush();
    expect($('#cancel-login')).toBeNull();
    expect(fake.pendingCount('start_engine')).toBe(1);
  });

  it('the Apple button only shows that Apple sign-in is not ready', async () => {
    await open();
    const calls = fake.calls.length;
    await click('#apple');
    expect($('#msg')!.textContent).toBe(ko.appleNotReady);
    expect(fake.calls).toHaveLength(calls);
  });
});

describe('status view controls', () => {
  it('log out tells the engine, forgets the status and shows the sign-in view', async () => {
    await open();
    await status({ loggedIn: true, email: 'a@b.c' });
    await click('#logout');
    expect(fake.pendingCount('engine_logout')).toBe(1);
    expect(page!.state()).toMatchObject({ currentView: 'login', lastStatus: null });
    fake.next('engine_logout').reject('engine is not running');
    await flush();
    expect(page!.state().currentView).toBe('login');
  });

  it('the data-root button is disabled until 1200 ms after change_workspace settled', async () => {
    await open();
    await status({ loggedIn: true });
    await click('#dbloc');
    const button = $<HTMLButtonElement>('#dbloc')!;
    expect(button.disabled).toBe(true);
    fake.next('change_workspace').resolve(null);
    await flush();
    vi.advanceTimersByTime(1199);
    expect(button.disabled).toBe(true);
    vi.advanceTimersByTime(1);
    expect(button.disabled).toBe(false);
  });
});

describe('workspace menu', () => {
  const list = [
    { id: 'o1', name: 'Alpha', locale: 'en' },
    { id: 'o2', name: '<b>Beta & "Co" \'s</b>' },
  ];

  async function statusView(extra: Record<string, unknown> = {}): Promise<void> {
    await open();
    await status({ loggedIn: true, orgId: 'o1', orgName: 'Alpha', ...extra });
  }

  const menu = () => $('#ws-combo-menu')!;
  const isOpen = () => !menu().hidden && $('#ws-combo')!.classList.contains('open') && $('#wsbtn')!.getAttribute('aria-expanded') === 'true';

  it('opening shows the loading line and asks for the list; the list event fills it', async () => {
    await statusView();
    await click('#wsbtn');
    expect(isOpen()).toBe(true);
    expect(menu().textContent).toBe(ko.loadingEllipsis);
    expect(fake.pendingCount('list_orgs')).toBe(1);
    await orgs(list);
    const items = [...menu().querySelectorAll<HTMLButtonElement>('.ws-combo-item')];
    expect(items.map((i) => i.textContent)).toEqual(['Alpha', '<b>Beta & "Co" \'s</b>']);
    expect(items.map((i) => i.classList.contains('active'))).toEqual([true, false]);
    expect(items[1].querySelector('b')).toBeNull();
    expect(items[1].dataset).toMatchObject({ orgId: 'o2', orgName: '<b>Beta & "Co" \'s</b>', orgLocale: '' });
    expect(items[0].getAttribute('role')).toBe('option');
  });

  it('choosing an entry closes the menu, shows its name at once and sends it unchanged to select_org', async () => {
    await statusView();
    await click('#wsbtn');
    await orgs(list);
    await click('.ws-combo-item:nth-child(2)');
    expect(isOpen()).toBe(false);
    expect($('#ws-combo-name')!.textContent).toBe('<b>Beta & "Co" \'s</b>');
    expect(fake.next('select_org').args).toEqual({ orgId: 'o2', orgName: '<b>Beta & "Co" \'s</b>', orgLocale: null });
    await click('#wsbtn');
    await orgs(list);
    await click('.ws-combo-item:nth-child(1)');
    expect(fake.callsOf('select_org').at(-1)!.args).toEqual({ orgId: 'o1', orgName: 'Alpha', orgLocale: 'en' });
  });

  it('a refused list request shows comboLoadFailed', async () => {
    await statusView();
    await click('#wsbtn');
    fake.next('list_orgs').reject('engine is not running');
    await flush();
    expect(menu().textContent).toBe(ko.comboLoadFailed);
    expect(isOpen()).toBe(true);
  });

  it.each([[[]], [undefined]])('an empty or absent list (%j) shows noWorkspaces and keeps the menu open', async (value) => {
    await statusView();
    await orgs(value);
    expect(isOpen()).toBe(true);
    expect(menu().textContent).toBe(ko.noWorkspaces);
  });

  it('closes on the workspace button and on a click outside the combo, not on a click inside it', async () => {
    await statusView();
    await click('#wsbtn');
    vi.advanceTimersByTime(0);
    await click('#wsbtn');
    expect(isOpen()).toBe(false);
    await click('#wsbtn');
    await orgs(list);
    vi.advanceTimersByTime(0);
    menu().dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(isOpen()).toBe(true);
    await click('.launcher-title');
    expect(isOpen()).toBe(false);
  });

  it('a list that arrives on the sign-in view is shown, menu open, once the status view is built', async () => {
    await open();
    await orgs([{ id: 'x', name: 'Old' }]);
    await orgs(list);
    expect(page!.state().pendingOrgs).toEqual(list);
    await status({ loggedIn: true, orgId: 'o2' });
    expect(isOpen()).toBe(true);
    expect([...menu().querySelectorAll('.ws-combo-item')].map((i) => i.textContent)).toEqual(['Alpha', '<b>Beta & "Co" \'s</b>']);
    expect(menu().querySelector('.active')!.textContent).toBe('<b>Beta & "Co" \'s</b>');
    expect(page!.state().pendingOrgs).toBeNull();
  });
});

describe('window dragging', () => {
  it.each([
    ['the view background', '.login', 0, 1],
    ['the brand title', '.brand-title', 0, 1],
    ['a sign-in button', '#google', 0, 0],
    ['the icon inside a sign-in button', '#google svg', 0, 0],
    ['the secondary button', '.login', 2, 0],
  ])('a native move starts only for a primary-button mousedown outside controls: %s', async (_, selector, button, drags) => {
    await open();
    $(selector)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button }));
    await flush();
    expect(fake.drags).toBe(drags);
  });

  it('the status view drags from its background but not from the combo, the data-root button or the modal', async () => {
    await open();
    await status({ loggedIn: true, rejected: true });
    for (const selector of ['.ws-combo-name', '.dbloc-path', '.modal-card', '#ws-combo']) {
      $(selector)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    }
    expect(fake.drags).toBe(0);
    $('.account')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    expect(fake.drags).toBe(1);
  });
});
