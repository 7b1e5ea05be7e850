// What an answer of check_update offers: the newer version and its release notes. The answer is
// {"version": text or null, "notes": {locale: text}} (no "notes" when there are none); an older
// core answers with the version text itself or null. Anything else offers nothing, and notes of
// another shape are no notes: the page never shows what it cannot read as plain text.
import { isRecord } from './failure';
import { LOCALES, type Locale } from './texts';

// The longest note shown, in characters (Unicode code points, as the core counts them).
export const NOTE_MAX_LENGTH = 2000;

// The release notes by locale, only the readable ones; never empty.
export type ReleaseNotes = Readonly<Partial<Record<Locale, string>>>;

export interface Offer {
  readonly version: string;
  readonly notes: ReleaseNotes | null;
}

const readableNote = (value: unknown): value is string => {
  if (typeof value !== 'string' || value.trim() === '') return false;
  // Counting code points only past the point where UTF-16 units could exceed the limit.
  return value.length <= NOTE_MAX_LENGTH || [...value].length <= NOTE_MAX_LENGTH;
};

// The notes of an answer: each locale of the page whose value is a text of 1 to 2,000
// characters; other keys and other values are left out. Null when none is left.
export function releaseNotesOf(value: unknown): ReleaseNotes | null {
  if (!isRecord(value)) return null;
  const notes: Partial<Record<Locale, string>> = {};
  let any = false;
  for (const locale of LOCALES) {
    if (!Object.prototype.hasOwnProperty.call(value, locale)) continue;
    const note = value[locale];
    if (readableNote(note)) {
      notes[locale] = note;
      any = true;
    }
  }
  return any ? notes : null;
}

// The offer an answer of check_update makes, or null when it offers nothing.
export function offerOf(answer: unknown): Offer | null {
  if (typeof answer === 'string') return answer !== '' ? { version: answer, notes: null } : null;
  if (!isRecord(answer)) return null;
  const { version, notes } = answer;
  if (typeof version !== 'string' || version === '') return null;
  return { version, notes: releaseNotesOf(notes) };
}

// The note to show in the workspace's locale: that locale's, else the English one, else the
// Korean one, else none.
export function chooseNote(notes: ReleaseNotes | null, locale: Locale): { locale: Locale; text: string } | null {
  if (!notes) return null;
  for (const candidate of [locale, 'en', 'ko'] as const) {
    const text = notes[candidate];
    if (text !== undefined) return { locale: candidate, text };
  }
  return null;
}
