// The update pill on the status view: drives the pill's controller (runs the commands it asks for,
// feeds their outcomes back, keeps the one timer for its clocks) and shows its state.
import * as shell from '../bridge';
import { byId, t } from '../dom';
import { failureOf } from '../failure';
import type { LauncherState, Timings } from '../state';
import { getCurrentLocale } from '../texts';
import { needsMacosText, updateFailedText } from '../update-failure';
import { chooseNote, type ReleaseNotes } from '../update-offer';
import {
  createUpdatePillController,
  type PillEffect,
  type PillInput,
  type PillLabel,
  type PillView,
} from '../update-pill-controller';

export interface UpdatePill {
  // The page has loaded: the first unattended attempt, and the repeated ones.
  load(): void;
  // The status view was built: binds its new pill, which starts out checking.
  statusShown(): void;
  // Another view replaced the status view.
  statusLeft(): void;
  focus(): void;
  selfUpdate(): void;
  progress(payload: unknown): void;
  userBusy(what: 'sign-in' | 'picker', busy: boolean): void;
  busy(): boolean;
  checkGeneration(): number;
  dispose(): void;
}

const labelText = (label: PillLabel): string => {
  switch (label.kind) {
    case 'text':
      return t(label.key);
    case 'failed':
      return updateFailedText(label.failure);
    case 'needs-macos':
      return needsMacosText(label.failure);
  }
};

// Download progress of a pill run. The pill keeps its text; a fill behind the label follows the
// bytes (the --pill-progress width), or sweeps while the length is unknown. Screen readers get
// the percentage from a progress bar beside the pill: inside the button it would become part of
// the button's name.
function showProgress(pill: HTMLButtonElement, progress: number | 'unknown' | null): void {
  let bar = byId('update-progress');
  if (progress === null) {
    delete pill.dataset.progress;
    pill.style.removeProperty('--pill-progress');
    bar?.remove();
    return;
  }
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
  if (progress === 'unknown') {
    pill.dataset.progress = 'indeterminate';
    pill.style.removeProperty('--pill-progress');
    bar.removeAttribute('aria-valuenow');
    bar.removeAttribute('aria-valuetext');
  } else {
    pill.dataset.progress = 'determinate';
    pill.style.setProperty('--pill-progress', `${progress}%`);
    bar.setAttribute('aria-valuenow', String(progress));
    bar.setAttribute('aria-valuetext', `${progress}%`);
  }
}

// The pill keeps one line at its fixed height: the label is cut with an ellipsis where it is too
// long, so the whole text is also its tooltip. Screen readers read the whole text as its name.
function showLabel(pill: HTMLButtonElement, text: string): void {
  let label = pill.querySelector<HTMLElement>('.pill-label');
  if (!label) {
    label = document.createElement('span');
    label.className = 'pill-label';
    pill.replaceChildren(label);
  }
  label.textContent = text;
  pill.title = text;
}

// The release notes of the version offered, below the pill, in the workspace's locale (else
// English, else Korean). They come from the update channel: written as text, never as markup.
function showNotes(pill: HTMLButtonElement, notes: ReleaseNotes | null): void {
  const note = chooseNote(notes, getCurrentLocale());
  let box = byId('update-notes');
  if (!note) {
    box?.remove();
    return;
  }
  if (!box) {
    box = document.createElement('div');
    box.id = 'update-notes';
    box.className = 'update-notes';
    box.setAttribute('role', 'region');
    // A box that scrolls takes the keyboard's focus, so that it can be scrolled without a mouse.
    box.tabIndex = 0;
    (byId('update-progress') ?? pill).after(box);
  }
  box.setAttribute('aria-label', t('releaseNotes'));
  box.lang = note.locale;
  // The same note again (the pill was only enabled) keeps where the reader has scrolled to.
  if (box.textContent !== note.text) {
    box.textContent = note.text;
    box.scrollTop = 0;
  }
}

// The controller's clocks run on the monotonic clock, so that a change of the wall clock neither
// fires nor holds back a check.
const now = (): number => performance.now();

export function createUpdatePill(state: LauncherState, timings: Timings): UpdatePill {
  const controller = createUpdatePillController(timings);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let wakeAt: number | null = null;
  // The pill and the state last written to it: a step that changed nothing leaves the pill alone.
  let shown: { pill: HTMLButtonElement; view: PillView } | null = null;

  function render(view: PillView): void {
    const pill = byId<HTMLButtonElement>('update');
    if (!pill || (shown && shown.pill === pill && shown.view === view)) return;
    shown = { pill, view };
    showLabel(pill, labelText(view.label));
    pill.disabled = !view.enabled;
    showProgress(pill, view.progress);
    showNotes(pill, view.notes);
  }

  function dispatch(input: PillInput): void {
    if (state.disposed) return;
    const effects = controller.handle(input, now());
    render(controller.view());
    for (const effect of effects) run(effect);
    arm();
  }

  function run(effect: PillEffect): void {
    if (effect.run === 'check') {
      const check = effect.check;
      shell.invoke('check_update').then(
        (value) => dispatch({ type: 'checked', run: check, outcome: { ok: true, value } }),
        (rejection) => dispatch({ type: 'checked', run: check, outcome: { ok: false, failure: failureOf(rejection) } }),
      );
    } else {
      const install = effect.unattended ? shell.invoke('install_update', { mode: 'unattended' }) : shell.invoke('install_update');
      install.then(
        (value) => dispatch({ type: 'installed', outcome: { ok: true, value } }),
        (rejection) => dispatch({ type: 'installed', outcome: { ok: false, failure: failureOf(rejection) } }),
      );
    }
  }

  // One timer, set for the controller's next wake-up.
  function arm(): void {
    const next = controller.nextWake();
    if (next === wakeAt) return;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    wakeAt = next;
    if (next === null) return;
    timer = setTimeout(() => {
      timer = null;
      wakeAt = null;
      dispatch({ type: 'time' });
    }, Math.max(0, next - now()));
  }

  return {
    load: () => dispatch({ type: 'load' }),
    statusShown: () => {
      byId('update')?.addEventListener('click', () => dispatch({ type: 'press' }));
      dispatch({ type: 'status-view', shown: true });
    },
    statusLeft: () => dispatch({ type: 'status-view', shown: false }),
    focus: () => dispatch({ type: 'focus' }),
    selfUpdate: () => dispatch({ type: 'self-update' }),
    progress: (payload) => dispatch({ type: 'progress', payload }),
    userBusy: (what, busy) => dispatch({ type: 'user-busy', what, busy }),
    busy: () => controller.busy(),
    checkGeneration: () => controller.checkGeneration(),
    dispose: () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}
