// The launcher page: the sign-in view, the status view, the workspace drop-up menu, the update
// pill and the modal that reports that the launcher is in use on another PC. The page keeps no
// state across reloads; it learns everything from the shell's commands and the engine's events.
import * as shell from './bridge';
import { escapeHtml } from './escape';
import { appleIcon, caretIcon, googleIcon, wordmarkMark } from './icons';
import { getCurrentLocale, normalizeLocale, setCurrentLocale, translate, type Locale, type TextKey } from './texts';

export interface Timings {
  updateRecheckMs: number; // quiet update re-check while the status view is shown
  autoUpdateMs: number; // unattended check-and-install
  pillReenableMs: number; // after a pill run has ended
  retryReenableMs: number; // the reject modal's retry button
  dataRootReenableMs: number; // the data-root button
}

export const DEFAULT_TIMINGS: Timings = {
  updateRecheckMs: 300 * 1000,
  autoUpdateMs: 1800 * 1000,
  pillReenableMs: 1800,
  retryReenableMs: 1500,
  dataRootReenableMs: 1200,
};

// The members of an engine-status payload that the page reads; the engine may send more.
export interface StatusRecord {
  loggedIn?: unknown;
  rejected?: unknown;
  rejectReason?: unknown;
  orgLocale?: unknown;
  email?: unknown;
  name?: unknown;
  root?: unknown;
  orgName?: unknown;
  orgId?: unknown;
  [member: string]: unknown;
}

export interface WorkspaceEntry {
  id?: unknown;
  name?: unknown;
  locale?: unknown;
  [member: string]: unknown;
}

export type View = 'login' | 'status';

export interface PageState {
  currentView: View;
  lastStatus: StatusRecord | null;
  appVersion: string;
  updateBusy: boolean;
  checkGeneration: number;
  pendingOrgs: WorkspaceEntry[] | null;
  currentLocale: Locale;
}

export interface LauncherPage {
  state(): PageState;
  // Stops the timers and listeners of this page instance (used when a test tears a page down).
  dispose(): void;
}

// Elements that keep their own mouse handling inside the draggable views.
const NO_DRAG = 'button, a, input, select, textarea, label, [contenteditable], .dbloc, .ws-combo, .ws-combo-btn, .ws-combo-menu, .ws-combo-item, .modal-backdrop';

const NO_SESSION_TOKEN = '세션 토큰을 받지 못했습니다.';
const UPDATE_DETAIL_MAX = 90;

const t = (key: TextKey): string => translate(key);
const e = (key: TextKey): string => escapeHtml(translate(key));

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

// A member as text: strings as they are, numbers spelled out, anything else absent ('').
const textOf = (value: unknown): string =>
  typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';

// The usual text form of a failure: a rejected command gives its error text as it stands, an
// Error object gives "Error: message".
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return String(failure);
  if (isRecord(failure)) {
    try {
      return JSON.stringify(failure);
    } catch {
      return String(failure);
    }
  }
  return String(failure);
}

// The detail shown after updateFailed: without a leading "Error:" and at most 90 UTF-16 code
// units long. A surrogate pair cut in half at the limit is dropped rather than shown broken.
export function updateFailureDetail(failure: unknown): string {
  let detail = failureText(failure).replace(/^Error:\s*/, '');
  if (detail.length > UPDATE_DETAIL_MAX) {
    detail = detail.slice(0, UPDATE_DETAIL_MAX);
    const last = detail.charCodeAt(detail.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) detail = detail.slice(0, -1);
  }
  return detail;
}

