/*
 * Turns engine events and update-command answers into one tray status and occasional
 * notifications, worded in the workspace's language. Attention is a plain state machine: each
 * event changes its fields and may return a Notice, and tray_status() derives the current line
 * from those fields. AttentionHub feeds it. EnginePort passes each engine event to the real shell
 * and copies statuses and the engine's end to the hub, while the command hooks report updates. The
 * machine has no lock and relies on running on the UI thread, so events from other threads go
 * through on_ui, and only the queue of waiting statuses is guarded by a mutex. After each event
 * publish() redraws the tray if its status changed and then posts the notice.
 */
#include "app/attention.hpp"

#include <array>
#include <utility>

#include "engine/engine.hpp"

namespace tarnik {

namespace {

// Leads the tray tooltip, as in "TARNIK — Running in the background"; the headline goes without
// it.
constexpr std::string_view kProduct = "TARNIK";

// The texts the tray and the notifications say, per locale. Where the page says the same thing,
// the sentence is the page's own (ui/src/texts.ts), so the two never tell it differently.
struct Texts {
    // The tray's line when no other state applies, including the time before the first engine
    // status.
    std::string_view running;
    std::string_view signed_out;
    // Serves twice: as the tray's line and as the title of the notification about the same event.
    std::string_view engine_stopped;
    std::string_view installing;   // {version}
    std::string_view rolled_back;  // {new}, {kept}: the page's updateRolledBack
    std::string_view engine_stopped_body;
    std::string_view signed_out_title;
    std::string_view signed_out_body;
    std::string_view update_failed;  // the page's updateFailed
    // The third text of every Notice built here, whatever the notice is about.
    std::string_view open_launcher;
    // The page's guidance for an update the user can do something about.
    std::string_view move_app;
    std::string_view ask_admin;
    // Marks in braces are filled by filled(), which looks for the exact name, so a translation
    // must keep the mark's spelling but may place it anywhere in the sentence.
    std::string_view no_space;
    std::string_view needs_newer_system;
    std::string_view needs_macos;  // {version}
};

// The entries stand in the order of the AttentionLocale enumerators, because texts() uses the
// enumerator's value as the index. A locale added or moved in one place must be added or moved in
// the other, or users read another language. A field left out of an entry would be an empty text.
constexpr std::array<Texts, 9> kTexts = {{
    {
        .running = "백그라운드 실행 중",
        .signed_out = "로그아웃됨 — 로그인이 필요합니다",
        .engine_stopped = "엔진이 멈췄습니다",
        .installing = "버전 {version} 설치 중",
        .rolled_back = "버전 {new}을(를) 시작하지 못해 버전 {kept}을(를) 유지했습니다.",
        .engine_stopped_body = "런처를 다시 시작해 주세요.",
        .signed_out_title = "로그아웃되었습니다",
        .signed_out_body = "런처를 열어 다시 로그인하세요.",
        .update_failed = "업데이트 실패",
        .open_launcher = "런처 열기",
        .move_app = "TARNIK을 응용 프로그램 폴더로 옮긴 뒤 다시 열어 주세요.",
        .ask_admin = "TARNIK 폴더에 쓸 권한이 없습니다. 관리자에게 업데이트를 요청하세요.",
        .no_space = "디스크 공간이 부족해 업데이트하지 않았습니다. 공간을 확보한 뒤 다시 시도하세요.",
        .needs_newer_system = "새 버전은 이 Mac보다 새로운 macOS가 필요해 업데이트하지 않았습니다.",
        .needs_macos = "새 버전은 macOS {version} 이상이 필요합니다.",
    },
    {
        .running = "Running in the background",
        .signed_out = "Signed out — sign-in needed",
        .engine_stopped = "The engine has stopped",
        .installing = "Installing version {version}",
        .rolled_back = "Version {new} could not start. Version {kept} was kept.",
        .engine_stopped_body = "Please restart the launcher.",
        .signed_out_title = "You have been signed out",
        .signed_out_body = "Open the launcher to sign in again.",
        .update_failed = "Update failed",
        .open_launcher = "Open launcher",
        .move_app = "Move TARNIK to the Applications folder and open it again.",
        .ask_admin = "TARNIK may not write to its folder. Ask an administrator to update it.",
        .no_space = "There is not enough disk space for the update. Free some space and try again.",
        .needs_newer_system = "The new version needs a newer macOS than this Mac has, so it was not installed.",
        .needs_macos = "The new version needs macOS {version} or later.",
    },
    {
        .running = "バックグラウンドで実行中",
        .signed_out = "サインアウトしました — サインインが必要です",
        .engine_stopped = "エンジンが停止しました",
        .installing = "バージョン {version} をインストール中",
        .rolled_back = "バージョン {new} を起動できなかったため、バージョン {kept} のままにしました。",
        .engine_stopped_body = "ランチャーを再起動してください。",
        .signed_out_title = "サインアウトされました",
        .signed_out_body = "ランチャーを開いて、もう一度サインインしてください。",
        .update_failed = "アップデートに失敗しました",
        .open_launcher = "ランチャーを開く",
        .move_app = "TARNIK を「アプリケーション」フォルダに移動してから、もう一度開いてください。",
        .ask_admin = "TARNIK のフォルダに書き込む権限がありません。管理者にアップデートを依頼してください。",
        .no_space =
            "ディスクの空き容量が足りないため、アップデートしませんでした。空き容量を増やしてから再試行してください。",
        .needs_newer_system = "新しいバージョンにはこのMacより新しいmacOSが必要なため、アップデートしませんでした。",
        .needs_macos = "新しいバージョンには macOS {version} 以降が必要です。",
    },
    {
        .running = "正在背景執行",
        .signed_out = "已登出 — 需要登入",
        .engine_stopped = "引擎已停止",
        .installing = "正在安裝版本 {version}",
        .rolled_back = "版本 {new} 無法啟動，已保留版本 {kept}。",
        .engine_stopped_body = "請重新啟動啟動器。",
        .signed_out_title = "你已登出",
        .signed_out_body = "請開啟啟動器重新登入。",
        .update_failed = "更新失敗",
        .open_launcher = "開啟啟動器",
        .move_app = "請將 TARNIK 移到「應用程式」資料夾後再重新開啟。",
        .ask_admin = "沒有寫入 TARNIK 資料夾的權限。請聯絡管理員進行更新。",
        .no_space = "磁碟空間不足，因此未更新。請釋放空間後再試一次。",
        .needs_newer_system = "新版本需要比這台 Mac 更新的 macOS，因此未更新。",
        .needs_macos = "新版本需要 macOS {version} 或更新版本。",
    },
    {
        .running = "正在后台运行",
        .signed_out = "已退出登录 — 需要登录",
        .engine_stopped = "引擎已停止",
        .installing = "正在安装版本 {version}",
        .rolled_back = "版本 {new} 无法启动，已保留版本 {kept}。",
        .engine_stopped_body = "请重新启动启动器。",
        .signed_out_title = "你已退出登录",
        .signed_out_body = "请打开启动器重新登录。",
        .update_failed = "更新失败",
        .open_launcher = "打开启动器",
        .move_app = "请将 TARNIK 移到“应用程序”文件夹后重新打开。",
        .ask_admin = "没有写入 TARNIK 文件夹的权限。请联系管理员进行更新。",
        .no_space = "磁盘空间不足，因此未更新。请释放空间后重试。",
        .needs_newer_system = "新版本需要比这台 Mac 更新的 macOS，因此未更新。",
        .needs_macos = "新版本需要 macOS {version} 或更高版本。",
    },
    {
        .running = "Đang chạy nền",
        .signed_out = "Đã đăng xuất — cần đăng nhập",
        .engine_stopped = "Engine đã dừng",
        .installing = "Đang cài đặt phiên bản {version}",
        .rolled_back = "Không thể khởi động phiên bản {new}. Đã giữ phiên bản {kept}.",
        .engine_stopped_body = "Vui lòng khởi động lại trình khởi chạy.",
        .signed_out_title = "Bạn đã bị đăng xuất",
        .signed_out_body = "Hãy mở trình khởi chạy để đăng nhập lại.",
        .update_failed = "Cập nhật thất bại",
        .open_launcher = "Mở trình khởi chạy",
        .move_app = "Hãy chuyển TARNIK vào thư mục Ứng dụng (Applications) rồi mở lại.",
        .ask_admin = "Không có quyền ghi vào thư mục của TARNIK. Hãy nhờ quản trị viên cập nhật.",
        .no_space = "Không đủ dung lượng đĩa để cập nhật. Hãy giải phóng dung lượng rồi thử lại.",
        .needs_newer_system = "Phiên bản mới cần macOS mới hơn máy Mac này, nên chưa được cài đặt.",
        .needs_macos = "Phiên bản mới cần macOS {version} trở lên.",
    },
    {
        .running = "กำลังทำงานเบื้องหลัง",
        .signed_out = "ออกจากระบบแล้ว — ต้องลงชื่อเข้าใช้",
        .engine_stopped = "เอนจินหยุดทำงานแล้ว",
        .installing = "กำลังติดตั้งเวอร์ชัน {version}",
        .rolled_back = "ไม่สามารถเริ่มเวอร์ชัน {new} ได้ จึงคงเวอร์ชัน {kept} ไว้",
        .engine_stopped_body = "โปรดรีสตาร์ตตัวเรียกใช้",
        .signed_out_title = "คุณออกจากระบบแล้ว",
        .signed_out_body = "โปรดเปิดตัวเรียกใช้เพื่อลงชื่อเข้าใช้อีกครั้ง",
        .update_failed = "อัปเดตไม่สำเร็จ",
        .open_launcher = "เปิดตัวเรียกใช้",
        .move_app = "โปรดย้าย TARNIK ไปไว้ในโฟลเดอร์แอปพลิเคชัน แล้วเปิดอีกครั้ง",
        .ask_admin = "ไม่มีสิทธิ์เขียนในโฟลเดอร์ของ TARNIK โปรดขอให้ผู้ดูแลระบบอัปเดต",
        .no_space = "พื้นที่ดิสก์ไม่พอสำหรับการอัปเดต โปรดเพิ่มพื้นที่ว่างแล้วลองอีกครั้ง",
        .needs_newer_system = "เวอร์ชันใหม่ต้องใช้ macOS ที่ใหม่กว่าที่ Mac เครื่องนี้มี จึงไม่ได้ติดตั้ง",
        .needs_macos = "เวอร์ชันใหม่ต้องใช้ macOS {version} ขึ้นไป",
    },
    {
        .running = "Berjalan di latar belakang",
        .signed_out = "Telah keluar — perlu masuk",
        .engine_stopped = "Engine telah berhenti",
        .installing = "Memasang versi {version}",
        .rolled_back = "Versi {new} tidak dapat dimulai. Versi {kept} tetap dipakai.",
        .engine_stopped_body = "Silakan mulai ulang peluncur.",
        .signed_out_title = "Anda telah keluar",
        .signed_out_body = "Buka peluncur untuk masuk kembali.",
        .update_failed = "Pembaruan gagal",
        .open_launcher = "Buka peluncur",
        .move_app = "Pindahkan TARNIK ke folder Aplikasi (Applications), lalu buka kembali.",
        .ask_admin = "Tidak ada izin menulis ke folder TARNIK. Minta administrator untuk memperbaruinya.",
        .no_space = "Ruang disk tidak cukup untuk pembaruan. Kosongkan sebagian ruang lalu coba lagi.",
        .needs_newer_system =
            "Versi baru memerlukan macOS yang lebih baru daripada yang ada di Mac ini, jadi tidak dipasang.",
        .needs_macos = "Versi baru memerlukan macOS {version} atau yang lebih baru.",
    },
    {
        .running = "Berjalan di latar belakang",
        .signed_out = "Telah log keluar — perlu log masuk",
        .engine_stopped = "Enjin telah berhenti",
        .installing = "Memasang versi {version}",
        .rolled_back = "Versi {new} tidak dapat dimulakan. Versi {kept} dikekalkan.",
        .engine_stopped_body = "Sila mulakan semula pelancar.",
        .signed_out_title = "Anda telah log keluar",
        .signed_out_body = "Buka pelancar untuk log masuk semula.",
        .update_failed = "Kemas kini gagal",
        .open_launcher = "Buka pelancar",
        .move_app = "Alihkan TARNIK ke folder Aplikasi (Applications), kemudian buka semula.",
        .ask_admin = "Tiada kebenaran menulis ke folder TARNIK. Minta pentadbir untuk mengemas kininya.",
        .no_space = "Ruang cakera tidak mencukupi untuk kemas kini. Kosongkan sedikit ruang dan cuba lagi.",
        .needs_newer_system =
            "Versi baharu memerlukan macOS yang lebih baharu daripada Mac ini, jadi ia tidak dipasang.",
        .needs_macos = "Versi baharu memerlukan macOS {version} atau lebih baharu.",
    },
}};

// For example, th has the value 6 and picks the seventh entry. The index is not checked, so the
// locale must be one of the enumerators, which normalize_locale guarantees.
const Texts& texts(AttentionLocale locale) { return kTexts[static_cast<std::size_t>(locale)]; }

// `text` with the first "{name}" of each pair replaced by its value, as the page's translate does.
std::string filled(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    // Works on a copy, since the view points into the constant table. With new = 2.1 and kept =
    // 2.0, "Version {new} could not start. Version {kept} was kept." becomes "Version 2.1 could
    // not start. Version 2.0 was kept." A mark the text does not contain is skipped without an
    // error.
    std::string out(text);
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + std::string(name) + "}";
        if (const auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), value);
    }
    return out;
}

