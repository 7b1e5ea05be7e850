// Every text the page shows, in the nine interface locales. Korean is the default and the
// fallback. The page follows the locale of the current workspace, not the system's language.

export const LOCALES = ['ko', 'en', 'ja', 'zh-tw', 'zh-cn', 'vi', 'th', 'id', 'ms'] as const;
export type Locale = (typeof LOCALES)[number];

export const TEXT_KEYS = [
  'launcherTitle',
  'continueApple',
  'continueGoogle',
  'appleNotReady',
  'signingInBrowser',
  'googleLoginFailed',
  'update',
  'checkingUpdate',
  'latestVersion',
  'restarting',
  'updateCheckFailed',
  'updateFailed',
  'logout',
  'workspacePlaceholder',
  'workspaceSelectTitle',
  'loadingEllipsis',
  'noWorkspaces',
  'comboLoadFailed',
  'termsPrivacyConsent',
  'downloadingUpdate',
  'dbRootLabel',
  'rejectTitle',
  'rejectReasonDefault',
  'retry',
  'reconnecting',
  'cancelSignIn',
  'updateMoveApp',
  'updateAskAdmin',
  'updateWrongSignature',
  'updateRolledBack',
  'engineStopped',
] as const;
export type TextKey = (typeof TEXT_KEYS)[number];

type Texts = Record<TextKey, string>;

const ko: Texts = {
  launcherTitle: 'TARNIK 런처',
  continueApple: 'Apple로 계속하기',
  continueGoogle: 'Google로 계속하기',
  appleNotReady: 'Apple 로그인은 준비 중입니다. Google로 계속하세요.',
  signingInBrowser: '브라우저에서 로그인 중…',
  googleLoginFailed: 'Google 로그인 실패',
  update: '업데이트',
  checkingUpdate: '업데이트 확인 중…',
  latestVersion: '최신 버전',
  restarting: '재시작 중…',
  updateCheckFailed: '업데이트 확인 실패 — 클릭해 재시도',
  updateFailed: '업데이트 실패',
  logout: '로그아웃',
  workspacePlaceholder: '워크스페이스',
  workspaceSelectTitle: '연결할 워크스페이스를 선택하세요',
  loadingEllipsis: '불러오는 중…',
  noWorkspaces: '워크스페이스가 없어요',
  comboLoadFailed: '목록을 불러오지 못했어요',
  termsPrivacyConsent: '계속하면 이용약관 및 개인정보처리방침에 동의합니다.',
  downloadingUpdate: '다운로드 중…',
  dbRootLabel: 'TARNIK 데이터베이스 루트폴더 위치',
  rejectTitle: '다른 PC에서 실행 중',
  rejectReasonDefault: '다른 PC에서 TARNIK 런처가 실행 중입니다. 그 PC를 종료한 뒤 다시 시도하세요.',
  retry: '다시 시도',
  reconnecting: '재연결 중…',
  cancelSignIn: '로그인 취소',
  updateMoveApp: 'TARNIK을 응용 프로그램 폴더로 옮긴 뒤 다시 열어 주세요.',
  updateAskAdmin: 'TARNIK 폴더에 쓸 권한이 없습니다. 관리자에게 업데이트를 요청하세요.',
  updateWrongSignature: '이 업데이트는 다른 버전용으로 서명되어 설치하지 않았습니다.',
  updateRolledBack: '버전 {new}을(를) 시작하지 못해 버전 {kept}을(를) 유지했습니다.',
  engineStopped: '엔진이 멈췄습니다. 런처를 다시 시작해 주세요.',
};

const en: Texts = {
  launcherTitle: 'TARNIK Launcher',
  continueApple: 'Continue with Apple',
  continueGoogle: 'Continue with Google',
  appleNotReady: 'Apple sign-in is coming soon. Please continue with Google.',
  signingInBrowser: 'Signing in via browser…',
  googleLoginFailed: 'Google sign-in failed',
  update: 'Update',
  checkingUpdate: 'Checking for updates…',
  latestVersion: 'Up to date',
  restarting: 'Restarting…',
  updateCheckFailed: 'Update check failed — click to retry',
  updateFailed: 'Update failed',
  logout: 'Log out',
  workspacePlaceholder: 'Workspace',
  workspaceSelectTitle: 'Select a workspace to connect',
  loadingEllipsis: 'Loading…',
  noWorkspaces: 'No workspaces',
  comboLoadFailed: "Couldn't load the list",
  termsPrivacyConsent: 'By continuing, you agree to the Terms of Service and Privacy Policy.',
  downloadingUpdate: 'Downloading…',
  dbRootLabel: 'TARNIK database root folder',
  rejectTitle: 'Running on another PC',
  rejectReasonDefault: 'The TARNIK launcher is running on another PC. Close it there, then try again.',
  retry: 'Try again',
  reconnecting: 'Reconnecting…',
  cancelSignIn: 'Cancel sign-in',
  updateMoveApp: 'Move TARNIK to the Applications folder and open it again.',
  updateAskAdmin: 'TARNIK may not write to its folder. Ask an administrator to update it.',
  updateWrongSignature: 'This update was signed for another version and was not installed.',
  updateRolledBack: 'Version {new} could not start. Version {kept} was kept.',
  engineStopped: 'The engine has stopped. Please restart the launcher.',
};

