// What the parts of the page share: one small state object, the timings, and the context each
// view is built with. The page keeps no state across reloads; it learns everything from the
// shell's commands and the engine's events.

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

export interface LauncherState {
  view: View;
  // The engine's latest status; null until one came, and again after a log-out.
  lastStatus: StatusRecord | null;
  appVersion: string;
  // A workspace list that arrived while the status view was not shown.
  pendingOrgs: WorkspaceEntry[] | null;
  // The engine kept ending and is not started again until the launcher restarts.
  engineStopped: boolean;
  // ... because its program is missing from the app: only a reinstall helps.
  engineMissing: boolean;
  // The page instance was torn down: timers and late answers do nothing.
  disposed: boolean;
}

export const createLauncherState = (): LauncherState => ({
  view: 'login',
  lastStatus: null,
  appVersion: '?',
  pendingOrgs: null,
  engineStopped: false,
  engineMissing: false,
  disposed: false,
});

export interface PageContext {
  root: HTMLElement;
  state: LauncherState;
  timings: Timings;
  // Runs `run` after `ms` unless the page has been torn down by then.
  later(ms: number, run: () => void): void;
}
