// @vitest-environment node
// The update pill's rules without a page: events and times in, the pill's state and the commands
// to run out.
import { describe, expect, it } from 'vitest';
import { failureOf, type Failure } from '../../src/failure';
import {
  createUpdatePillController,
  type CheckRun,
  type Outcome,
  type PillEffect,
  type PillInput,
} from '../../src/update-pill-controller';
import { shellFailure } from './fake-bridge';

const TIMINGS = { updateRecheckMs: 300, autoUpdateMs: 1800, pillReenableMs: 18 };

const ok = (value: unknown): Outcome => ({ ok: true, value });
const failure = (text: string, reason?: string, detail?: Record<string, unknown>): Failure =>
  failureOf(reason === undefined ? text : shellFailure(text, reason, detail ?? null));
const failed = (text: string, reason?: string, detail?: Record<string, unknown>): Outcome => ({
  ok: false,
  failure: failure(text, reason, detail),
});
const quiet = (generation: number): PillEffect => ({ run: 'check', check: { kind: 'quiet', generation } });
const PRESS: CheckRun = { kind: 'press' };
const AUTO: CheckRun = { kind: 'auto' };

// A controller and a clock: `at` moves the clock, `send` hands an event in at the current time.
function pill() {
  const controller = createUpdatePillController(TIMINGS);
  let now = 0;
  const send = (input: PillInput): PillEffect[] => controller.handle(input, now);
  return {
    controller,
    send,
    // Moves the clock to `time` the way a driver does: waking at each nextWake() on the way.
    at(time: number): PillEffect[] {
      const effects: PillEffect[] = [];
      for (let wake = controller.nextWake(); wake !== null && wake <= time; wake = controller.nextWake()) {
        now = wake;
        effects.push(...send({ type: 'time' }));
      }
      now = time;
      return effects;
    },
    // Comes back once, late, at `time`: the driver's timer of a computer that slept.
    late(time: number): PillEffect[] {
      now = time;
      return send({ type: 'time' });
    },
    label: () => controller.view().label,
    shown: () => ({ label: controller.view().label, enabled: controller.view().enabled }),
  };
}

// A loaded page whose load-time attempt found nothing, with the status view shown and its
// first quiet check answered.
function statusShown(answer: unknown = '') {
  const p = pill();
  expect(p.send({ type: 'load' })).toEqual([{ run: 'check', check: AUTO }]);
  p.send({ type: 'checked', run: AUTO, outcome: ok('') });
  expect(p.send({ type: 'status-view', shown: true })).toEqual([quiet(1)]);
  p.send({ type: 'checked', run: { kind: 'quiet', generation: 1 }, outcome: ok(answer) });
  return p;
}

describe('the update pill controller: clocks', () => {
  it('checks quietly every re-check period only while the status view is shown, and tries an unattended update every period', () => {
    const p = pill();
    p.send({ type: 'load' });
    p.send({ type: 'checked', run: AUTO, outcome: ok('') });
    expect(p.at(300)).toEqual([]);
    p.send({ type: 'status-view', shown: true });
    expect(p.controller.checkGeneration()).toBe(1);
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 1 }, outcome: ok('') });
    expect(p.at(599)).toEqual([]);
    expect(p.at(600)).toEqual([quiet(2)]);
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 2 }, outcome: ok('') });
    p.send({ type: 'status-view', shown: false });
    // At 1800 both clocks strike: no quiet check off the status view, the unattended attempt runs.
    expect(p.at(1800)).toEqual([{ run: 'check', check: AUTO }]);
  });

  it('a clock that fell behind (a computer that slept) strikes once and keeps its beat', () => {
    const p = statusShown();
    expect(p.late(1000)).toEqual([quiet(2)]);
    expect(p.controller.nextWake()).toBe(1200);
  });

  it('gives the pill back a re-enable period after a pill run ended, then checks quietly', () => {
    const p = statusShown('0.2.0');
    p.at(100);
    expect(p.send({ type: 'press' })).toEqual([{ run: 'check', check: PRESS }]);
    expect(p.shown()).toEqual({ label: { kind: 'text', key: 'checkingUpdate' }, enabled: false });
    p.at(110);
    p.send({ type: 'checked', run: PRESS, outcome: ok('') });
    expect(p.shown()).toEqual({ label: { kind: 'text', key: 'latestVersion' }, enabled: false });
    expect(p.controller.nextWake()).toBe(128);
    expect(p.at(127)).toEqual([]);
    expect(p.at(128)).toEqual([quiet(3)]);
    expect(p.shown()).toEqual({ label: { kind: 'text', key: 'latestVersion' }, enabled: true });
  });
});

