// What the update pill says about a failed update. The core's texts are not translated; for the
// failures the user can act on (or should know about) the page says, in the user's language,
// what the failure means, chosen by the failure's reason and never by its text.
import type { Failure } from './failure';
import { runningDesktop, type Desktop } from './platform';
import { translate, type TextKey } from './texts';

const UPDATE_DETAIL_MAX = 90;

// A new version that could not start, so the launcher kept the one before it: {"new", "kept"}.
const ROLLED_BACK = 'install.rolled_back';
// A newer version that this Mac is too old for, so it is not offered: {"version"}.
const NEEDS_MACOS = 'channel.needs_macos';
// A manifest whose signed expiry has passed: the channel is out of date.
const CHANNEL_EXPIRED = 'channel.expired';

// Where the remedy differs between the desktops: a Mac moves the app to its Applications
// folder, Linux has no such folder, so the bundle goes to a folder the user owns.
type Sentence = TextKey | Readonly<Record<Desktop, TextKey>>;
const MOVE_APP: Sentence = { macos: 'updateMoveApp', linux: 'updateMoveAppLinux' };

// The reasons whose guidance is one fixed sentence (or one per desktop). Translocation and disk
// images happen on a Mac only.
const GUIDANCE: ReadonlyMap<string, Sentence> = new Map<string, Sentence>([
  ['place.translocated', 'updateMoveApp'],
  ['place.disk_image', 'updateMoveApp'],
  ['place.read_only', MOVE_APP],
  ['place.other_file_system', MOVE_APP],
  ['place.not_writable', 'updateAskAdmin'],
  ['signature.version_mismatch', 'updateWrongSignature'],
  ['signature.file_mismatch', 'updateWrongSignature'],
  ['signature.no_version', 'updateWrongSignature'],
  ['install.missing_library', 'updateMissingLibrary'],
  ['install.needs_newer_system', 'updateNeedsNewerSystem'],
  ['install.no_arm64', 'updateNotForThisComputer'],
  ['install.other_loader', 'updateNotForThisComputer'],
  ['place.no_space', 'updateNoSpace'],
  ['install.forbidden_entry', 'updateRefusedRelease'],
  ['install.outside_bundle', 'updateRefusedRelease'],
  ['install.too_large_unpacked', 'updateRefusedRelease'],
  ['install.unreadable_listing', 'updateRefusedRelease'],
  ['install.busy', 'updateBusy'],
  // A signed manifest past its expiry: a stale cache or a frozen mirror, never an answer to
  // believe. Nothing is installed from it until the channel is signed again.
  ['channel.expired', 'updateChannelOutOfDate'],
]);

// A value of a reason's detail, when it is a non-empty string.
const detailText = (failure: Failure, name: string): string | null => {
  const value = failure.detail[name];
  return typeof value === 'string' && value !== '' ? value : null;
};

export const isRolledBack = (failure: Failure): boolean => failure.reason === ROLLED_BACK;
export const needsNewerMacos = (failure: Failure): boolean => failure.reason === NEEDS_MACOS;
export const channelOutOfDate = (failure: Failure): boolean => failure.reason === CHANNEL_EXPIRED;

// A refusal that comes with a sentence saying what to do (or what it means): it stays on the
// pill while later checks offer the same version again.
export const isGuidedRefusal = (failure: Failure): boolean => failure.reason !== null && GUIDANCE.has(failure.reason);

// An install that ended at the channel (the manifest could not be had, or an unattended install
// declined the version: known not to start, not retried in this run, not yet its turn in a
// staged rollout) tried nothing, so it says nothing new about an earlier refusal.
export const endedAtChannel = (failure: Failure): boolean => failure.reason?.startsWith('channel.') === true;

// The detail shown after updateFailed: without a leading "Error:" and at most 90 UTF-16 code
// units long. A surrogate pair cut in half at the limit is dropped rather than shown broken.
export function updateFailureDetail(text: string): string {
  let detail = text.replace(/^Error:\s*/, '');
  if (detail.length > UPDATE_DETAIL_MAX) {
    detail = detail.slice(0, UPDATE_DETAIL_MAX);
    const last = detail.charCodeAt(detail.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) detail = detail.slice(0, -1);
  }
  return detail;
}

// The localized sentence for an update failure the user can act on (or should know about), or
// null for any other failure. A reason that lacks the values its sentence names gets none: the
// failure's own text says more than a sentence with holes.
export function updateGuidance(failure: Failure): string | null {
  if (failure.reason === null) return null;
  if (isRolledBack(failure)) {
    const fresh = detailText(failure, 'new');
    const kept = detailText(failure, 'kept');
    return fresh !== null && kept !== null ? translate('updateRolledBack', { new: fresh, kept }) : null;
  }
  const key = GUIDANCE.get(failure.reason);
  if (key === undefined) return null;
  return translate(typeof key === 'string' ? key : key[runningDesktop()]);
}

// The pill's text after a failed update.
export function updateFailedText(failure: Failure): string {
  const guidance = updateGuidance(failure);
  if (guidance) return `${translate('updateFailed')}: ${guidance}`;
  const detail = updateFailureDetail(failure.text);
  return detail ? `${translate('updateFailed')}: ${detail}` : translate('updateFailed');
}

// The pill's text for a newer version this Mac is too old for: which macOS it needs.
export function needsMacosText(failure: Failure): string {
  const version = detailText(failure, 'version');
  return version !== null ? translate('updateNeedsMacos', { version }) : updateFailedText(failure);
}