// The core's fixed texts for an update that cannot be done as things stand, and what the user can
// do about each. The core's texts are not translated; the page says what they mean.
const UPDATE_GUIDANCE: readonly (readonly [string, TextKey])[] = [
  ['앱이 격리된 임시 위치에서 실행 중', 'updateMoveApp'],
  ['앱이 디스크 이미지에서 실행 중', 'updateMoveApp'],
  ['앱 위치가 읽기 전용', 'updateMoveApp'],
  ['앱 번들과 앱 폴더의 파일 시스템이 다름', 'updateMoveApp'],
  ['앱 폴더에 쓰기 권한 없음', 'updateAskAdmin'],
  ['서명 버전 불일치', 'updateWrongSignature'],
  ['서명 파일 불일치', 'updateWrongSignature'],
  ['서명에 버전 없음', 'updateWrongSignature'],
  ['새 버전에 필요한 라이브러리가 이 시스템에 없음', 'updateMissingLibrary'],
  ['새 버전은 더 새로운 macOS가 필요함', 'updateNeedsNewerSystem'],
  ['새 버전에 Apple silicon용 실행 파일이 없음', 'updateNotForThisComputer'],
  ['새 버전을 이 시스템에서 불러올 수 없음', 'updateNotForThisComputer'],
  ['디스크 공간 부족', 'updateNoSpace'],
  ['업데이트 파일에 허용되지 않는 항목이 있음', 'updateRefusedRelease'],
  ['업데이트 파일에 번들 밖을 가리키는 항목이 있음', 'updateRefusedRelease'],
  ['압축을 풀면 너무 큼', 'updateRefusedRelease'],
  ['업데이트 파일 목록을 읽을 수 없음', 'updateRefusedRelease'],
  ['다른 업데이트가 진행 중', 'updateBusy'],
];
const ROLLED_BACK = /^새 버전 시작 실패 — 이전 버전을 유지합니다\. \(새 (.*), 유지 (.*)\)$/;
const NEEDS_MACOS = /^새 버전은 macOS (.+) 이상이 필요함 — 업데이트를 제공하지 않습니다\.$/;

// The sentence for a newer version this Mac is too old for, or null for any other failure.
export function needsNewerMacos(failure: unknown): string | null {
  const needs = NEEDS_MACOS.exec(failureText(failure).replace(/^Error:\s*/, ''));
  return needs ? translate('updateNeedsMacos', { version: needs[1] }) : null;
}

// The localized sentence for an update failure the user can act on (or should know about), or
// null for any other failure.
export function updateGuidance(failure: unknown): string | null {
  const text = failureText(failure).replace(/^Error:\s*/, '');
  const rolledBack = ROLLED_BACK.exec(text);
  if (rolledBack) return translate('updateRolledBack', { new: rolledBack[1], kept: rolledBack[2] });
  const known = UPDATE_GUIDANCE.find(([prefix]) => text.startsWith(prefix));
  return known ? t(known[1]) : null;
}

export const isRolledBack = (failure: unknown): boolean =>
  ROLLED_BACK.test(failureText(failure).replace(/^Error:\s*/, ''));

// The pill's text after a failed update.
const updateFailedText = (failure: unknown): string => {
  const guidance = updateGuidance(failure);
  if (guidance) return `${t('updateFailed')}: ${guidance}`;
  const detail = updateFailureDetail(failure);
  return detail ? `${t('updateFailed')}: ${detail}` : t('updateFailed');
};

const hasUpdate = (result: unknown): boolean => typeof result === 'string' && result !== '';

// How far a download is, from an update-progress payload {"received": n, "total": n | null}: a
// whole percentage, or null when the length is unknown (or the payload makes no sense).
export function downloadPercent(payload: unknown): number | null {
  if (!isRecord(payload)) return null;
  const { received, total } = payload;
  if (typeof received !== 'number' || typeof total !== 'number' || !(total > 0) || !(received >= 0)) return null;
  return Math.min(100, Math.floor((received * 100) / total));
}

const byId = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

