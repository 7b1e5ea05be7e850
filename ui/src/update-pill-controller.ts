// The rules of the update pill, without the page: what the pill shows, what a press does, what a
// failure shows, and when the launcher looks for (and installs) a new version. Events go in with
// the time they happen at; out come the pill's state and the commands to run. The controller runs
// no command and keeps no timer: whoever drives it runs the commands, feeds their outcomes back,
// and comes back with the time once nextWake() has passed.
import type { Failure } from './failure';
import { isRecord } from './failure';
import { channelOutOfDate, endedAtChannel, isGuidedRefusal, isRolledBack, needsNewerMacos } from './update-failure';
import { offerOf, type Offer, type ReleaseNotes } from './update-offer';

export interface PillTimings {
  updateRecheckMs: number; // quiet update re-check while the status view is shown
  autoUpdateMs: number; // unattended check-and-install
  pillReenableMs: number; // after a pill run has ended
}

export type PillTextKey =
  | 'checkingUpdate'
  | 'update'
  | 'latestVersion'
  | 'updateCheckFailed'
  | 'updateChannelOutOfDate'
  | 'downloadingUpdate'
  | 'restarting';

// What the pill says; the page puts it into words in the current locale.
export type PillLabel =
  | { readonly kind: 'text'; readonly key: PillTextKey }
  // "update failed", with what the failure means or its text
  | { readonly kind: 'failed'; readonly failure: Failure }
  // a newer version this Mac is too old for: which macOS it needs
  | { readonly kind: 'needs-macos'; readonly failure: Failure };

export interface PillView {
  readonly label: PillLabel;
  readonly enabled: boolean;
  // The download of a pill run: a whole percentage, 'unknown' while the length is not known, or
  // null when no download is shown.
  readonly progress: number | 'unknown' | null;
  // The release notes of the version the pill offers (or installs), or null.
  readonly notes: ReleaseNotes | null;
}

// Which check an outcome answers. Quiet checks carry their number: only the newest may write.
export type CheckRun = { readonly kind: 'quiet'; readonly generation: number } | { readonly kind: 'press' } | { readonly kind: 'auto' };

export type Outcome = { readonly ok: true; readonly value: unknown } | { readonly ok: false; readonly failure: Failure };

export type PillEffect =
  // check_update; its outcome comes back as { type: 'checked', run }
  | { readonly run: 'check'; readonly check: CheckRun }
  // install_update (unattended: without the window); its outcome comes back as { type: 'installed' }
  | { readonly run: 'install'; readonly unattended: boolean };

export type PillInput =
  // The page has loaded: the first unattended attempt, and the clocks of the repeated ones.
  | { readonly type: 'load' }
  // The status view was built (a new pill, which starts out checking) or replaced by another view.
  | { readonly type: 'status-view'; readonly shown: boolean }
  | { readonly type: 'focus' }
  | { readonly type: 'press' }
  // The engine asks for an unattended update.
  | { readonly type: 'self-update' }
  // An update-progress payload: {"received": n, "total": n | null}.
  | { readonly type: 'progress'; readonly payload: unknown }
  // A sign-in in the browser or the folder picker began or ended; an unattended install waits
  // for both, since it replaces the launcher under them.
  | { readonly type: 'user-busy'; readonly what: 'sign-in' | 'picker'; readonly busy: boolean }
  | { readonly type: 'checked'; readonly run: CheckRun; readonly outcome: Outcome }
  | { readonly type: 'installed'; readonly outcome: Outcome }
  // Time has passed (the caller came back at or after nextWake()).
  | { readonly type: 'time' };

export interface UpdatePillController {
  handle(input: PillInput, now: number): PillEffect[];
  view(): PillView;
  // The earliest time at which the controller has something to do, or null.
  nextWake(): number | null;
  // Whether a pill run or unattended update work is running.
  busy(): boolean;
  // How many checks have been started whose result may write the pill.
  checkGeneration(): number;
}

// How far a download is, from an update-progress payload {"received": n, "total": n | null}: a
// whole percentage, or null when the length is unknown (or the payload makes no sense).
export function downloadPercent(payload: unknown): number | null {
  if (!isRecord(payload)) return null;
  const { received, total } = payload;
  if (typeof received !== 'number' || typeof total !== 'number' || !(total > 0) || !(received >= 0)) return null;
  return Math.min(100, Math.floor((received * 100) / total));
}

const text = (key: PillTextKey): PillLabel => ({ kind: 'text', key });

// The beat of a repeating clock after `due`: a clock that fell behind (a computer that slept)
// ticks once, then keeps its beat.
const following = (due: number, period: number, now: number): number =>
  due + period * (Math.floor((now - due) / period) + 1);