// The tags are lower case with a dash, the form normalize_locale brings its input to before it
// looks here; an entry written "zh_TW" would match nothing.
constexpr std::array<std::pair<std::string_view, AttentionLocale>, 9> kLocaleTags = {{
    {"ko", AttentionLocale::ko},
    {"en", AttentionLocale::en},
    {"ja", AttentionLocale::ja},
    {"zh-tw", AttentionLocale::zh_tw},
    {"zh-cn", AttentionLocale::zh_cn},
    {"vi", AttentionLocale::vi},
    {"th", AttentionLocale::th},
    {"id", AttentionLocale::id},
    {"ms", AttentionLocale::ms},
}};

// Compares the whole tag, so "en-us" finds nothing here; cutting a tag down to its language is
// left to normalize_locale.
std::optional<AttentionLocale> exact_locale(std::string_view tag) {
    for (const auto& [name, locale] : kLocaleTags)
        if (name == tag) return locale;
    return std::nullopt;
}

// Just the six ASCII spaces, whatever the C locale is. Unlike std::isspace, it is also well
// defined for negative char values, which the bytes of non-ASCII text can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The detail value `key` of a failure, when it is there and not empty.
std::optional<std::string> detail(const Failure& failure, std::string_view key) {
    // An empty value does not end the search, so a later entry with the same key and some text is
    // still found.
    for (const auto& [name, value] : failure.detail)
        if (name == key && !value.empty()) return value;
    return std::nullopt;
}

