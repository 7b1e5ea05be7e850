import { afterEach, describe, expect, it } from 'vitest';
import { escapeHtml } from '../../src/escape';
import { LOCALES, TEXTS, TEXT_KEYS, normalizeLocale, setCurrentLocale, translate } from '../../src/texts';

afterEach(() => setCurrentLocale('ko'));

describe('normalizeLocale', () => {
  it.each([
    [undefined, 'ko'],
    [null, 'ko'],
    ['', 'ko'],
    ['ko', 'ko'],
    ['en', 'en'],
    ['en_US', 'en'],
    ['VI-vn', 'vi'],
    ['ms_MY', 'ms'],
    ['  ja-JP  ', 'ja'],
    ['id-ID', 'id'],
    ['th-TH', 'th'],
    ['ZH-TW', 'zh-tw'],
    ['zh_Hant_TW', 'zh-tw'],
    ['zh-HK', 'zh-tw'],
    ['zh-MO', 'zh-tw'],
    ['zh-Hant', 'zh-tw'],
    ['zh', 'zh-cn'],
    ['zh-Hans', 'zh-cn'],
    ['zh-SG', 'zh-cn'],
    ['zh-CN', 'zh-cn'],
    ['zhhk', 'zh-cn'], // a part is a whole run between hyphens: "zhhk" has no "hk" part
    ['zh-hkx', 'zh-cn'],
    ['pt-BR', 'ko'],
    ['de', 'ko'],
    ['in-ID', 'ko'],
    ['english', 'ko'],
  ])('%j gives %s', (value, expected) => {
    expect(normalizeLocale(value)).toBe(expected);
  });
});

describe('text table', () => {
  it('has a non-empty text for every key in every locale', () => {
    expect(TEXT_KEYS).toHaveLength(25);
    for (const locale of LOCALES) {
      for (const key of TEXT_KEYS) {
        expect(TEXTS[locale][key], `${locale}.${key}`).toMatch(/\S/);
      }
    }
  });

  it('keeps the product and brand names and the typographic marks of the English text', () => {
    for (const locale of LOCALES) {
      for (const key of TEXT_KEYS) {
        const english = TEXTS.en[key]!;
        const text = TEXTS[locale][key]!;
        for (const mark of ['TARNIK', 'Apple', 'Google', '…', '—']) {
          if (english.includes(mark)) expect(text, `${locale}.${key}`).toContain(mark);
        }
        if (english.endsWith('…')) expect(text, `${locale}.${key}`).toMatch(/…$/);
      }
    }
  });
});

describe('translate', () => {
  it('gives the text of the current locale', () => {
    expect(translate('launcherTitle')).toBe('TARNIK 런처');
    setCurrentLocale('en');
    expect(translate('launcherTitle')).toBe('TARNIK Launcher');
    setCurrentLocale('zh-tw');
    expect(translate('logout')).toBe('登出');
  });

  it('falls back to the Korean text when the locale has none', () => {
    const saved = TEXTS.ja.retry;
    delete TEXTS.ja.retry;
    try {
      setCurrentLocale('ja');
      expect(translate('retry')).toBe('다시 시도');
    } finally {
      TEXTS.ja.retry = saved;
    }
  });

  it('replaces the first occurrence of each named placeholder', () => {
    const saved = TEXTS.en.update;
    TEXTS.en.update = 'Update to {v} ({v}) by {who}';
    try {
      setCurrentLocale('en');
      expect(translate('update', { v: '0.2.0', who: '$& me' })).toBe('Update to 0.2.0 ({v}) by $& me');
      expect(translate('update')).toBe('Update to {v} ({v}) by {who}');
    } finally {
      TEXTS.en.update = saved;
    }
  });
});

describe('escapeHtml', () => {
  it.each([
    ['plain', 'plain'],
    ['&', '&amp;'],
    ['<b>', '&lt;b&gt;'],
    ['"quoted"', '&quot;quoted&quot;'],
    ["it's", 'it&#39;s'],
    ['&lt;', '&amp;lt;'], // the ampersand is escaped first, so entities are never half-escaped
    ['<img src=x onerror="a()">', '&lt;img src=x onerror=&quot;a()&quot;&gt;'],
  ])('%j becomes %j', (text, expected) => {
    expect(escapeHtml(text)).toBe(expected);
  });
});
