// The views are the window's drag region. Platforms whose web view honours -webkit-app-region use
// the style sheet; the others get a native move started from here.
import * as shell from '../bridge';

// Elements that keep their own mouse handling inside the draggable views.
const NO_DRAG = 'button, a, input, select, textarea, label, [contenteditable], .dbloc, .ws-combo, .ws-combo-btn, .ws-combo-menu, .ws-combo-item, .update-notes, .modal-backdrop';

export const onDragMouseDown = (event: MouseEvent): void => {
  if (event.button !== 0 || !(event.target instanceof Element)) return;
  const target = event.target;
  if (!target.closest('.login, .launcher') || target.closest(NO_DRAG)) return;
  shell.startDragging().catch(() => {});
};