const ja: Texts = {
  launcherTitle: 'TARNIK ランチャー',
  continueApple: 'Appleで続ける',
  continueGoogle: 'Googleで続ける',
  appleNotReady: 'Appleでのサインインは近日対応予定です。Googleで続けてください。',
  signingInBrowser: 'ブラウザでサインイン中…',
  googleLoginFailed: 'Googleサインインに失敗しました',
  update: 'アップデート',
  checkingUpdate: 'アップデートを確認中…',
  latestVersion: '最新バージョンです',
  restarting: '再起動中…',
  updateCheckFailed: 'アップデートの確認に失敗 — クリックして再試行',
  updateFailed: 'アップデートに失敗しました',
  logout: 'ログアウト',
  workspacePlaceholder: 'ワークスペース',
  workspaceSelectTitle: '接続するワークスペースを選択してください',
  loadingEllipsis: '読み込み中…',
  noWorkspaces: 'ワークスペースがありません',
  comboLoadFailed: 'リストを読み込めませんでした',
  termsPrivacyConsent: '続行すると、利用規約とプライバシーポリシーに同意したものとみなされます。',
  downloadingUpdate: 'ダウンロード中…',
  dbRootLabel: 'TARNIK データベースのルートフォルダ',
  rejectTitle: '別のPCで実行中',
  rejectReasonDefault: 'TARNIK ランチャーが別のPCで実行中です。そのPCで終了してから、もう一度お試しください。',
  retry: '再試行',
  reconnecting: '再接続中…',
  cancelSignIn: 'ログインをキャンセル',
  updateMoveApp: 'TARNIK を「アプリケーション」フォルダに移動してから、もう一度開いてください。',
  updateAskAdmin: 'TARNIK のフォルダに書き込む権限がありません。管理者にアップデートを依頼してください。',
  updateWrongSignature: 'このアップデートは別のバージョン用に署名されているため、インストールしませんでした。',
  updateRolledBack: 'バージョン {new} を起動できなかったため、バージョン {kept} のままにしました。',
  engineStopped: 'エンジンが停止しました。ランチャーを再起動してください。',
};

const zhTw: Texts = {
  launcherTitle: 'TARNIK 啟動器',
  continueApple: '使用 Apple 繼續',
  continueGoogle: '使用 Google 繼續',
  appleNotReady: 'Apple 登入即將推出，請使用 Google 繼續。',
  signingInBrowser: '正在透過瀏覽器登入…',
  googleLoginFailed: 'Google 登入失敗',
  update: '更新',
  checkingUpdate: '正在檢查更新…',
  latestVersion: '已是最新版本',
  restarting: '正在重新啟動…',
  updateCheckFailed: '檢查更新失敗 — 點擊重試',
  updateFailed: '更新失敗',
  logout: '登出',
  workspacePlaceholder: '工作區',
  workspaceSelectTitle: '選擇要連線的工作區',
  loadingEllipsis: '載入中…',
  noWorkspaces: '沒有工作區',
  comboLoadFailed: '無法載入清單',
  termsPrivacyConsent: '繼續即表示你同意服務條款及隱私權政策。',
  downloadingUpdate: '正在下載…',
  dbRootLabel: 'TARNIK 資料庫根資料夾',
  rejectTitle: '正在其他電腦上執行',
  rejectReasonDefault: 'TARNIK 啟動器正在另一台電腦上執行。請先在該電腦上關閉，然後再試一次。',
  retry: '重試',
  reconnecting: '正在重新連線…',
  cancelSignIn: '取消登入',
  updateMoveApp: '請將 TARNIK 移到「應用程式」資料夾後再重新開啟。',
  updateAskAdmin: '沒有寫入 TARNIK 資料夾的權限。請聯絡管理員進行更新。',
  updateWrongSignature: '此更新的簽章屬於其他版本，因此未安裝。',
  updateRolledBack: '版本 {new} 無法啟動，已保留版本 {kept}。',
  engineStopped: '引擎已停止。請重新啟動啟動器。',
};

