// @vitest-environment node
// What an answer of check_update offers, and which of its release notes the page shows.
import { describe, expect, it } from 'vitest';
import { chooseNote, offerOf, releaseNotesOf } from '../../src/update-offer';
import { LOCALES } from '../../src/texts';

describe('the offer of a check_update answer', () => {
  it.each([
    ['the version text of an older core', '0.2.0', { version: '0.2.0', notes: null }],
    ['a version with notes', { version: '0.2.0', notes: { en: 'Faster.' } }, { version: '0.2.0', notes: { en: 'Faster.' } }],
    ['a version without notes', { version: '0.2.0' }, { version: '0.2.0', notes: null }],
    ['a version with notes that are not an object', { version: '0.2.0', notes: 'Faster.' }, { version: '0.2.0', notes: null }],
    ['nothing newer', { version: null }, null],
    ['nothing newer, with notes', { version: null, notes: { en: 'Faster.' } }, null],
    ['an empty version', { version: '' }, null],
    ['a version that is not a text', { version: 2 }, null],
    ['null', null, null],
    ['an empty text', '', null],
    ['a list', ['0.2.0'], null],
  ])('%s', (_, answer, offer) => {
    expect(offerOf(answer)).toEqual(offer);
  });
});

describe('release notes', () => {
  const all = Object.fromEntries(LOCALES.map((locale) => [locale, `note ${locale}`]));

  it('are read for the nine locales only, each a text of 1 to 2,000 characters', () => {
    expect(releaseNotesOf(all)).toEqual(all);
    const notes = releaseNotesOf({
      en: 'x'.repeat(2000),
      ko: 'x'.repeat(2001),
      // 2,000 characters that take 4,000 UTF-16 units: counted as characters.
      ja: '😀'.repeat(2000),
      'zh-tw': '😀'.repeat(2001),
      vi: '',
      th: ' \n ',
      id: 7,
      ms: { text: 'x' },
      de: 'Schneller.',
      'zh-CN': 'not the page locale zh-cn',
    });
    expect(notes).toEqual({ en: 'x'.repeat(2000), ja: '😀'.repeat(2000) });
  });

  it.each([[{}], [{ de: 'x' }], [{ en: 5 }], [null], ['Faster.'], [['en', 'x']]])('%j has none', (value) => {
    expect(releaseNotesOf(value)).toBeNull();
  });

  it('keep their text as it is: markup, line breaks and all', () => {
    const text = '<b>Faster</b> & <img src=x onerror="alert(1)">\n\n- one\n\t- two';
    expect(releaseNotesOf({ en: text })).toEqual({ en: text });
  });

  it.each([
    ['the workspace locale', { ja: 'ja', en: 'en', ko: 'ko' }, 'ja', { locale: 'ja', text: 'ja' }],
    ['English without one in the workspace locale', { en: 'en', ko: 'ko', vi: 'vi' }, 'ja', { locale: 'en', text: 'en' }],
    ['Korean without English', { ko: 'ko', vi: 'vi' }, 'ja', { locale: 'ko', text: 'ko' }],
    ['none in any of the three', { vi: 'vi', th: 'th' }, 'ja', null],
    ['English for a Korean workspace without Korean', { en: 'en', ja: 'ja' }, 'ko', { locale: 'en', text: 'en' }],
    ['Traditional, not Simplified, Chinese', { 'zh-cn': 'cn', 'zh-tw': 'tw' }, 'zh-tw', { locale: 'zh-tw', text: 'tw' }],
    ['no notes at all', null, 'en', null],
  ] as const)('show %s', (_, notes, locale, chosen) => {
    expect(chooseNote(notes, locale)).toEqual(chosen);
  });

  it('a note the page cannot read gives way to the next language', () => {
    expect(chooseNote(releaseNotesOf({ ja: 'x'.repeat(2001), en: 'en' }), 'ja')).toEqual({ locale: 'en', text: 'en' });
    expect(chooseNote(releaseNotesOf({ ja: 3, ko: 'ko' }), 'ja')).toEqual({ locale: 'ko', text: 'ko' });
  });
});
