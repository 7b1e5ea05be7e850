// The workspace drop-up menu at the foot of the status view.
import * as shell from '../bridge';
import { byId, e, textOf } from '../dom';
import { escapeHtml } from '../escape';
import type { PageContext, WorkspaceEntry } from '../state';

export interface WorkspaceMenu {
  // Binds the workspace button of a newly built status view and shows a list that came while
  // the view was not shown.
  attach(): void;
  // The engine's list (an engine-org-select event): shown at once, or held for the status view.
  showList(orgs: WorkspaceEntry[]): void;
  dispose(): void;
}

export function createWorkspaceMenu(ctx: PageContext): WorkspaceMenu {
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
    if (!combo || !(event.target instanceof Node) || !combo.contains(event.target)) close();
  };

  // Starts listening for outside clicks once the click that opened the menu has finished, so
  // that this very click does not close it again.
  const listenForOutsideClicks = (): void => {
    ctx.later(0, () => {
      if (menuShown()) document.addEventListener('click', onDocumentClick);
    });
  };

  function toggle(): void {
    if (menuShown()) close();
    else load();
  }

  function load(): void {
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

  function open(): void {
    const menu = byId('ws-combo-menu');
    if (!menu) return;
    menu.hidden = false;
    markCombo(true);
    listenForOutsideClicks();
  }

  function close(): void {
    const menu = byId('ws-combo-menu');
    if (menu) menu.hidden = true;
    markCombo(false);
    document.removeEventListener('click', onDocumentClick);
  }

  function renderList(orgs: WorkspaceEntry[]): void {
    const menu = byId('ws-combo-menu');
    if (!menu) return;
    if (orgs.length === 0) {
      menu.innerHTML = `<div class="ws-combo-loading">${e('noWorkspaces')}</div>`;
      return;
    }
    const status = ctx.state.lastStatus;
    const activeId = status ? textOf(status.orgId) : '';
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
        choose(item);
      });
    }
    menu.hidden = false;
    markCombo(true);
  }

  function choose(item: HTMLButtonElement): void {
    const orgId = item.dataset.orgId ?? '';
    const orgName = item.dataset.orgName ?? '';
    const orgLocale = item.dataset.orgLocale || null;
    close();
    const label = byId('ws-combo-name');
    if (label) label.textContent = orgName;
    shell.invoke('select_org', { orgId, orgName, orgLocale }).catch(() => {});
  }

  return {
    attach: () => {
      byId('wsbtn')?.addEventListener('click', (event) => {
        event.stopPropagation();
        toggle();
      });
      const pending = ctx.state.pendingOrgs;
      if (pending) {
        ctx.state.pendingOrgs = null;
        open();
        renderList(pending);
      }
    },
    showList: (orgs) => {
      if (ctx.state.view === 'status' && byId('ws-combo-menu')) {
        open();
        renderList(orgs);
      } else {
        ctx.state.pendingOrgs = orgs;
      }
    },
    dispose: () => document.removeEventListener('click', onDocumentClick),
  };
}