const zhCn: Texts = {
  launcherTitle: 'TARNIK 启动器',
  continueApple: '使用 Apple 继续',
  continueGoogle: '使用 Google 继续',
  appleNotReady: 'Apple 登录即将推出，请使用 Google 继续。',
  signingInBrowser: '正在通过浏览器登录…',
  googleLoginFailed: 'Google 登录失败',
  update: '更新',
  checkingUpdate: '正在检查更新…',
  latestVersion: '已是最新版本',
  restarting: '正在重新启动…',
  updateCheckFailed: '检查更新失败 — 点击重试',
  updateFailed: '更新失败',
  logout: '退出登录',
  workspacePlaceholder: '工作区',
  workspaceSelectTitle: '选择要连接的工作区',
  loadingEllipsis: '加载中…',
  noWorkspaces: '没有工作区',
  comboLoadFailed: '无法加载列表',
  termsPrivacyConsent: '继续即表示你同意服务条款和隐私政策。',
  downloadingUpdate: '正在下载…',
  dbRootLabel: 'TARNIK 数据库根文件夹',
  rejectTitle: '正在其他电脑上运行',
  rejectReasonDefault: 'TARNIK 启动器正在另一台电脑上运行。请先在那台电脑上关闭，然后重试。',
  retry: '重试',
  reconnecting: '正在重新连接…',
  cancelSignIn: '取消登录',
  updateMoveApp: '请将 TARNIK 移到“应用程序”文件夹后重新打开。',
  updateAskAdmin: '没有写入 TARNIK 文件夹的权限。请联系管理员进行更新。',
  updateWrongSignature: '此更新的签名属于其他版本，因此未安装。',
  updateRolledBack: '版本 {new} 无法启动，已保留版本 {kept}。',
  engineStopped: '引擎已停止。请重新启动启动器。',
};

const vi: Texts = {
  launcherTitle: 'Trình khởi chạy TARNIK',
  continueApple: 'Tiếp tục với Apple',
  continueGoogle: 'Tiếp tục với Google',
  appleNotReady: 'Đăng nhập bằng Apple sắp ra mắt. Vui lòng tiếp tục với Google.',
  signingInBrowser: 'Đang đăng nhập qua trình duyệt…',
  googleLoginFailed: 'Đăng nhập Google thất bại',
  update: 'Cập nhật',
  checkingUpdate: 'Đang kiểm tra bản cập nhật…',
  latestVersion: 'Đã là phiên bản mới nhất',
  restarting: 'Đang khởi động lại…',
  updateCheckFailed: 'Kiểm tra cập nhật thất bại — nhấn để thử lại',
  updateFailed: 'Cập nhật thất bại',
  logout: 'Đăng xuất',
  workspacePlaceholder: 'Không gian làm việc',
  workspaceSelectTitle: 'Chọn không gian làm việc để kết nối',
  loadingEllipsis: 'Đang tải…',
  noWorkspaces: 'Không có không gian làm việc',
  comboLoadFailed: 'Không thể tải danh sách',
  termsPrivacyConsent: 'Khi tiếp tục, bạn đồng ý với Điều khoản dịch vụ và Chính sách quyền riêng tư.',
  downloadingUpdate: 'Đang tải xuống…',
  dbRootLabel: 'Thư mục gốc cơ sở dữ liệu TARNIK',
  rejectTitle: 'Đang chạy trên máy tính khác',
  rejectReasonDefault: 'Trình khởi chạy TARNIK đang chạy trên một máy tính khác. Hãy đóng nó trên máy đó rồi thử lại.',
  retry: 'Thử lại',
  reconnecting: 'Đang kết nối lại…',
  cancelSignIn: 'Hủy đăng nhập',
  updateMoveApp: 'Hãy chuyển TARNIK vào thư mục Ứng dụng (Applications) rồi mở lại.',
  updateAskAdmin: 'Không có quyền ghi vào thư mục của TARNIK. Hãy nhờ quản trị viên cập nhật.',
  updateWrongSignature: 'Bản cập nhật này được ký cho phiên bản khác nên chưa được cài đặt.',
  updateRolledBack: 'Không thể khởi động phiên bản {new}. Đã giữ phiên bản {kept}.',
  engineStopped: 'Engine đã dừng. Vui lòng khởi động lại trình khởi chạy.',
};

