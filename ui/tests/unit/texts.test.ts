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
    expect(TEXT_KEYS).toHaveLength(42);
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

describe('Korean and English texts', () => {
  // key, Korean, English: the wording the product uses, letter for letter.
  const expected: [string, string, string][] = [
    ['launcherTitle', 'TARNIK 런처', 'TARNIK Launcher'],
    ['continueApple', 'Apple로 계속하기', 'Continue with Apple'],
    ['continueGoogle', 'Google로 계속하기', 'Continue with Google'],
    ['appleNotReady', 'Apple 로그인은 준비 중입니다. Google로 계속하세요.', 'Apple sign-in is coming soon. Please continue with Google.'],
    ['signingInBrowser', '브라우저에서 로그인 중…', 'Signing in via browser…'],
    ['googleLoginFailed', 'Google 로그인 실패', 'Google sign-in failed'],
    ['update', '업데이트', 'Update'],
    ['checkingUpdate', '업데이트 확인 중…', 'Checking for updates…'],
    ['latestVersion', '최신 버전', 'Up to date'],
    ['restarting', '재시작 중…', 'Restarting…'],
    ['updateCheckFailed', '업데이트 확인 실패 — 클릭해 재시도', 'Update check failed — click to retry'],
    ['updateChannelOutOfDate', '업데이트 채널이 오래되었습니다', 'The update channel is out of date'],
    ['updateFailed', '업데이트 실패', 'Update failed'],
    ['logout', '로그아웃', 'Log out'],
    ['workspacePlaceholder', '워크스페이스', 'Workspace'],
    ['workspaceSelectTitle', '연결할 워크스페이스를 선택하세요', 'Select a workspace to connect'],
    ['loadingEllipsis', '불러오는 중…', 'Loading…'],
    ['noWorkspaces', '워크스페이스가 없어요', 'No workspaces'],
    ['comboLoadFailed', '목록을 불러오지 못했어요', "Couldn't load the list"],
    ['termsPrivacyConsent', '계속하면 이용약관 및 개인정보처리방침에 동의합니다.', 'By continuing, you agree to the Terms of Service and Privacy Policy.'],
    ['downloadingUpdate', '다운로드 중…', 'Downloading…'],
    ['dbRootLabel', 'TARNIK 데이터베이스 루트폴더 위치', 'TARNIK database root folder'],
    ['rejectTitle', '다른 PC에서 실행 중', 'Running on another PC'],
    ['rejectReasonDefault', '다른 PC에서 TARNIK 런처가 실행 중입니다. 그 PC를 종료한 뒤 다시 시도하세요.', 'The TARNIK launcher is running on another PC. Close it there, then try again.'],
    ['retry', '다시 시도', 'Try again'],
    ['reconnecting', '재연결 중…', 'Reconnecting…'],
    ['cancelSignIn', '로그인 취소', 'Cancel sign-in'],
    ['updateMoveApp', 'TARNIK을 응용 프로그램 폴더로 옮긴 뒤 다시 열어 주세요.', 'Move TARNIK to the Applications folder and open it again.'],
    ['updateAskAdmin', 'TARNIK 폴더에 쓸 권한이 없습니다. 관리자에게 업데이트를 요청하세요.', 'TARNIK may not write to its folder. Ask an administrator to update it.'],
    ['updateWrongSignature', '이 업데이트는 다른 버전용으로 서명되어 설치하지 않았습니다.', 'This update was signed for another version and was not installed.'],
    ['updateRolledBack', '버전 {new}을(를) 시작하지 못해 버전 {kept}을(를) 유지했습니다.', 'Version {new} could not start. Version {kept} was kept.'],
    ['updateMissingLibrary', '새 버전에 필요한 시스템 라이브러리가 이 컴퓨터에 없어 업데이트하지 않았습니다.', 'The new version needs a system library this computer does not have, so it was not installed.'],
    ['updateNeedsNewerSystem', '새 버전은 이 Mac보다 새로운 macOS가 필요해 업데이트하지 않았습니다.', 'The new version needs a newer macOS than this Mac has, so it was not installed.'],
    ['updateNotForThisComputer', '새 버전은 이 컴퓨터에서 실행할 수 없어 업데이트하지 않았습니다.', 'The new version cannot run on this computer, so it was not installed.'],
    ['updateNoSpace', '디스크 공간이 부족해 업데이트하지 않았습니다. 공간을 확보한 뒤 다시 시도하세요.', 'There is not enough disk space for the update. Free some space and try again.'],
    ['updateRefusedRelease', '업데이트 파일에 허용되지 않는 내용이 있어 설치하지 않았습니다.', 'The update file contains something that is not allowed, so it was not installed.'],
    ['updateBusy', '이 앱의 다른 업데이트가 진행 중입니다. 몇 분 뒤 다시 시도하세요.', 'Another update of this app is in progress. Try again in a few minutes.'],
    ['updateNeedsMacos', '새 버전은 macOS {version} 이상이 필요합니다.', 'The new version needs macOS {version} or later.'],
    ['engineStopped', '엔진이 멈췄습니다. 런처를 다시 시작해 주세요.', 'The engine has stopped. Please restart the launcher.'],
    ['engineMissing', '엔진이 없습니다. 앱이 손상되었으니 TARNIK을 다시 설치해 주세요.', 'The engine is missing. The app is damaged; please reinstall TARNIK.'],
    ['updateMoveAppLinux', 'TARNIK을 내 소유의 폴더로 옮긴 뒤 그곳에서 다시 시작해 주세요.', 'Move TARNIK to a folder you own and start it from there.'],
    ['releaseNotes', '릴리스 노트', 'Release notes'],
  ];

  it('are exactly the product wording for every key', () => {
    expect(TEXTS.ko).toEqual(Object.fromEntries(expected.map(([key, ko]) => [key, ko])));
    expect(TEXTS.en).toEqual(Object.fromEntries(expected.map(([key, , en]) => [key, en])));
  });
});

describe('sign-in cancel text', () => {
  // The link beside the pending Google button, letter for letter in every locale.
  const expected: Record<string, string> = {
    ko: '로그인 취소',
    en: 'Cancel sign-in',
    ja: 'ログインをキャンセル',
    'zh-tw': '取消登入',
    'zh-cn': '取消登录',
    vi: 'Hủy đăng nhập',
    th: 'ยกเลิกการเข้าสู่ระบบ',
    id: 'Batalkan masuk',
    ms: 'Batalkan log masuk',
  };

  it('is the product wording in all nine locales', () => {
    expect(Object.fromEntries(LOCALES.map((locale) => [locale, TEXTS[locale].cancelSignIn]))).toEqual(expected);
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