describe('the update pill controller: a press', () => {
  it('installs a found update attended, shows its download and then the restart', () => {
    const p = statusShown('0.2.0');
    p.send({ type: 'press' });
    expect(p.send({ type: 'checked', run: PRESS, outcome: ok('0.2.0') })).toEqual([{ run: 'install', unattended: false }]);
    expect(p.controller.view()).toMatchObject({ label: { key: 'downloadingUpdate' }, progress: 'unknown' });
    p.send({ type: 'progress', payload: { received: 30, total: 120 } });
    expect(p.controller.view().progress).toBe(25);
    p.send({ type: 'progress', payload: { received: 31, total: null } });
    expect(p.controller.view().progress).toBe('unknown');
    p.send({ type: 'installed', outcome: ok(null) });
    expect(p.controller.view()).toEqual({ label: { kind: 'text', key: 'restarting' }, enabled: false, progress: null, notes: null });
    expect(p.controller.busy()).toBe(false);
    // A late event of that download changes nothing.
    p.send({ type: 'progress', payload: { received: 120, total: 120 } });
    expect(p.controller.view().progress).toBeNull();
  });

  it('does nothing while a press or unattended work runs', () => {
    const p = statusShown('0.2.0');
    expect(p.send({ type: 'self-update' })).toEqual([{ run: 'check', check: AUTO }]);
    expect(p.send({ type: 'press' })).toEqual([]);
    p.send({ type: 'checked', run: AUTO, outcome: ok('') });
    p.send({ type: 'press' });
    expect(p.send({ type: 'press' })).toEqual([]);
    expect(p.send({ type: 'self-update' })).toEqual([]);
  });

  it('drops quiet checks that were overtaken by a press or by a newer check', () => {
    const p = statusShown();
    p.send({ type: 'focus' });
    p.send({ type: 'focus' });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 3 }, outcome: ok('') });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 2 }, outcome: ok('0.2.0') });
    expect(p.label()).toEqual({ kind: 'text', key: 'latestVersion' });
    p.send({ type: 'focus' });
    p.send({ type: 'press' });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 4 }, outcome: failed('timeout') });
    expect(p.shown()).toEqual({ label: { kind: 'text', key: 'checkingUpdate' }, enabled: false });
  });

  it('keeps a version that could not start named, pressable, through later checks until the next press', () => {
    const p = statusShown('0.2.0');
    p.send({ type: 'press' });
    p.send({ type: 'checked', run: PRESS, outcome: ok('0.2.0') });
    const rolledBack = failure('reworded', 'install.rolled_back', { new: '0.2.0', kept: '0.1.111' });
    p.send({ type: 'installed', outcome: { ok: false, failure: rolledBack } });
    const notice = { kind: 'failed', failure: rolledBack };
    expect(p.shown()).toEqual({ label: notice, enabled: false });
    expect(p.at(18)).toEqual([quiet(3)]);
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 3 }, outcome: ok('0.2.0') });
    expect(p.shown()).toEqual({ label: notice, enabled: true });
    p.send({ type: 'focus' });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 4 }, outcome: ok('0.2.0') });
    expect(p.shown()).toEqual({ label: notice, enabled: true });

    p.send({ type: 'press' });
    p.send({ type: 'checked', run: PRESS, outcome: failed('다운로드 실패') });
    expect(p.at(36)).toEqual([quiet(6)]);
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 6 }, outcome: ok('0.2.0') });
    expect(p.label()).toEqual({ kind: 'text', key: 'update' });
  });

  it.each([
    ['a pill run', 'press' as const],
    ['a quiet check', 'quiet' as const],
  ])('a version this Mac is too old for leaves %s disabled and naming the macOS it needs', (_, how) => {
    const p = statusShown('0.2.0');
    const needs = failure('reworded', 'channel.needs_macos', { version: '14.0' });
    if (how === 'press') {
      p.send({ type: 'press' });
      p.send({ type: 'checked', run: PRESS, outcome: { ok: false, failure: needs } });
    } else {
      p.send({ type: 'focus' });
      p.send({ type: 'checked', run: { kind: 'quiet', generation: 2 }, outcome: { ok: false, failure: needs } });
    }
    expect(p.shown()).toEqual({ label: { kind: 'needs-macos', failure: needs }, enabled: false });
  });

  it('a failed quiet check leaves the pill enabled so that a press retries', () => {
    const p = statusShown();
    p.send({ type: 'focus' });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 2 }, outcome: failed('network down', 'place.no_space') });
    expect(p.shown()).toEqual({ label: { kind: 'text', key: 'updateCheckFailed' }, enabled: true });
  });
});