const th: Texts = {
  launcherTitle: 'ตัวเรียกใช้ TARNIK',
  continueApple: 'ดำเนินการต่อด้วย Apple',
  continueGoogle: 'ดำเนินการต่อด้วย Google',
  appleNotReady: 'การลงชื่อเข้าใช้ด้วย Apple จะพร้อมให้บริการเร็วๆ นี้ โปรดดำเนินการต่อด้วย Google',
  signingInBrowser: 'กำลังลงชื่อเข้าใช้ผ่านเบราว์เซอร์…',
  googleLoginFailed: 'ลงชื่อเข้าใช้ด้วย Google ไม่สำเร็จ',
  update: 'อัปเดต',
  checkingUpdate: 'กำลังตรวจหาอัปเดต…',
  latestVersion: 'เป็นเวอร์ชันล่าสุดแล้ว',
  restarting: 'กำลังรีสตาร์ต…',
  updateCheckFailed: 'ตรวจหาอัปเดตไม่สำเร็จ — คลิกเพื่อลองอีกครั้ง',
  updateFailed: 'อัปเดตไม่สำเร็จ',
  logout: 'ออกจากระบบ',
  workspacePlaceholder: 'เวิร์กสเปซ',
  workspaceSelectTitle: 'เลือกเวิร์กสเปซที่จะเชื่อมต่อ',
  loadingEllipsis: 'กำลังโหลด…',
  noWorkspaces: 'ไม่มีเวิร์กสเปซ',
  comboLoadFailed: 'โหลดรายการไม่สำเร็จ',
  termsPrivacyConsent: 'การดำเนินการต่อถือว่าคุณยอมรับข้อกำหนดในการให้บริการและนโยบายความเป็นส่วนตัว',
  downloadingUpdate: 'กำลังดาวน์โหลด…',
  dbRootLabel: 'โฟลเดอร์รากของฐานข้อมูล TARNIK',
  rejectTitle: 'กำลังทำงานบนพีซีเครื่องอื่น',
  rejectReasonDefault: 'ตัวเรียกใช้ TARNIK กำลังทำงานบนพีซีเครื่องอื่น โปรดปิดที่เครื่องนั้นแล้วลองอีกครั้ง',
  retry: 'ลองอีกครั้ง',
  reconnecting: 'กำลังเชื่อมต่อใหม่…',
  cancelSignIn: 'ยกเลิกการเข้าสู่ระบบ',
  updateMoveApp: 'โปรดย้าย TARNIK ไปไว้ในโฟลเดอร์แอปพลิเคชัน แล้วเปิดอีกครั้ง',
  updateAskAdmin: 'ไม่มีสิทธิ์เขียนในโฟลเดอร์ของ TARNIK โปรดขอให้ผู้ดูแลระบบอัปเดต',
  updateWrongSignature: 'การอัปเดตนี้ลงนามไว้สำหรับเวอร์ชันอื่น จึงไม่ได้ติดตั้ง',
  updateRolledBack: 'ไม่สามารถเริ่มเวอร์ชัน {new} ได้ จึงคงเวอร์ชัน {kept} ไว้',
  engineStopped: 'เอนจินหยุดทำงานแล้ว โปรดรีสตาร์ตตัวเรียกใช้',
};

const id: Texts = {
  launcherTitle: 'Peluncur TARNIK',
  continueApple: 'Lanjutkan dengan Apple',
  continueGoogle: 'Lanjutkan dengan Google',
  appleNotReady: 'Masuk dengan Apple akan segera hadir. Silakan lanjutkan dengan Google.',
  signingInBrowser: 'Sedang masuk melalui browser…',
  googleLoginFailed: 'Gagal masuk dengan Google',
  update: 'Perbarui',
  checkingUpdate: 'Memeriksa pembaruan…',
  latestVersion: 'Sudah versi terbaru',
  restarting: 'Memulai ulang…',
  updateCheckFailed: 'Gagal memeriksa pembaruan — klik untuk mencoba lagi',
  updateFailed: 'Pembaruan gagal',
  logout: 'Keluar',
  workspacePlaceholder: 'Ruang kerja',
  workspaceSelectTitle: 'Pilih ruang kerja yang akan dihubungkan',
  loadingEllipsis: 'Memuat…',
  noWorkspaces: 'Tidak ada ruang kerja',
  comboLoadFailed: 'Tidak dapat memuat daftar',
  termsPrivacyConsent: 'Dengan melanjutkan, Anda menyetujui Ketentuan Layanan dan Kebijakan Privasi.',
  downloadingUpdate: 'Mengunduh…',
  dbRootLabel: 'Folder root basis data TARNIK',
  rejectTitle: 'Berjalan di PC lain',
  rejectReasonDefault: 'Peluncur TARNIK sedang berjalan di PC lain. Tutup di sana, lalu coba lagi.',
  retry: 'Coba lagi',
  reconnecting: 'Menghubungkan ulang…',
  cancelSignIn: 'Batalkan masuk',
  updateMoveApp: 'Pindahkan TARNIK ke folder Aplikasi (Applications), lalu buka kembali.',
  updateAskAdmin: 'Tidak ada izin menulis ke folder TARNIK. Minta administrator untuk memperbaruinya.',
  updateWrongSignature: 'Pembaruan ini ditandatangani untuk versi lain sehingga tidak dipasang.',
  updateRolledBack: 'Versi {new} tidak dapat dimulai. Versi {kept} tetap dipakai.',
  engineStopped: 'Engine telah berhenti. Silakan mulai ulang peluncur.',
};