// The page's guidance for a failure the user can act on; none for any other.
std::optional<std::string> guidance(const Texts& t, const Failure& failure) {
    // The reasons here must match those in user_can_act_on. refused() asks that function first and
    // then needs a text from this one, so a reason listed in only one of the two produces no
    // notification.
    switch (failure.reason) {
        case Reason::place_translocated:
        case Reason::place_disk_image:
        case Reason::place_read_only:
        case Reason::place_other_file_system:
            return std::string(t.move_app);
        case Reason::place_not_writable:
            return std::string(t.ask_admin);
        case Reason::place_no_space:
            return std::string(t.no_space);
        case Reason::install_needs_newer_system:
            return std::string(t.needs_newer_system);
        // Names the macOS version when the failure carries one and otherwise falls back to the
        // general sentence, so the user does not see a bare {version} mark.
        case Reason::channel_needs_macos:
            if (auto version = detail(failure, "version")) return filled(t.needs_macos, {{"version", *version}});
            return std::string(t.needs_newer_system);
        default:
            return std::nullopt;
    }
}

}  // namespace

AttentionLocale normalize_locale(std::string_view value) {
    std::size_t begin = 0, end = value.size();
    while (begin < end && is_space(value[begin])) ++begin;
    while (end > begin && is_space(value[end - 1])) --end;
    // For a value of nothing but spaces, begin has met end and the tag is empty, which gives
    // Korean below.
    std::string tag(value.substr(begin, end - begin));
    for (char& c : tag) {
        // Lowers ASCII letters only and turns underscores into dashes, so "en_US" becomes "en-us"
        // and the comparisons below need a single spelling.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    if (tag.empty()) return AttentionLocale::ko;
    // Tried before the Chinese rules and before the region is cut off, so a tag listed in full,
    // such as "zh-cn", is decided by the table.
    if (auto exact = exact_locale(tag)) return *exact;
    // Chinese cannot be cut down to its language like the others, because the table has no plain
    // "zh": script or region decides between the two written forms.
    if (tag.starts_with("zh")) {
        std::string_view rest = tag;
        // Walks the parts between dashes, and the first one that calls for traditional characters
        // decides. "zh-hant-tw" gives the parts "zh" and "hant" and stops there with zh_tw.
        // "zh-sg" and plain "zh" run out of parts and end as zh_cn.
        while (!rest.empty()) {
            const auto dash = rest.find('-');
            const std::string_view part = rest.substr(0, dash);
            if (part == "tw" || part == "hk" || part == "mo" || part == "hant") return AttentionLocale::zh_tw;
            // The last part has no dash after it, and the rest must then become empty. Without
            // this case npos + 1 would wrap to 0, substr would return the same text again and the
            // loop would not end.
            rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
        }
        return AttentionLocale::zh_cn;
    }
    // "vi-vn" is cut to "vi" and found. With no dash, find returns npos and the whole tag is
    // looked up a second time, which fails again and gives Korean.
    return exact_locale(std::string_view(tag).substr(0, tag.find('-'))).value_or(AttentionLocale::ko);
}

bool user_can_act_on(Reason reason) {
    switch (reason) {
        case Reason::place_translocated:
        case Reason::place_disk_image:
        case Reason::place_read_only:
        case Reason::place_other_file_system:
        case Reason::place_not_writable:
        case Reason::place_no_space:
        case Reason::install_needs_newer_system:
        case Reason::channel_needs_macos:
            return true;
        // A rollback also lands here; install_ended deals with it before it calls refused(), which
        // would drop it.
        default:
            return false;
    }
}

std::optional<Notice> Attention::engine_status(bool signed_in, std::string_view org_locale, bool window_shown) {
    // Taken over before anything can return, so the tray follows a change of language even when
    // there is no notice, and a notice uses the locale of the status that caused it.
    locale_ = normalize_locale(org_locale);
    // Read before the new value overwrites it. A first status counts as not signed in before, so
    // starting up signed out raises no notice.
    const bool was_signed_in = signed_in_.value_or(false);
    signed_in_ = signed_in;
    // Only a turn from true to false goes on. With the window hidden, the statuses true, false,
    // false give one notice, at the second. A turn made while the window is shown is not told
    // later, since by the next status the old value is already false.
    if (!was_signed_in || signed_in || window_shown) return std::nullopt;
    const Texts& t = texts(locale_);
    return Notice{std::string(t.signed_out_title), std::string(t.signed_out_body), std::string(t.open_launcher)};
}

std::optional<Notice> Attention::engine_stopped(bool window_shown) {
    // The flag is set even when the window is shown, so the tray changes either way and a later
    // call stays silent. Nothing in this class clears it again.
    if (std::exchange(engine_stopped_, true) || window_shown) return std::nullopt;
    const Texts& t = texts(locale_);
    return Notice{std::string(t.engine_stopped), std::string(t.engine_stopped_body), std::string(t.open_launcher)};
}

std::optional<Notice> Attention::update_checked(const Result<Json>& answer, bool window_shown) {
    if (answer) {
        // The version offered: the answer's "version" (or, from older cores, the answer itself).
        const Json* version = answer->is_object() && answer->contains("version") ? &answer->at("version") : &*answer;
        // {"version": "1.4.0"} and a bare "1.4.0" both give 1.4.0. Null, or an object without a
        // version, leaves the text empty, which the other methods take as no version offered.
        offered_ = version->is_string() ? version->get<std::string>() : std::string();
        return std::nullopt;
    }
    // A version this system is too old for is not offered at all; the check says so.
    offered_.clear();
    // There is no version to pass on, so refused() builds its key from the failure itself.
    return refused(answer.error(), "", window_shown);
}

void Attention::install_started(bool window_shown) {
    // A new attempt takes the line about an earlier rollback off the tray.
    rolled_back_.reset();
    // Remembered for install_ended, because the window may be shown again by the time the answer
    // arrives.
    install_unseen_ = !window_shown;
    // An install without a check that offered a version shows nothing it cannot name.
    if (!offered_.empty())
        installing_ = offered_;
    else
        installing_.reset();
}

std::optional<Notice> Attention::install_ended(const Result<Json>& answer, bool window_shown) {
    // Must be read before the reset below. When the install began without a name, the version
    // currently offered stands in, and that may be empty too.
    const std::string version = installing_.value_or(offered_);
    installing_.reset();
    // The exchange stands on the left so that it runs every time; behind the || a hidden window
    // would skip it and leave the flag set. The result is true if the window was hidden at the
    // start or is hidden now.
    const bool unseen = std::exchange(install_unseen_, false) || !window_shown;
    if (answer) return std::nullopt;
    const Failure& failure = answer.error();
    if (failure.reason == Reason::install_rolled_back) {
        const auto fresh = detail(failure, "new");
        const auto kept = detail(failure, "kept");
        // The sentence needs both versions, so with either one missing neither the tray nor a
        // notification mentions the rollback.
        if (!fresh || !kept) return std::nullopt;
        // Kept even when the user watched it happen: the tray shows the rollback until the next
        // install starts.
        rolled_back_.emplace(*fresh, *kept);
        if (!unseen) return std::nullopt;
        const Texts& t = texts(locale_);
        return Notice{std::string(t.update_failed), filled(t.rolled_back, {{"new", *fresh}, {"kept", *kept}}),
                      std::string(t.open_launcher)};
    }
    // Goes by the window as it is now, not by unseen: a refusal is held back if the window is
    // visible at this moment, even if it was hidden when the install began.
    return refused(failure, version, window_shown);
}

std::optional<Notice> Attention::refused(const Failure& failure, const std::string& version, bool window_shown) {
    // Other failures end here without a notification.
    if (!user_can_act_on(failure.reason)) return std::nullopt;
    // Unattended attempts come again and again; the user hears of each version once. Without a
    // version, the failure's own values (the macOS a version needs) stand for it.
    std::string key = version;
    // With a version, the version alone is the key, so a second refusal of it stays silent even
    // for a different reason. Without one, the key is the reason's name and its details, for
    // example a line "version=15.0". A later release that needs 16.0 makes a new key and is told.
    if (key.empty()) {
        key = reason_name(failure.reason);
        for (const auto& [name, value] : failure.detail) key += "\n" + name + "=" + value;
    }
    // Returning here for a shown window leaves the key unrecorded, so the same refusal can still
    // be told once the window is hidden.
    if (window_shown || refusals_told_.contains(key)) return std::nullopt;
    const Texts& t = texts(locale_);
    auto body = guidance(t, failure);
    if (!body) return std::nullopt;
    // Recorded only when a notice is certain to be returned; recording it earlier would silence a
    // refusal nobody was told about.
    refusals_told_.insert(std::move(key));
    return Notice{std::string(t.update_failed), std::move(*body), std::string(t.open_launcher)};
}

TrayStatus Attention::tray_status() const {
    const Texts& t = texts(locale_);
    TrayStatus status;
    std::string line;
    // The order is the priority, since there is room for one line: a stopped engine hides
    // everything else, and being signed out hides a running install. Only these two ask for
    // attention. signed_in_ holds no value before the first status, which does not equal false, so
    // the tray does not claim a sign-out at startup.
    if (engine_stopped_) {
        line = t.engine_stopped;
        status.needs_attention = true;
    } else if (signed_in_ == false) {
        line = t.signed_out;
        status.needs_attention = true;
    } else if (installing_) {
        line = filled(t.installing, {{"version", *installing_}});
    } else if (rolled_back_) {
        line = filled(t.rolled_back, {{"new", rolled_back_->first}, {"kept", rolled_back_->second}});
    } else {
        line = t.running;
    }
    // The tooltip has to be built first, because the next statement moves the line away.
    status.tooltip = std::string(kProduct) + " — " + line;
    status.headline = std::move(line);
    return status;
}

// ---- the hub

class AttentionHub::EnginePort final : public ShellPort {
public:
    EnginePort(ShellPort& shell, AttentionHub& hub) : shell_(shell), hub_(hub) {}

    bool emit(std::string_view event, const Json& payload) override {
        // The page gets the event before the hub does, and the shell's result is returned
        // unchanged whatever the hub makes of the event.
        const bool delivered = shell_.emit(event, payload);
        // Both forms of emit hand the hub JSON text, so there is one reader for statuses. The
        // replace handler puts a substitute character for invalid UTF-8, where the default handler
        // would throw out of this call.
        if (event == page_event_name(EngineAction::emit_status))
            hub_.status_arrived(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
        else if (event == kEngineStoppedEvent)
            hub_.stopped();
        return delivered;
    }
    bool emit_json_text(std::string_view event, std::string_view payload_json) override {
        const bool delivered = shell_.emit_json_text(event, payload_json);
        if (event == page_event_name(EngineAction::emit_status))
            hub_.status_arrived(std::string(payload_json));
        else if (event == kEngineStoppedEvent)
            hub_.stopped();
        return delivered;
    }
    void request_exit(int status) override { shell_.request_exit(status); }
    std::optional<std::string> pick_folder(const std::string& title) override { return shell_.pick_folder(title); }
    void release_instance_guard() override { shell_.release_instance_guard(); }
    std::string instance_socket_path() const override { return shell_.instance_socket_path(); }
    void take_instance_guard_back() override { shell_.take_instance_guard_back(); }
    void withdraw_for_update() override { shell_.withdraw_for_update(); }
    void return_from_update() override { shell_.return_from_update(); }
    bool window_shown() override { return shell_.window_shown(); }
    void show_window() override { shell_.show_window(); }

private:
    // Both are references without ownership: the hub owns this port, and the shell must outlive
    // its use.
    ShellPort& shell_;
    AttentionHub& hub_;
};

AttentionHub::AttentionHub(AttentionOutlets outlets) : outlets_(std::move(outlets)) {}

std::shared_ptr<AttentionHub> AttentionHub::create(AttentionOutlets outlets) {
    // Hubs are made only here because the tasks for the UI thread call shared_from_this(), which
    // throws unless a shared_ptr already owns the object. make_shared cannot reach the private
    // constructor.
    return std::shared_ptr<AttentionHub>(new AttentionHub(std::move(outlets)));
}

ShellPort& AttentionHub::engine_port(ShellPort& shell) {
    // Later calls return the same port and ignore their argument.
    if (!engine_port_) engine_port_ = std::make_unique<EnginePort>(shell, *this);
    return *engine_port_;
}

namespace {

// What the machine reads of a status, as the page reads it: anything but an object is an empty
// status, and only a loggedIn of true is signed in.
struct StatusRead {
    bool signed_in = false;
    std::string locale;
};

StatusRead read_status(std::string_view text) {
    StatusRead out;
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object
    // and so reads as signed out with no locale.
    const Json payload = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!payload.is_object()) return out;
    const auto logged_in = payload.find("loggedIn");
    // The type is checked before get<bool>, which would throw on a value that is not a boolean,
    // such as the text "true".
    out.signed_in = logged_in != payload.end() && logged_in->is_boolean() && logged_in->get<bool>();
    const auto org_locale = payload.find("orgLocale");
    if (org_locale != payload.end() && org_locale->is_string()) out.locale = org_locale->get<std::string>();
    return out;
}

}  // namespace

void AttentionHub::status_arrived(std::string payload_json) {
    // Read here, on the engine's reader: a flood of statuses keeps only the latest of each run of
    // one sign-in state, but a turn between signed in and signed out is never lost in it.
    StatusRead status = read_status(payload_json);
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(status_lock_);
        // Noted before the new status goes in. If others were waiting, a task to collect them is
        // already posted, so a flood of statuses posts one task instead of one each.
        queued = !pending_statuses_.empty();
        // The statuses in, in, out, out, in leave three entries: in, out, in. Each keeps the
        // locale of the last status in its run.
        if (queued && pending_statuses_.back().signed_in == status.signed_in)
            pending_statuses_.back() = {status.signed_in, std::move(status.locale)};
        else
            pending_statuses_.push_back({status.signed_in, std::move(status.locale)});
    }
    // Called after the lock is released, because take_status locks the same mutex and would
    // deadlock if on_ui ran the task at once. The shared pointer keeps the hub alive until the
    // task has run.
    if (!queued) outlets_.on_ui([self = shared_from_this()] { self->take_status(); });
}