export function startLauncherPage(root: HTMLElement, timings: Timings = DEFAULT_TIMINGS): LauncherPage {
  let currentView: View = 'login';
  let lastStatus: StatusRecord | null = null;
  let appVersion = '?';
  let updateBusy = false;
  let checkGeneration = 0;
  let pendingOrgs: WorkspaceEntry[] | null = null;
  // Set when a quiet check was skipped or dropped because unattended update work was running;
  // that work runs the owed check when it ends, so the pill never stays on "checking".
  let quietCheckOwed = false;
  let disposed = false;

  setCurrentLocale('ko');

  const timers = new Set<ReturnType<typeof setTimeout>>();
  const later = (ms: number, run: () => void): void => {
    const id = setTimeout(() => {
      timers.delete(id);
      if (!disposed) run();
    }, ms);
    timers.add(id);
  };

  const setWindowTitle = (): void => {
    shell.setWindowTitle(t('launcherTitle')).catch(() => {});
  };

  // ---- update pill -------------------------------------------------------------------------

  const setPill = (text: string, enabled: boolean): void => {
    const pill = byId<HTMLButtonElement>('update');
    if (!pill) return;
    pill.textContent = text;
    pill.disabled = !enabled;
  };

  // Download progress of a pill run. The pill keeps its text; a fill behind the label follows the
  // bytes (the --pill-progress width), or sweeps while the length is unknown. Screen readers get
  // the percentage from a progress bar beside the pill: inside the button it would become part of
  // the button's name.
  let showingProgress = false;

  const setProgress = (percent: number | null): void => {
    const pill = byId<HTMLButtonElement>('update');
    if (!pill) return;
    let bar = byId('update-progress');
    if (!bar) {
      bar = document.createElement('div');
      bar.id = 'update-progress';
      bar.className = 'pill-progress';
      bar.setAttribute('role', 'progressbar');
      bar.setAttribute('aria-valuemin', '0');
      bar.setAttribute('aria-valuemax', '100');
      pill.after(bar);
    }
    bar.setAttribute('aria-label', t('downloadingUpdate'));
    if (percent === null) {
      pill.dataset.progress = 'indeterminate';
      pill.style.removeProperty('--pill-progress');
      bar.removeAttribute('aria-valuenow');
      bar.removeAttribute('aria-valuetext');
    } else {
      pill.dataset.progress = 'determinate';
      pill.style.setProperty('--pill-progress', `${percent}%`);
      bar.setAttribute('aria-valuenow', String(percent));
      bar.setAttribute('aria-valuetext', `${percent}%`);
    }
  };

  const clearProgress = (): void => {
    showingProgress = false;
    const pill = byId<HTMLButtonElement>('update');
    if (pill) {
      delete pill.dataset.progress;
      pill.style.removeProperty('--pill-progress');
    }
    byId('update-progress')?.remove();
  };

  function onUpdateProgress(payload: unknown): void {
    // Only a pill run shows progress; unattended downloads leave the pill alone.
    if (!showingProgress) return;
    setProgress(downloadPercent(payload));
  }

  async function checkUpdateQuietly(): Promise<void> {
    if (updateBusy) {
      quietCheckOwed = true;
      return;
    }
    const generation = ++checkGeneration;
    let result: unknown;
    let failed = false;
    let failure: unknown = null;
    try {
      result = await shell.invoke('check_update');
    } catch (error) {
      failed = true;
      failure = error;
    }
    // A failure obeys the same two tests as a success: otherwise a stale check could overwrite
    // a pill run's progress with "check failed" and enable the pill in the middle of an install.
    if (updateBusy) {
      quietCheckOwed = true;
      return;
    }
    if (generation !== checkGeneration) return;
    // A version that could not start stays named on the pill (still pressable to try again) until
    // the user does so; later checks would otherwise offer it again without a word.
    if (rolledBackNotice && hasUpdate(result)) setPill(rolledBackNotice, true);
    else if (failed && needsNewerMacos(failure)) setPill(needsNewerMacos(failure)!, false);
    else if (failed) setPill(t('updateCheckFailed'), true);
    else setPill(hasUpdate(result) ? t('update') : t('latestVersion'), true);
  }

  async function updateFromPill(): Promise<void> {
    if (updateBusy) return;
    updateBusy = true;
    rolledBackNotice = null;
    checkGeneration++;
    setPill(t('checkingUpdate'), false);
    try {
      const available = await shell.invoke('check_update');
      if (hasUpdate(available)) {
        setPill(t('downloadingUpdate'), false);
        // Until the first bytes arrive (install_update checks the manifest again first) the
        // length is not known.
        showingProgress = true;
        setProgress(null);
        await shell.invoke('install_update');
        clearProgress();
        setPill(t('restarting'), false);
      } else {
        setPill(t('latestVersion'), false);
      }
    } catch (failure) {
      clearProgress();
      // A version this Mac is too old for is not offered: the pill says which macOS it needs.
      const needs = needsNewerMacos(failure);
      if (needs) {
        setPill(needs, false);
        return;
      }
      setPill(updateFailedText(failure), false);
      if (isRolledBack(failure)) rolledBackNotice = updateFailedText(failure);
    } finally {
      updateBusy = false;
      quietCheckOwed = false; // the check below covers it
      later(timings.pillReenableMs, () => {
        const pill = byId<HTMLButtonElement>('update');
        if (pill) pill.disabled = false;
        void checkUpdateQuietly();
      });
    }
  }

  // An unattended install does not replace the launcher under a sign-in in the browser or an open
  // folder picker: it waits for them, and runs once they have ended.
  let rolledBackNotice: string | null = null;
  let signInPending = false;
  let pickerOpen = false;
  let autoUpdateOwed = false;
  const userBusy = (): boolean => signInPending || pickerOpen;
  const userDone = (): void => {
    if (userBusy() || !autoUpdateOwed || disposed) return;
    autoUpdateOwed = false;
    void autoUpdate();
  };

  async function autoUpdate(): Promise<void> {
    if (userBusy()) {
      autoUpdateOwed = true;
      return;
    }
    if (updateBusy) return;
    updateBusy = true;
    try {
      if (hasUpdate(await shell.invoke('check_update'))) {
        if (userBusy()) autoUpdateOwed = true;
        else await shell.invoke('install_update', { mode: 'unattended' });
      }
    } catch (failure) {
      // Unattended: a failure shows nothing, except a new version that could not start: the
      // launcher shows its window again and says which version it kept.
      if (isRolledBack(failure)) {
        rolledBackNotice = updateFailedText(failure);
        setPill(rolledBackNotice, true);
      }
    } finally {
      updateBusy = false;
      if (quietCheckOwed) {
        quietCheckOwed = false;
        if (currentView === 'status') void checkUpdateQuietly();
      }
    }
  }

  // ---- sign-in view ------------------------------------------------------------------------

  function renderSignIn(): void {
    currentView = 'login';
    root.innerHTML = `<div class="login">
  <div class="brand">
    <img class="brand-logo" src="/Logo_Tarnik.svg" alt="TARNIK" draggable="false">
    <div class="brand-title">${e('launcherTitle')}</div>
  </div>
  <div class="actions">
    <button id="apple" class="oauth oauth-apple" type="button">${appleIcon()}<span>${e('continueApple')}</span></button>
    <button id="google" class="oauth oauth-google" type="button">${googleIcon()}<span>${e('continueGoogle')}</span></button>
    <div id="msg" class="msg-line"></div>
    <p class="terms">${e('termsPrivacyConsent')}</p>
  </div>
</div>`;
    const msg = byId('msg')!;
    const google = byId<HTMLButtonElement>('google')!;
    byId('apple')!.addEventListener('click', () => {
      msg.textContent = t('appleNotReady');
    });
    google.addEventListener('click', () => void signInWithGoogle(google, msg));
  }

  // While the browser is out, a link beside the pending button ends the attempt: the core
  // closes its listener and google_login rejects, which gives the button back.
  function cancelLink(): HTMLButtonElement {
    const cancel = document.createElement('button');
    cancel.id = 'cancel-login';
    cancel.className = 'link';
    cancel.type = 'button';
    cancel.textContent = t('cancelSignIn');
    cancel.addEventListener('click', () => {
      cancel.disabled = true;
      shell.invoke('cancel_google_login').catch(() => {
        cancel.disabled = false;
      });
    });
    return cancel;
  }

  async function signInWithGoogle(button: HTMLButtonElement, msg: HTMLElement): Promise<void> {
    const saved = button.innerHTML;
    button.disabled = true;
    button.innerHTML = `<span>${e('signingInBrowser')}</span>`;
    signInPending = true;
    const cancel = cancelLink();
    button.after(cancel);
    try {
      let result: unknown;
      try {
        result = await shell.invoke('google_login');
      } finally {
        cancel.remove();
      }
      const login = isRecord(result) ? result : {};
      const jwt = typeof login.jwt === 'string' ? login.jwt : '';
      if (!jwt) throw new Error(NO_SESSION_TOKEN);
      await shell.invoke('start_engine', { jwt, email: login.email ?? null, name: login.name ?? null });
      renderStatus();
    } catch (failure) {
      button.disabled = false;
      button.innerHTML = saved;
      msg.textContent = `${t('googleLoginFailed')}: ${failureText(failure)}`;
    } finally {
      signInPending = false;
      userDone();
    }
  }

  // ---- status view -------------------------------------------------------------------------

  function renderStatus(): void {
    currentView = 'status';
    root.innerHTML = `<div class="launcher">
  <div class="logo"><img src="/Logo_Tarnik.svg" alt="TARNIK" draggable="false"></div>
  <div class="launcher-title">${e('launcherTitle')}</div>
  <button id="dbloc" class="dbloc" type="button">
    <div class="dbloc-label">${e('dbRootLabel')}</div>
    <div id="ws-path" class="dbloc-path" title=""></div>
  </button>
  <button id="update" class="pill" disabled>${e('checkingUpdate')}</button>
  <div class="foot">
    <div id="ws-combo" class="ws-combo">
      <button id="wsbtn" class="ws-combo-btn" type="button" aria-haspopup="listbox" aria-expanded="false" title="${e('workspaceSelectTitle')}"><span id="ws-combo-name" class="ws-combo-name">${e('workspacePlaceholder')}</span>${caretIcon()}</button>
      <div id="ws-combo-menu" class="ws-combo-menu" role="listbox" hidden></div>
    </div>
    <div id="account" class="account">-</div>
    <button id="logout" class="link" type="button">${e('logout')}</button>
    <div id="ver" class="ver"></div>
  </div>
</div>`;
    byId('update')!.addEventListener('click', () => void updateFromPill());
    byId('logout')!.addEventListener('click', logOut);
    byId('wsbtn')!.addEventListener('click', (event) => {
      event.stopPropagation();
      toggleWorkspaceMenu();
    });
    byId('dbloc')!.addEventListener('click', pickDataRoot);

    refreshStatus();
    void checkUpdateQuietly();

    if (pendingOrgs) {
      const orgs = pendingOrgs;
      pendingOrgs = null;
      openWorkspaceMenu();
      renderWorkspaceList(orgs);
    }
  }

  function refreshStatus(): void {
    if (currentView !== 'status' || !lastStatus) return;
    const status = lastStatus;
    const account = byId('account');
    if (account) account.textContent = textOf(status.email) || textOf(status.name) || '-';
    const ver = byId('ver');
    if (ver) ver.textContent = appVersion !== '' && appVersion !== '?' ? `v${appVersion}` : '';
    const path = byId('ws-path');
    if (path) {
      const rootFolder = textOf(status.root);
      path.textContent = rootFolder || '—';
      path.title = rootFolder;
    }
    const name = byId('ws-combo-name');
    if (name) name.textContent = textOf(status.orgName) || t('workspacePlaceholder');
    const button = byId('wsbtn');
    if (button) button.title = t('workspaceSelectTitle');
  }

  function logOut(): void {
    shell.invoke('engine_logout').catch(() => {});
    lastStatus = null;
    renderSignIn();
  }

  function pickDataRoot(): void {
    const button = byId<HTMLButtonElement>('dbloc');
    if (!button) return;
    button.disabled = true;
    pickerOpen = true;
    shell
      .invoke('change_workspace')
      .catch(() => {})
      .finally(() => {
        pickerOpen = false;
        userDone();
        later(timings.dataRootReenableMs, () => {
          if (button.isConnected) button.disabled = false;
        });
      });
  }

  // ---- workspace drop-up menu --------------------------------------------------------------

  const menuShown = (): boolean => {
    const menu = byId('ws-combo-menu');
    return !!menu && !menu.hidden;
  };

  const markCombo = (open: boolean): void => {
    byId('ws-combo')?.classList.toggle('open', open);
    byId('wsbtn')?.setAttribute('aria-expanded', open ? 'true' : 'false');
  };

  const onDocumentClick = (event: MouseEvent): void => {
    const combo = byId('ws-combo');
    if (!combo || !(event.target instanceof Node) || !combo.contains(event.target)) closeWorkspaceMenu();
  };

  // Starts listening for outside clicks once the click that opened the menu has finished, so
  // that this very click does not close it again.
  const listenForOutsideClicks = (): void => {
    later(0, () => {
      if (menuShown()) document.addEventListener('click', onDocumentClick);
    });
  };

  function toggleWorkspaceMenu(): void {
    if (menuShown()) closeWorkspaceMenu();
    else loadWorkspaceMenu();
  }

  function loadWorkspaceMenu(): void {
    const menu = byId('ws-combo-menu');
    if (!menu) return;
    menu.innerHTML = `<div class="ws-combo-loading">${e('loadingEllipsis')}</div>`;
    menu.hidden = false;
    markCombo(true);
    // The list itself arrives as an engine-org-select event; only a refusal is shown here.
    shell.invoke('list_orgs').catch(() => {
      if (menu.isConnected && !menu.hidden) {
        menu.innerHTML = `<div class="ws-combo-loading">${e('comboLoadFailed')}</div>`;
      }
    });
    listenForOutsideClicks();
  }

  function openWorkspaceMenu(): void {
    const menu = byId('ws-combo-menu');
    if (!menu) return;
    menu.hidden = false;
    markCombo(true);
    listenForOutsideClicks();
  }

  function closeWorkspaceMenu(): void {
    const menu = byId('ws-combo-menu');
    if (menu) menu.hidden = true;
    markCombo(false);
    document.removeEventListener('click', onDocumentClick);
  }

  function renderWorkspaceList(orgs: WorkspaceEntry[]): void {
    const menu = byId('ws-combo-menu');
    if (!menu) return;
    if (orgs.length === 0) {
      menu.innerHTML = `<div class="ws-combo-loading">${e('noWorkspaces')}</div>`;
      return;
    }
    const activeId = lastStatus ? textOf(lastStatus.orgId) : '';
    menu.innerHTML = orgs
      .map((org) => {
        const id = textOf(org.id);
        const name = textOf(org.name);
        const locale = textOf(org.locale);
        const active = activeId !== '' && id === activeId ? ' active' : '';
        return `<button class="ws-combo-item${active}" role="option" type="button" data-org-id="${escapeHtml(id)}" data-org-name="${escapeHtml(name)}" data-org-locale="${escapeHtml(locale)}">${escapeHtml(name)}</button>`;
      })
      .join('');
    for (const item of menu.querySelectorAll<HTMLButtonElement>('.ws-combo-item')) {
      item.addEventListener('click', (event) => {
        event.stopPropagation();
        chooseWorkspace(item);
      });
    }
    menu.hidden = false;
    markCombo(true);
  }

  function chooseWorkspace(item: HTMLButtonElement): void {
    const orgId = item.dataset.orgId ?? '';
    const orgName = item.dataset.orgName ?? '';
    const orgLocale = item.dataset.orgLocale || null;
    closeWorkspaceMenu();
    const label = byId('ws-combo-name');
    if (label) label.textContent = orgName;
    shell.invoke('select_org', { orgId, orgName, orgLocale }).catch(() => {});
  }

  // ---- reject modal ------------------------------------------------------------------------

  function showRejectModal(reason: string): void {
    const existing = byId('reject-modal');
    if (existing) {
      const text = existing.querySelector('#reject-reason');
      if (text) text.textContent = reason;
      return;
    }
    const modal = document.createElement('div');
    modal.id = 'reject-modal';
    modal.className = 'modal-backdrop';
    modal.innerHTML = `<div class="modal-card" role="alertdialog" aria-modal="true" aria-labelledby="reject-title" aria-describedby="reject-reason">
  <div class="modal-mark">${wordmarkMark()}</div>
  <h2 id="reject-title" class="modal-title">${e('rejectTitle')}</h2>
  <p id="reject-reason" class="modal-desc">${escapeHtml(reason)}</p>
  <button id="reject-retry" class="modal-btn" type="button">${e('retry')}</button>
</div>`;
    // Outside the root, so that the modal survives every rebuild of the views.
    document.body.append(modal);
    const retry = modal.querySelector<HTMLButtonElement>('#reject-retry')!;
    retry.addEventListener('click', () => {
      retry.disabled = true;
      retry.textContent = t('reconnecting');
      shell
        .invoke('engine_retry')
        .catch(() => {})
        .finally(() =>
          later(timings.retryReenableMs, () => {
            if (!retry.isConnected) return;
            retry.disabled = false;
            retry.textContent = t('retry');
          }),
        );
    });
  }

  function hideRejectModal(): void {
    byId('reject-modal')?.remove();
  }

  // ---- engine events -----------------------------------------------------------------------

  // ---- the engine stopped for good ---------------------------------------------------------

  // The launcher starts an engine that ended again, but not one that keeps ending; then the
  // page says so above either view until the launcher is restarted.
  let engineStopped = false;

  function showEngineStopped(): void {
    if (!engineStopped) return;
    let note = byId('engine-stopped');
    if (!note) {
      note = document.createElement('div');
      note.id = 'engine-stopped';
      note.className = 'engine-stopped';
      note.setAttribute('role', 'alert');
      document.body.prepend(note);
    }
    note.textContent = t('engineStopped');
  }

  function onEngineStopped(): void {
    engineStopped = true;
    showEngineStopped();
  }

  function onEngineStatus(payload: unknown): void {
    const status: StatusRecord = isRecord(payload) ? payload : {};
    lastStatus = status;
    const previous = getCurrentLocale();
    setCurrentLocale(normalizeLocale(status.orgLocale));
    const localeChanged = getCurrentLocale() !== previous;
    if (localeChanged) setWindowTitle();
    if (localeChanged) showEngineStopped();

    if (status.rejected === true) {
      showRejectModal(textOf(status.rejectReason) || t('rejectReasonDefault'));
    } else {
      hideRejectModal();
    }

    if (status.loggedIn === true) {
      if (currentView !== 'status' || localeChanged) renderStatus();
      else refreshStatus();
    } else if (currentView !== 'login') {
      renderSignIn();
    }
  }

  function onOrgSelect(payload: unknown): void {
    const raw = isRecord(payload) && Array.isArray(payload.orgs) ? payload.orgs : [];
    const orgs = raw.filter(isRecord) as WorkspaceEntry[];
    if (currentView === 'status' && byId('ws-combo-menu')) {
      openWorkspaceMenu();
      renderWorkspaceList(orgs);
    } else {
      pendingOrgs = orgs;
    }
  }

  // ---- window dragging ---------------------------------------------------------------------

  // The views are the window's drag region. Platforms whose web view honours
  // -webkit-app-region use the style sheet; the others get a native move started from here.
  const onMouseDown = (event: MouseEvent): void => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const target = event.target;
    if (!target.closest('.login, .launcher') || target.closest(NO_DRAG)) return;
    shell.startDragging().catch(() => {});
  };

  // ---- page load ---------------------------------------------------------------------------

  const recheck = setInterval(() => {
    if (currentView === 'status') void checkUpdateQuietly();
  }, timings.updateRecheckMs);

  const onFocus = (): void => {
    if (currentView === 'status') void checkUpdateQuietly();
  };
  window.addEventListener('focus', onFocus);
  document.addEventListener('mousedown', onMouseDown);

  const unlisteners: Promise<shell.Unlisten | void>[] = [
    shell.listen('engine-status', (p) => !disposed && onEngineStatus(p)).catch(() => {}),
    shell.listen('engine-org-select', (p) => !disposed && onOrgSelect(p)).catch(() => {}),
    shell.listen('engine-self-update', () => !disposed && void autoUpdate()).catch(() => {}),
    shell.listen('update-progress', (p) => !disposed && onUpdateProgress(p)).catch(() => {}),
    shell.listen('engine-stopped', () => !disposed && onEngineStopped()).catch(() => {}),
  ];

  void autoUpdate();
  const unattended = setInterval(() => void autoUpdate(), timings.autoUpdateMs);

  shell.invoke('app_version').then(
    (version) => {
      if (disposed) return;
      appVersion = typeof version === 'string' ? version : textOf(version);
      if (currentView === 'status') refreshStatus();
    },
    () => {},
  );

  setWindowTitle();
  renderSignIn();

  return {
    state: () => ({
      currentView,
      lastStatus,
      appVersion,
      updateBusy,
      checkGeneration,
      pendingOrgs,
      currentLocale: getCurrentLocale(),
    }),
    dispose: () => {
      disposed = true;
      clearInterval(recheck);
      clearInterval(unattended);
      for (const id of timers) clearTimeout(id);
      timers.clear();
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('mousedown', onMouseDown);
      document.removeEventListener('click', onDocumentClick);
      for (const pending of unlisteners) void pending.then((unlisten) => unlisten?.());
      hideRejectModal();
      byId('engine-stopped')?.remove();
    },
  };
}