describe('the update pill controller: unattended work', () => {
  it('installs without the window and leaves the pill alone, but names a refusal that says what to do and a version that could not start', () => {
    const p = statusShown('0.2.0');
    const before = p.controller.view();
    p.send({ type: 'self-update' });
    expect(p.send({ type: 'checked', run: AUTO, outcome: ok('0.2.0') })).toEqual([{ run: 'install', unattended: true }]);
    p.send({ type: 'progress', payload: { received: 1, total: 2 } });
    p.send({ type: 'installed', outcome: failed('다운로드 실패', 'download.failed') });
    expect(p.controller.view()).toBe(before);

    p.send({ type: 'self-update' });
    p.send({ type: 'checked', run: AUTO, outcome: ok('0.2.0') });
    const readOnly = failure('앱 위치가 읽기 전용', 'place.read_only');
    p.send({ type: 'installed', outcome: { ok: false, failure: readOnly } });
    expect(p.shown()).toEqual({ label: { kind: 'failed', failure: readOnly }, enabled: true });

    p.send({ type: 'self-update' });
    p.send({ type: 'checked', run: AUTO, outcome: ok('0.2.0') });
    const rolledBack = failure('x', 'install.rolled_back', { new: '0.2.0', kept: '0.1.111' });
    p.send({ type: 'installed', outcome: { ok: false, failure: rolledBack } });
    expect(p.shown()).toEqual({ label: { kind: 'failed', failure: rolledBack }, enabled: true });
  });

  it('waits for a sign-in in the browser and the folder picker, also when it found the update first', () => {
    const p = pill();
    p.send({ type: 'load' });
    p.send({ type: 'user-busy', what: 'sign-in', busy: true });
    expect(p.send({ type: 'checked', run: AUTO, outcome: ok('0.2.0') })).toEqual([]);
    expect(p.send({ type: 'self-update' })).toEqual([]);
    p.send({ type: 'user-busy', what: 'picker', busy: true });
    expect(p.send({ type: 'user-busy', what: 'sign-in', busy: false })).toEqual([]);
    expect(p.send({ type: 'user-busy', what: 'picker', busy: false })).toEqual([{ run: 'check', check: AUTO }]);
    // Owed once: a second end of a sign-in starts nothing more.
    expect(p.send({ type: 'user-busy', what: 'sign-in', busy: false })).toEqual([]);
  });

  it('runs the quiet check it held back once it ends, if the status view is still shown', () => {
    const p = pill();
    p.send({ type: 'load' });
    expect(p.send({ type: 'status-view', shown: true })).toEqual([]);
    expect(p.send({ type: 'focus' })).toEqual([]);
    expect(p.send({ type: 'checked', run: AUTO, outcome: ok('') })).toEqual([quiet(1)]);

    p.send({ type: 'self-update' });
    p.send({ type: 'focus' });
    p.send({ type: 'status-view', shown: false });
    expect(p.send({ type: 'checked', run: AUTO, outcome: ok('') })).toEqual([]);
  });
});