export function createUpdatePillController(timings: PillTimings): UpdatePillController {
  let view: PillView = { label: text('checkingUpdate'), enabled: false, progress: null, notes: null };
  let statusShown = false;
  // What runs: a press of the pill, unattended update work, or neither. Quiet checks run beside.
  let running: 'press' | 'auto' | null = null;
  let generation = 0;
  // Set when a quiet check was skipped or dropped because unattended update work was running;
  // that work runs the owed check when it ends, so the pill never stays on "checking".
  let quietCheckOwed = false;
  // A version that could not start stays named on the pill (still pressable to try again) until
  // the user does so; later checks would otherwise offer it again without a word.
  let rolledBackNotice: PillLabel | null = null;
  // A refusal that says what to do stays on the pill (pressable, to try again once the user has
  // done it) while later checks offer the same version again; the first check or install with
  // another outcome takes it away. Otherwise the next quiet check would put "update" back.
  let refusal: { readonly label: PillLabel; readonly version: string | null } | null = null;
  // What the running press or unattended work installs, once its check has found it.
  let installing: Offer | null = null;
  // Only a pill run shows its download; unattended downloads leave the pill alone.
  let showingProgress = false;
  let signInPending = false;
  let pickerOpen = false;
  let autoUpdateOwed = false;
  // The clocks: the next quiet re-check, the next unattended attempt, and the times at which
  // ended pill runs give the pill back.
  let nextRecheck: number | null = null;
  let nextAuto: number | null = null;
  let reenables: number[] = [];

  const show = (change: Partial<PillView>): void => {
    view = { ...view, ...change };
  };
  const userBusy = (): boolean => signInPending || pickerOpen;

  function quietCheck(): PillEffect[] {
    if (running) {
      quietCheckOwed = true;
      return [];
    }
    return [{ run: 'check', check: { kind: 'quiet', generation: ++generation } }];
  }

  function quietChecked(run: { generation: number }, outcome: Outcome): void {
    // A failure obeys the same two tests as a success: otherwise a stale check could overwrite
    // a pill run's progress with "check failed" and enable the pill in the middle of an install.
    if (running) {
      quietCheckOwed = true;
      return;
    }
    if (run.generation !== generation) return;
    const offer = outcome.ok ? offerOf(outcome.value) : null;
    const notes = offer?.notes ?? null;
    if (rolledBackNotice && offer) {
      show({ label: rolledBackNotice, enabled: true, notes });
      return;
    }
    if (refusal && offer && (refusal.version === null || refusal.version === offer.version)) {
      show({ label: refusal.label, enabled: true, notes });
      return;
    }
    refusal = null;
    if (!outcome.ok && needsNewerMacos(outcome.failure)) show({ label: { kind: 'needs-macos', failure: outcome.failure }, enabled: false, notes: null });
    // A channel out of date is said as such: "check failed, retry" would promise what a retry
    // cannot give until the channel is signed again.
    else if (!outcome.ok && channelOutOfDate(outcome.failure)) show({ label: text('updateChannelOutOfDate'), enabled: true, notes: null });
    else if (!outcome.ok) show({ label: text('updateCheckFailed'), enabled: true, notes: null });
    else show({ label: text(offer ? 'update' : 'latestVersion'), enabled: true, notes });
  }

  // Another outcome than an earlier refusal's: the refusal goes, and where the pill still says
  // it, the pill says what happened instead.
  function refusalOver(change: Partial<PillView>): void {
    if (!refusal) return;
    const shownNow = view.label === refusal.label;
    refusal = null;
    if (shownNow) show(change);
  }

  function press(): PillEffect[] {
    if (running) return [];
    running = 'press';
    rolledBackNotice = null;
    refusal = null;
    installing = null;
    generation++;
    show({ label: text('checkingUpdate'), enabled: false });
    return [{ run: 'check', check: { kind: 'press' } }];
  }

  function endPress(now: number): void {
    running = null;
    quietCheckOwed = false; // the check after the re-enable covers it
    reenables.push(now + timings.pillReenableMs);
  }

  function pressFailed(failure: Failure): void {
    showingProgress = false;
    // A version this Mac is too old for is not offered: the pill says which macOS it needs.
    if (needsNewerMacos(failure)) {
      show({ label: { kind: 'needs-macos', failure }, enabled: false, progress: null });
      return;
    }
    const label: PillLabel = { kind: 'failed', failure };
    show({ label, enabled: false, progress: null });
    if (isRolledBack(failure)) rolledBackNotice = label;
    else if (isGuidedRefusal(failure)) refusal = { label, version: installing?.version ?? null };
  }

  function pressChecked(outcome: Outcome, now: number): PillEffect[] {
    const offer = outcome.ok ? offerOf(outcome.value) : null;
    if (offer) {
      installing = offer;
      // Until the first bytes arrive (install_update checks the manifest again first) the
      // length is not known.
      showingProgress = true;
      show({ label: text('downloadingUpdate'), enabled: false, progress: 'unknown', notes: offer.notes });
      return [{ run: 'install', unattended: false }];
    }
    show({ notes: null });
    if (outcome.ok) show({ label: text('latestVersion'), enabled: false });
    else pressFailed(outcome.failure);
    endPress(now);
    return [];
  }

  function pressInstalled(outcome: Outcome, now: number): void {
    if (outcome.ok) {
      showingProgress = false;
      show({ label: text('restarting'), enabled: false, progress: null });
    } else {
      pressFailed(outcome.failure);
    }
    endPress(now);
  }

  function autoUpdate(): PillEffect[] {
    if (userBusy()) {
      autoUpdateOwed = true;
      return [];
    }
    if (running) return [];
    running = 'auto';
    installing = null;
    return [{ run: 'check', check: { kind: 'auto' } }];
  }

  function endAuto(): PillEffect[] {
    running = null;
    if (!quietCheckOwed) return [];
    quietCheckOwed = false;
    return statusShown ? quietCheck() : [];
  }

  // Unattended: a new version that could not start is named (the launcher shows its window
  // again), and so is a refusal that says what to do; any other failure shows nothing.
  function autoFailed(failure: Failure): void {
    const label: PillLabel = { kind: 'failed', failure };
    const notes = installing?.notes ?? null;
    if (isRolledBack(failure)) {
      rolledBackNotice = label;
      refusal = null;
      show({ label, enabled: true, notes });
    } else if (isGuidedRefusal(failure)) {
      rolledBackNotice = null;
      refusal = { label, version: installing?.version ?? null };
      show({ label, enabled: true, notes });
    } else if (!endedAtChannel(failure)) {
      // The install got past what refused it before.
      refusalOver({ label: text('update'), enabled: true, notes });
    }
  }

  function autoChecked(outcome: Outcome): PillEffect[] {
    const offer = outcome.ok ? offerOf(outcome.value) : null;
    if (offer) {
      installing = offer;
      if (!userBusy()) return [{ run: 'install', unattended: true }];
      autoUpdateOwed = true;
    } else if (outcome.ok) {
      refusalOver({ label: text('latestVersion'), enabled: true, notes: null });
    }
    // A failed unattended check stays silent: it says nothing about an earlier refusal either.
    return endAuto();
  }

  function autoInstalled(outcome: Outcome): PillEffect[] {
    // An unattended install that answers has installed nothing: the newer version went away.
    if (outcome.ok) refusalOver({ label: text('latestVersion'), enabled: true, notes: null });
    else autoFailed(outcome.failure);
    return endAuto();
  }

  function userBusyChanged(what: 'sign-in' | 'picker', busy: boolean): PillEffect[] {
    if (what === 'sign-in') signInPending = busy;
    else pickerOpen = busy;
    if (userBusy() || !autoUpdateOwed) return [];
    autoUpdateOwed = false;
    return autoUpdate();
  }

  // Everything due by `now`, oldest first; of the same moment, the re-check, then the unattended
  // attempt, then a re-enable.
  function timePassed(now: number): PillEffect[] {
    const effects: PillEffect[] = [];
    for (;;) {
      const dueRecheck = nextRecheck !== null && nextRecheck <= now ? nextRecheck : Infinity;
      const dueAuto = nextAuto !== null && nextAuto <= now ? nextAuto : Infinity;
      const dueReenable = reenables.length > 0 && reenables[0]! <= now ? reenables[0]! : Infinity;
      const first = Math.min(dueRecheck, dueAuto, dueReenable);
      if (first === Infinity) return effects;
      if (dueRecheck === first) {
        nextRecheck = following(dueRecheck, timings.updateRecheckMs, now);
        if (statusShown) effects.push(...quietCheck());
      } else if (dueAuto === first) {
        nextAuto = following(dueAuto, timings.autoUpdateMs, now);
        effects.push(...autoUpdate());
      } else {
        reenables.shift();
        show({ enabled: true });
        effects.push(...quietCheck());
      }
    }
  }

  function handle(input: PillInput, now: number): PillEffect[] {
    switch (input.type) {
      case 'load':
        nextRecheck = now + timings.updateRecheckMs;
        nextAuto = now + timings.autoUpdateMs;
        return autoUpdate();
      case 'status-view':
        statusShown = input.shown;
        if (!input.shown) return [];
        show({ label: text('checkingUpdate'), enabled: false, progress: null, notes: null });
        return quietCheck();
      case 'focus':
        return statusShown ? quietCheck() : [];
      case 'press':
        return press();
      case 'self-update':
        return autoUpdate();
      case 'progress':
        if (showingProgress) show({ progress: downloadPercent(input.payload) ?? 'unknown' });
        return [];
      case 'user-busy':
        return userBusyChanged(input.what, input.busy);
      case 'checked':
        if (input.run.kind === 'quiet') {
          quietChecked(input.run, input.outcome);
          return [];
        }
        if (input.run.kind !== running) return [];
        return running === 'press' ? pressChecked(input.outcome, now) : autoChecked(input.outcome);
      case 'installed':
        if (running === 'press') {
          pressInstalled(input.outcome, now);
          return [];
        }
        return running === 'auto' ? autoInstalled(input.outcome) : [];
      case 'time':
        return timePassed(now);
    }
  }

  return {
    handle,
    view: () => view,
    nextWake: () => {
      const times = [nextRecheck, nextAuto, reenables[0] ?? null].filter((t): t is number => t !== null);
      return times.length > 0 ? Math.min(...times) : null;
    },
    busy: () => running !== null,
    checkGeneration: () => generation,
  };
}
