// The status view: the data-root button, the update pill, the workspace menu, the account line,
// log-out and the version.
import * as shell from '../bridge';
import { byId, e, t, textOf } from '../dom';
import { caretIcon } from '../icons';
import type { PageContext } from '../state';

export interface StatusView {
  // Builds the view anew (in the current locale).
  render(): void;
  // Writes the latest status into the view that is shown.
  refresh(): void;
}

export interface StatusDeps {
  // The view's pill and workspace button have just been built.
  built(): void;
  // The user logged out: the sign-in view takes over.
  loggedOut(): void;
  // The folder picker opened (true) or closed (false).
  picking(open: boolean): void;
}

export function createStatusView(ctx: PageContext, deps: StatusDeps): StatusView {
  const { state } = ctx;

  function render(): void {
    state.view = 'status';
    ctx.root.innerHTML = `<div class="launcher">
  <div class="logo"><img src="/Logo_Tarnik.svg" alt="TARNIK" draggable="false"></div>
  <div class="launcher-title">${e('launcherTitle')}</div>
  <button id="dbloc" class="dbloc" type="button">
    <div class="dbloc-label">${e('dbRootLabel')}</div>
    <div id="ws-path" class="dbloc-path" title=""></div>
  </button>
  <button id="update" class="pill" disabled title="${e('checkingUpdate')}"><span class="pill-label">${e('checkingUpdate')}</span></button>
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
    byId('logout')!.addEventListener('click', logOut);
    byId('dbloc')!.addEventListener('click', pickDataRoot);
    refresh();
    deps.built();
  }

  function refresh(): void {
    if (state.view !== 'status' || !state.lastStatus) return;
    const status = state.lastStatus;
    const account = byId('account');
    if (account) account.textContent = textOf(status.email) || textOf(status.name) || '-';
    const ver = byId('ver');
    if (ver) ver.textContent = state.appVersion !== '' && state.appVersion !== '?' ? `v${state.appVersion}` : '';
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
    state.lastStatus = null;
    deps.loggedOut();
  }

  function pickDataRoot(): void {
    const button = byId<HTMLButtonElement>('dbloc');
    if (!button) return;
    button.disabled = true;
    deps.picking(true);
    shell
      .invoke('change_workspace')
      .catch(() => {})
      .finally(() => {
        deps.picking(false);
        ctx.later(ctx.timings.dataRootReenableMs, () => {
          if (button.isConnected) button.disabled = false;
        });
      });
  }

  return { render, refresh };
}