describe('the update pill controller: a refusal that says what to do', () => {
  const NOTES = { en: 'Faster start.' };
  const refused = failure('서명 버전 불일치', 'signature.version_mismatch');
  const REFUSED = { label: { kind: 'failed', failure: refused }, enabled: true };

  // A press of the pill offering `version`, refused at the install; the pill given back and its
  // quiet check (number 3) sent off.
  function pressRefused(version = '0.2.0') {
    const p = statusShown(version);
    p.send({ type: 'press' });
    p.send({ type: 'checked', run: PRESS, outcome: ok({ version, notes: NOTES }) });
    p.send({ type: 'installed', outcome: { ok: false, failure: refused } });
    expect(p.shown()).toEqual({ ...REFUSED, enabled: false });
    expect(p.at(18)).toEqual([quiet(3)]);
    return p;
  }

  it('stays, pressable, through later checks that offer the same version again', () => {
    const p = pressRefused();
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 3 }, outcome: ok({ version: '0.2.0', notes: NOTES }) });
    expect(p.shown()).toEqual(REFUSED);
    expect(p.controller.view().notes).toEqual(NOTES);
    p.send({ type: 'focus' });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 4 }, outcome: ok('0.2.0') });
    expect(p.shown()).toEqual(REFUSED);
    // Unattended attempts that the channel declines (not retried in this run) try nothing.
    p.send({ type: 'self-update' });
    p.send({ type: 'checked', run: AUTO, outcome: ok('0.2.0') });
    p.send({ type: 'installed', outcome: failed('이번 실행에서 이미 실패한 버전', 'channel.not_retried') });
    p.send({ type: 'self-update' });
    p.send({ type: 'checked', run: AUTO, outcome: failed('timeout', 'channel.unreachable') });
    expect(p.shown()).toEqual(REFUSED);
  });

  it.each([
    ['another version', ok('0.2.1'), { kind: 'text', key: 'update' }],
    ['nothing newer', ok({ version: null }), { kind: 'text', key: 'latestVersion' }],
    ['a failed check', failed('timeout'), { kind: 'text', key: 'updateCheckFailed' }],
  ])('goes with the first quiet check that finds %s, for good', (_, outcome, label) => {
    const p = pressRefused();
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 3 }, outcome });
    expect(p.shown()).toEqual({ label, enabled: true });
    p.send({ type: 'focus' });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 4 }, outcome: ok('0.2.0') });
    expect(p.label()).toEqual({ kind: 'text', key: 'update' });
  });

  it.each([
    ['an unattended check that finds nothing newer', ok(null), null, { kind: 'text', key: 'latestVersion' }],
    ['an unattended install that gets past it', ok('0.2.0'), failed('다운로드 실패', 'download.failed'), { kind: 'text', key: 'update' }],
    ['an unattended install that finds nothing newer', ok('0.2.0'), ok(null), { kind: 'text', key: 'latestVersion' }],
  ])('goes with %s', (_, checked, installed, label) => {
    const p = pressRefused();
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 3 }, outcome: ok('0.2.0') });
    p.send({ type: 'self-update' });
    p.send({ type: 'checked', run: AUTO, outcome: checked });
    if (installed) p.send({ type: 'installed', outcome: installed });
    expect(p.shown()).toEqual({ label, enabled: true });
  });

  it('an unattended refusal made before the status view was shown is on its first pill, with the notes of the version', () => {
    const p = pill();
    p.send({ type: 'load' });
    p.send({ type: 'checked', run: AUTO, outcome: ok({ version: '0.2.0', notes: NOTES }) });
    const readOnly = failure('앱 위치가 읽기 전용', 'place.read_only');
    p.send({ type: 'installed', outcome: { ok: false, failure: readOnly } });
    expect(p.send({ type: 'status-view', shown: true })).toEqual([quiet(1)]);
    expect(p.controller.view()).toMatchObject({ label: { key: 'checkingUpdate' }, notes: null });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 1 }, outcome: ok({ version: '0.2.0', notes: NOTES }) });
    expect(p.shown()).toEqual({ label: { kind: 'failed', failure: readOnly }, enabled: true });
    expect(p.controller.view().notes).toEqual(NOTES);
  });

  it('a failure without a sentence is not kept: the next check offers the update again', () => {
    const p = statusShown('0.2.0');
    p.send({ type: 'press' });
    p.send({ type: 'checked', run: PRESS, outcome: ok('0.2.0') });
    p.send({ type: 'installed', outcome: failed('sha256 불일치', 'download.digest_mismatch') });
    p.at(18);
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 3 }, outcome: ok('0.2.0') });
    expect(p.shown()).toEqual({ label: { kind: 'text', key: 'update' }, enabled: true });
  });
});

describe('the update pill controller: release notes', () => {
  const NOTES = { ko: '더 빨라졌습니다.', en: 'Faster.' };

  it('are those of the version the pill offers or installs, and go when nothing is offered', () => {
    const p = statusShown({ version: '0.2.0', notes: NOTES });
    expect(p.controller.view().notes).toEqual(NOTES);
    // A press keeps them through its check, its download and a failed install.
    p.send({ type: 'press' });
    expect(p.controller.view().notes).toEqual(NOTES);
    p.send({ type: 'checked', run: PRESS, outcome: ok({ version: '0.2.0', notes: NOTES }) });
    expect(p.controller.view()).toMatchObject({ label: { key: 'downloadingUpdate' }, notes: NOTES });
    p.send({ type: 'installed', outcome: failed('sha256 불일치') });
    expect(p.controller.view().notes).toEqual(NOTES);
    p.at(18);
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 3 }, outcome: ok({ version: '0.2.0' }) });
    expect(p.controller.view()).toMatchObject({ label: { key: 'update' }, notes: null });
    p.send({ type: 'focus' });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 4 }, outcome: ok({ version: '0.2.0', notes: NOTES }) });
    p.send({ type: 'focus' });
    p.send({ type: 'checked', run: { kind: 'quiet', generation: 5 }, outcome: failed('timeout') });
    expect(p.controller.view().notes).toBeNull();
  });

  it.each([
    ['nothing newer', ok({ version: null, notes: NOTES })],
    ['a failed check', failed('timeout')],
  ])('a press whose check finds %s shows none', (_, outcome) => {
    const p = statusShown({ version: '0.2.0', notes: NOTES });
    p.send({ type: 'press' });
    p.send({ type: 'checked', run: PRESS, outcome });
    expect(p.controller.view().notes).toBeNull();
  });
});