const ms: Texts = {
  launcherTitle: 'Pelancar TARNIK',
  continueApple: 'Teruskan dengan Apple',
  continueGoogle: 'Teruskan dengan Google',
  appleNotReady: 'Log masuk dengan Apple akan tersedia tidak lama lagi. Sila teruskan dengan Google.',
  signingInBrowser: 'Sedang log masuk melalui pelayar…',
  googleLoginFailed: 'Log masuk Google gagal',
  update: 'Kemas kini',
  checkingUpdate: 'Menyemak kemas kini…',
  latestVersion: 'Versi terkini',
  restarting: 'Memulakan semula…',
  updateCheckFailed: 'Semakan kemas kini gagal — klik untuk cuba semula',
  updateFailed: 'Kemas kini gagal',
  logout: 'Log keluar',
  workspacePlaceholder: 'Ruang kerja',
  workspaceSelectTitle: 'Pilih ruang kerja untuk disambungkan',
  loadingEllipsis: 'Memuatkan…',
  noWorkspaces: 'Tiada ruang kerja',
  comboLoadFailed: 'Tidak dapat memuatkan senarai',
  termsPrivacyConsent: 'Dengan meneruskan, anda bersetuju dengan Terma Perkhidmatan dan Dasar Privasi.',
  downloadingUpdate: 'Memuat turun…',
  dbRootLabel: 'Folder akar pangkalan data TARNIK',
  rejectTitle: 'Sedang berjalan pada PC lain',
  rejectReasonDefault: 'Pelancar TARNIK sedang berjalan pada PC lain. Tutupnya di sana, kemudian cuba lagi.',
  retry: 'Cuba lagi',
  reconnecting: 'Menyambung semula…',
  cancelSignIn: 'Batalkan log masuk',
  updateMoveApp: 'Alihkan TARNIK ke folder Aplikasi (Applications), kemudian buka semula.',
  updateAskAdmin: 'Tiada kebenaran menulis ke folder TARNIK. Minta pentadbir untuk mengemas kininya.',
  updateWrongSignature: 'Kemas kini ini ditandatangani untuk versi lain, jadi tidak dipasang.',
  updateRolledBack: 'Versi {new} tidak dapat dimulakan. Versi {kept} dikekalkan.',
  engineStopped: 'Enjin telah berhenti. Sila mulakan semula pelancar.',
};

// Partial so that a locale missing a text falls back to Korean instead of showing nothing.
export const TEXTS: Record<Locale, Partial<Texts>> = {
  ko,
  en,
  ja,
  'zh-tw': zhTw,
  'zh-cn': zhCn,
  vi,
  th,
  id,
  ms,
};

let currentLocale: Locale = 'ko';

export function getCurrentLocale(): Locale {
  return currentLocale;
}

export function setCurrentLocale(locale: Locale): void {
  currentLocale = locale;
}

const isLocale = (value: string): value is Locale => (LOCALES as readonly string[]).includes(value);

// Maps whatever the engine reports as the workspace locale ("en_US", " VI-vn ", "zh-Hant-TW")
// to one of the supported codes. Unknown languages fall back to Korean, not English.
export function normalizeLocale(value: unknown): Locale {
  if (value === undefined || value === null || value === '') return 'ko';
  const tag = String(value).trim().toLowerCase().replace(/_/g, '-');
  if (isLocale(tag)) return tag;
  if (tag.startsWith('zh')) {
    const parts = tag.split('-');
    return parts.some((p) => p === 'tw' || p === 'hk' || p === 'mo' || p === 'hant') ? 'zh-tw' : 'zh-cn';
  }
  const language = tag.split('-')[0];
  return isLocale(language) ? language : 'ko';
}

// The text of `key` in the current locale, with each `{name}` placeholder replaced (first
// occurrence only) by the matching value.
export function translate(key: TextKey, values?: Record<string, string | number>): string {
  let text = TEXTS[currentLocale][key] ?? ko[key];
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.replace(`{${name}}`, () => String(value));
    }
  }
  return text;
}