void AttentionHub::take_status() {
    std::vector<PendingStatus> statuses;
    {
        std::lock_guard<std::mutex> guard(status_lock_);
        // Takes the whole queue in one step, so the engine's reader is not held up while the
        // outlets run. The emptied queue makes the next status post a new task.
        statuses.swap(pending_statuses_);
    }
    // May find nothing when stopped() has already emptied the queue; the task posted for those
    // statuses then does no work.
    for (const auto& status : statuses) {
        publish(machine_.engine_status(status.signed_in, status.locale, outlets_.window_shown()));
        if (outlets_.engine_status) outlets_.engine_status(status.signed_in);
    }
}

void AttentionHub::stopped() {
    // Draining the queue inside this task keeps the order of events, so a sign-out that was still
    // waiting is told before the stop.
    outlets_.on_ui([self = shared_from_this()] {
        // A status still waiting was written before the engine ended.
        self->take_status();
        self->publish(self->machine_.engine_stopped(self->outlets_.window_shown()));
    });
}

void AttentionHub::command_called(std::string_view name, const Json&) {
    if (name != "install_update") return;
    machine_.install_started(outlets_.window_shown());
    // There is no notice to post; this call puts the installing line on the tray.
    publish(std::nullopt);
}

void AttentionHub::command_answered(std::string_view name, const Result<Json>& answer) {
    if (name != "check_update" && name != "install_update") return;
    // The task may run after the caller has returned, so the answer is copied and the name, a view
    // of the caller's text, is reduced to a flag.
    outlets_.on_ui([self = shared_from_this(), install = name == "install_update", answer] {
        const bool shown = self->outlets_.window_shown();
        self->publish(install ? self->machine_.install_ended(answer, shown)
                              : self->machine_.update_checked(answer, shown));
    });
}

void AttentionHub::publish(std::optional<Notice> notice) {
    TrayStatus status = machine_.tray_status();
    // published_ starts without a value, which differs from any status, so the first call always
    // draws the tray. Later calls draw only on a change, while a notice goes out either way.
    if (published_ != status) {
        published_ = status;
        if (outlets_.show_tray) outlets_.show_tray(status);
    }
    if (notice && outlets_.notify) outlets_.notify(*notice);
}

}  // namespace tarnik
