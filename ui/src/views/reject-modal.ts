// The modal that reports that the launcher is in use on another PC, with a retry button.
import * as shell from '../bridge';
import { byId, e, t } from '../dom';
import { escapeHtml } from '../escape';
import { wordmarkMark } from '../icons';
import type { PageContext } from '../state';

export interface RejectModal {
  // Shows the modal, or replaces only the reason of the one shown.
  show(reason: string): void;
  hide(): void;
}

export function createRejectModal(ctx: PageContext): RejectModal {
  function show(reason: string): void {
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
          ctx.later(ctx.timings.retryReenableMs, () => {
            if (!retry.isConnected) return;
            retry.disabled = false;
            retry.textContent = t('retry');
          }),
        );
    });
  }

  return { show, hide: () => byId('reject-modal')?.remove() };
}
