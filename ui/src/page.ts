// The launcher page: the sign-in view, the status view, the workspace drop-up menu, the update
// pill and the modal that reports that the launcher is in use on another PC. This file only
// wires them to each other, to the engine's events and to the window.
import * as shell from './bridge';
import { t, textOf } from './dom';
import { isRecord } from './failure';
import { createLauncherState, DEFAULT_TIMINGS, type StatusRecord, type Timings, type View, type WorkspaceEntry } from './state';
import { getCurrentLocale, normalizeLocale, setCurrentLocale, type Locale } from './texts';
import { createEngineStoppedNote } from './views/engine-stopped';
import { createRejectModal } from './views/reject-modal';
import { createSignInView } from './views/signin';
import { createStatusView } from './views/status';
import { createUpdatePill } from './views/update-pill';
import { onDragMouseDown } from './views/window-drag';
import { createWorkspaceMenu } from './views/workspace-menu';

export { DEFAULT_TIMINGS, type StatusRecord, type Timings, type View, type WorkspaceEntry } from './state';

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

export function startLauncherPage(root: HTMLElement, timings: Timings = DEFAULT_TIMINGS): LauncherPage {
  const state = createLauncherState();
  setCurrentLocale('ko');

  const timers = new Set<ReturnType<typeof setTimeout>>();
  const later = (ms: number, run: () => void): void => {
    const id = setTimeout(() => {
      timers.delete(id);
      if (!state.disposed) run();
    }, ms);
    timers.add(id);
  };
  const ctx = { root, state, timings, later };

  const setWindowTitle = (): void => {
    shell.setWindowTitle(t('launcherTitle')).catch(() => {});
  };

  const pill = createUpdatePill(state, timings);
  const menu = createWorkspaceMenu(ctx);
  const rejectModal = createRejectModal(ctx);
  const engineStopped = createEngineStoppedNote(state);

  const showSignIn = (): void => {
    signIn.render();
    pill.statusLeft();
  };
  const showStatus = (): void => status.render();

  const signIn = createSignInView(ctx, {
    signedIn: showStatus,
    pending: (busy) => pill.userBusy('sign-in', busy),
  });
  const status = createStatusView(ctx, {
    built: () => {
      pill.statusShown();
      menu.attach();
    },
    loggedOut: showSignIn,
    picking: (open) => pill.userBusy('picker', open),
  });

  // ---- engine events -----------------------------------------------------------------------

  function onEngineStatus(payload: unknown): void {
    const record: StatusRecord = isRecord(payload) ? payload : {};
    state.lastStatus = record;
    const previous = getCurrentLocale();
    setCurrentLocale(normalizeLocale(record.orgLocale));
    const localeChanged = getCurrentLocale() !== previous;
    if (localeChanged) setWindowTitle();
    if (localeChanged) engineStopped.retranslate();

    if (record.rejected === true) rejectModal.show(textOf(record.rejectReason) || t('rejectReasonDefault'));
    else rejectModal.hide();

    if (record.loggedIn === true) {
      if (state.view !== 'status' || localeChanged) showStatus();
      else status.refresh();
    } else if (state.view !== 'login') {
      showSignIn();
    }
  }

  function onOrgSelect(payload: unknown): void {
    const raw = isRecord(payload) && Array.isArray(payload.orgs) ? payload.orgs : [];
    menu.showList(raw.filter(isRecord) as WorkspaceEntry[]);
  }

  // ---- page load ---------------------------------------------------------------------------

  // The web view reports one activation of the window as two focus events, with no blur between
  // them: a focus counts only when the window had lost the focus since the last one counted.
  let windowFocused = document.hasFocus();
  const onFocus = (): void => {
    if (windowFocused) return;
    windowFocused = true;
    pill.focus();
  };
  const onBlur = (): void => {
    windowFocused = false;
  };
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  document.addEventListener('mousedown', onDragMouseDown);

  const live = (handler: (payload: unknown) => void) => (payload: unknown) => {
    if (!state.disposed) handler(payload);
  };
  const unlisteners: Promise<shell.Unlisten | void>[] = [
    shell.listen('engine-status', live(onEngineStatus)).catch(() => {}),
    shell.listen('engine-org-select', live(onOrgSelect)).catch(() => {}),
    shell.listen('engine-self-update', live(() => pill.selfUpdate())).catch(() => {}),
    shell.listen('update-progress', live((p) => pill.progress(p))).catch(() => {}),
    shell.listen('engine-stopped', live((p) => engineStopped.stopped(p))).catch(() => {}),
  ];

  pill.load();

  shell.invoke('app_version').then(
    (version) => {
      if (state.disposed) return;
      state.appVersion = typeof version === 'string' ? version : textOf(version);
      if (state.view === 'status') status.refresh();
    },
    () => {},
  );

  setWindowTitle();
  signIn.render();

  return {
    state: () => ({
      currentView: state.view,
      lastStatus: state.lastStatus,
      appVersion: state.appVersion,
      updateBusy: pill.busy(),
      checkGeneration: pill.checkGeneration(),
      pendingOrgs: state.pendingOrgs,
      currentLocale: getCurrentLocale(),
    }),
    dispose: () => {
      state.disposed = true;
      pill.dispose();
      for (const id of timers) clearTimeout(id);
      timers.clear();
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', onBlur);
      document.removeEventListener('mousedown', onDragMouseDown);
      menu.dispose();
      for (const pending of unlisteners) void pending.then((unlisten) => unlisten?.());
      rejectModal.hide();
      engineStopped.remove();
    },
  };
}
