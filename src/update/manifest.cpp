#include "update/manifest.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "support/json.hpp"
#include "support/utf8.hpp"
#include "update/startable.hpp"

namespace tarnik {

namespace {

constexpr std::array<std::string_view, 14> kFields = {"version",
                                                      "url",
                                                      "sha256",
                                                      "signature",
                                                      "mac",
                                                      "macSha256",
                                                      "macSignature",
                                                      "linux",
                                                      "linuxSha256",
                                                      "linuxSignature",
                                                      "macMinimumSystemVersion",
                                                      "expires",
                                                      "rollout",
                                                      "notes"};
constexpr int kVersion = 0;
constexpr int kRollout = 12;
constexpr int kNotes = 13;
constexpr int kOtherMember = -1;  // a member of no interest, or no member pending

// The rollout's members, and what each must be.
constexpr std::array<std::string_view, 3> kRolloutFields = {"start", "hours", "paused"};
constexpr int kStart = 0;
constexpr int kHours = 1;
constexpr int kPaused = 2;
constexpr std::array<std::string_view, 3> kRolloutExpected = {"an RFC 3339 time in UTC",
                                                              "a number of hours of at least 0", "a boolean"};

// A note the page can show as it stands: 1 to kMaxNoteLength characters, no control characters
// but line breaks and tabs.
bool valid_note(std::string_view text) {
    if (text.empty() || !is_valid_utf8(text)) return false;
    std::size_t characters = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if ((c & 0xC0) != 0x80) ++characters;
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
        if (c == 0x7F) return false;
        // U+0080 to U+009F, the C1 controls: 0xC2 0x80 to 0xC2 0x9F.
        if (c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) <= 0x9F) return false;
    }
    return characters <= kMaxNoteLength;
}

bool is_note_locale(std::string_view key) {
    return std::find(kNoteLocales.begin(), kNoteLocales.end(), key) != kNoteLocales.end();
}

// A string value as an error text shows it: quoted, and only when it is short.
std::string shown_string(const std::string& value) {
    const std::string quoted = Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
    return quoted.size() <= 66 ? "string " + quoted : "string";
}

// The text as the JSON library reads it, one byte at a time, telling the reader how far the
// library has read. A member's type error or repetition is reported where the library stands
// when it hands over the value or the name.
class TrackedIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedIterator(const char* at, const char** read) : at_(at), read_(read) {}
    reference operator*() const { return *at_; }
    TrackedIterator& operator++() {
        *read_ = ++at_;
        return *this;
    }
    TrackedIterator operator++(int) {
        TrackedIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** read_;
};

// "{message} at line {l} column {c}": 1-based lines, the column is the number of bytes of that
// line up to and including the last one read.
std::string positioned(const std::string& message, std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// The library's description of a syntax error, without the exception's name and position that
// what() puts before it ("[json.exception.parse_error.101] parse error at line 1, column 1: ").
std::string library_message(const nlohmann::detail::exception& error) {
    std::string m = error.what();
    if (m.starts_with("[json.exception.")) m.erase(0, m.find("] ") + 2);
    if (m.starts_with("parse error")) m.erase(0, m.find(": ") + 2);
    return m;
}

// Reads the manifest as the library's SAX parser walks it: only the top-level object's known
// members are kept, and only they are type-checked; the library checks all the syntax.
class ManifestReader final : public Json::json_sax_t {
public:
    explicit ManifestReader(std::string_view text) : text_(text), read_(text.data()) {}

    Result<UpdateManifest> read() {
        const char* end = text_.data() + text_.size();
        const bool ok = Json::sax_parse(TrackedIterator(text_.data(), &read_), TrackedIterator(end, &read_), this);
        if (!ok) return fail(Reason::channel_malformed, positioned(error_, text_, error_at_));
        // The library takes a NUL byte for the end of its input; here it is text after the object.
        if (read_ != end || (!text_.empty() && text_.back() == '\0'))
            return fail(Reason::channel_malformed,
                        positioned("syntax error while parsing value - invalid literal; last read: '<U+0000>'; "
                                   "expected end of input",
                                   text_, static_cast<std::size_t>(read_ - text_.data())));
        return std::move(manifest_);
    }

    bool null() override {
        if (depth_ == 1 && field_ != kOtherMember && field_ != kVersion) {
            field_ = kOtherMember;  // an optional member given as null stays absent
            return true;
        }
        if (in_rollout() && sub_field_ == kPaused) {
            sub_field_ = kOtherMember;
            return true;
        }
        return scalar(Json(nullptr), offset());
    }
    bool boolean(bool value) override { return scalar(Json(value), offset()); }
    bool number_integer(number_integer_t value) override { return scalar(Json(value), number_end()); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value), number_end()); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value), number_end()); }
    bool binary(binary_t&) override { return true; }  // not produced by JSON text

    bool string(string_t& value) override {
        if (depth_ == 1 && (field_ == kRollout || field_ == kNotes)) return scalar(Json(std::move(value)), offset());
        if (in_rollout() && sub_field_ == kStart) {
            const std::size_t at = offset();
            const auto start = parse_utc_time(value);
            if (!start)
                return refuse(
                    "invalid value: " + shown_string(value) + ", expected " + std::string(kRolloutExpected[kStart]),
                    at);
            rollout_.start = *start;
            sub_field_ = kOtherMember;
            return true;
        }
        if (in_notes() && note_key_) {
            if (valid_note(value) && is_note_locale(*note_key_)) notes_.emplace(*note_key_, std::move(value));
            note_key_.reset();
            return true;
        }
        if (depth_ == 1 && field_ != kOtherMember) {
            if (field_ == kVersion)
                manifest_.version = std::move(value);
            else
                *optional_field(field_) = std::move(value);
            field_ = kOtherMember;
            return true;
        }
        return scalar(Json(std::move(value)), offset());
    }

    bool start_object(std::size_t) override {
        in_array_.push_back(false);
        return open(Json::object());
    }
    bool start_array(std::size_t) override {
        in_array_.push_back(true);
        return open(Json::array());
    }
    bool end_array() override {
        --depth_;
        in_array_.pop_back();
        return true;
    }
    bool end_object() override {
        in_array_.pop_back();
        if (depth_ == 2 && inside_ == kRollout) {
            for (const int required : {kStart, kHours})
                if (!sub_seen_[required])
                    return refuse("missing field `" + std::string(kRolloutFields[required]) + "`", offset());
            manifest_.rollout = rollout_;
        }
        if (depth_ == 2 && inside_ == kNotes && !notes_repeated_) manifest_.notes = std::move(notes_);
        if (depth_ == 2) inside_ = kOtherMember;
        if (--depth_ == 0 && !seen_[kVersion]) return refuse("missing field `version`", offset());
        return true;
    }

    bool key(string_t& name) override {
        if (in_rollout()) {
            const auto found = std::find(kRolloutFields.begin(), kRolloutFields.end(), name);
            sub_field_ =
                found == kRolloutFields.end() ? kOtherMember : static_cast<int>(found - kRolloutFields.begin());
            if (sub_field_ == kOtherMember) return true;
            if (sub_seen_[sub_field_]) return refuse("duplicate field `" + name + "`", offset());
            sub_seen_[sub_field_] = true;
            return true;
        }
        if (in_notes()) {
            // A locale given twice is shown in neither of its texts: which one is meant is unclear.
            if (!note_keys_.insert(name).second) {
                notes_.erase(name);
                note_key_.reset();
            } else {
                note_key_ = std::move(name);
            }
            return true;
        }
        if (depth_ != 1) return true;
        const auto found = std::find(kFields.begin(), kFields.end(), name);
        field_ = found == kFields.end() ? kOtherMember : static_cast<int>(found - kFields.begin());
        if (field_ == kOtherMember) return true;
        // The notes fail nothing, as no member that is only shown does: given twice, neither is read.
        if (field_ == kNotes && seen_[kNotes]) {
            notes_repeated_ = true;
            manifest_.notes.clear();
            field_ = kOtherMember;
            return true;
        }
        if (seen_[field_]) return refuse("duplicate field `" + name + "`", offset());
        seen_[field_] = true;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        // Where a value must come and something that cannot begin one stands (an error page's
        // "<html>", a "}" after a comma in a list), the publisher is told "expected value", as
        // decided here from the text and the lists and objects open at that point. Numbers and
        // strings that go wrong, the end of the input, and everything else keep the library's own
        // description. The token that failed ends at the last byte read; a word being read as a
        // literal ("tru}") began where its letters begin.
        bool expected_value = false;
        if (position > 0 && position <= text_.size()) {
            std::size_t start = position - 1;
            while (start > 0 && std::isalpha(static_cast<unsigned char>(text_[start - 1]))) --start;
            const char c = text_[start];
            expected_value = value_wanted_at(start) && c != '"' && c != '-' && (c < '0' || c > '9');
        }
        error_ = expected_value ? "expected value" : library_message(error);
        error_at_ = position;
        return false;
    }

private:
    std::size_t offset() const { return static_cast<std::size_t>(read_ - text_.data()); }

    // The library reads one byte past a number before it hands the number over, unless the
    // number ends the text.
    std::size_t number_end() const {
        const std::size_t at = offset();
        const bool ended = at == text_.size() && at > 0 && text_[at - 1] >= '0' && text_[at - 1] <= '9';
        return ended ? at : at - 1;
    }

    std::optional<std::string>* optional_field(int field) {
        std::optional<std::string>* fields[] = {nullptr,
                                                &manifest_.url,
                                                &manifest_.sha256,
                                                &manifest_.signature,
                                                &manifest_.mac,
                                                &manifest_.mac_sha256,
                                                &manifest_.mac_signature,
                                                &manifest_.linux_url,
                                                &manifest_.linux_sha256,
                                                &manifest_.linux_signature,
                                                &manifest_.mac_minimum_system_version,
                                                &manifest_.expires};
        return fields[field];
    }

    // Directly in the rollout's object, or in the notes' object.
    bool in_rollout() const { return depth_ == 2 && inside_ == kRollout; }
    bool in_notes() const { return depth_ == 2 && inside_ == kNotes; }

    // A value that is not a string: wrong for the document and for a known member, but for the
    // notes, whose other shapes are not read, and the rollout's own members.
    bool scalar(const Json& value, std::size_t at) {
        if (depth_ == 0) return refuse(invalid_type_text(value, "struct UpdateManifest"), at);
        if (depth_ == 1 && field_ == kNotes) {
            field_ = kOtherMember;
            return true;
        }
        if (depth_ == 1 && field_ == kRollout) return refuse(invalid_type_text(value, "struct Rollout"), at);
        if (depth_ == 1 && field_ != kOtherMember) return refuse(invalid_type_text(value, "a string"), at);
        if (in_rollout() && sub_field_ != kOtherMember) return rollout_value(value, at);
        if (in_notes()) note_key_.reset();  // a note that is not a text is not shown
        return true;
    }

    bool rollout_value(const Json& value, std::size_t at) {
        const int field = sub_field_;
        sub_field_ = kOtherMember;
        const std::string expected(kRolloutExpected[field]);
        if (field == kHours && value.is_number()) {
            const double hours = value.get<double>();
            if (!(hours >= 0)) {
                std::string shown = invalid_type_text(value, expected);
                shown.replace(0, std::string_view("invalid type").size(), "invalid value");
                return refuse(shown, at);
            }
            rollout_.hours = hours;
            return true;
        }
        if (field == kPaused && value.is_boolean()) {
            rollout_.paused = value.get<bool>();
            return true;
        }
        return refuse(invalid_type_text(value, expected), at);
    }

    // Whether the JSON grammar wants a value at byte `at`: at the start, after "[" or ":", or
    // after a comma inside a list.
    bool value_wanted_at(std::size_t at) const {
        std::size_t i = std::min(at, text_.size());
        while (i > 0 && (text_[i - 1] == ' ' || text_[i - 1] == '\t' || text_[i - 1] == '\n' || text_[i - 1] == '\r'))
            --i;
        if (i == 0) return true;
        const char before = text_[i - 1];
        return before == '[' || before == ':' || (before == ',' && !in_array_.empty() && in_array_.back());
    }
    bool open(const Json& container) {
        if (depth_ == 0 && !container.is_object())
            return refuse(invalid_type_text(container, "struct UpdateManifest"), offset());
        if (depth_ == 1 && field_ == kRollout) {
            if (!container.is_object()) return refuse(invalid_type_text(container, "struct Rollout"), offset());
            inside_ = kRollout;
        } else if (depth_ == 1 && field_ == kNotes) {
            inside_ = container.is_object() ? kNotes : kOtherMember;
        } else if (depth_ == 1 && field_ != kOtherMember) {
            return refuse(invalid_type_text(container, "a string"), offset());
        }
        if (in_rollout() && sub_field_ != kOtherMember)
            return refuse(invalid_type_text(container, std::string(kRolloutExpected[sub_field_])), offset());
        if (in_notes()) note_key_.reset();
        if (depth_ == 1) field_ = kOtherMember;
        ++depth_;
        return true;
    }

    bool refuse(std::string message, std::size_t at) {
        error_ = std::move(message);
        error_at_ = at;
        return false;
    }

    std::string_view text_;
    const char* read_;  // how far the library has read
    std::size_t depth_ = 0;
    std::vector<bool> in_array_;  // for each list or object open, innermost last: whether a list
    int field_ = kOtherMember;    // the known member whose value comes next
    std::array<bool, kFields.size()> seen_{};
    int inside_ = kOtherMember;     // the rollout or the notes while their object is open
    int sub_field_ = kOtherMember;  // the rollout's member whose value comes next
    std::array<bool, kRolloutFields.size()> sub_seen_{};
    Rollout rollout_;
    std::optional<std::string> note_key_;  // the locale whose note comes next
    std::set<std::string, std::less<>> note_keys_;
    std::map<std::string, std::string> notes_;
    bool notes_repeated_ = false;
    UpdateManifest manifest_;
    std::string error_;
    std::size_t error_at_ = 0;
};

// One version piece as a number: plain decimal digits within 64 bits, else 0.
std::uint64_t piece_value(std::string_view piece) {
    if (piece.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

std::vector<std::uint64_t> version_pieces(std::string_view text) {
    text = trim_unicode_space(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k == text.size() || text[k] == '.' || text[k] == '-' || text[k] == '+') {
            out.push_back(piece_value(text.substr(start, k - start)));
            start = k + 1;
        }
    }
    return out;
}

// A list of deltas as the manifest gives it: the entries that have all four members as texts.
// Anything else is passed over, never a failure: a delta only spares bytes, and the full
// archive is always there to fall back on.
std::vector<DeltaArtifact> read_deltas(const Json& document, const char* member) {
    std::vector<DeltaArtifact> out;
    const auto list = document.find(member);
    if (list == document.end() || !list->is_array()) return out;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        const auto text = [&entry](const char* name) -> const std::string* {
            const auto it = entry.find(name);
            return it != entry.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
        };
        const std::string* from = text("from");
        const std::string* url = text("url");
        const std::string* sha256 = text("sha256");
        const std::string* signature = text("signature");
        if (from && url && sha256 && signature) out.push_back({*from, *url, *sha256, *signature});
    }
    return out;
}

}  // namespace

Result<UpdateManifest> parse_manifest(std::string_view text) {
    auto manifest = ManifestReader(text).read();
    if (!manifest) return manifest;
    // The strict reading has accepted the document, so the library reads it whole here without
    // surprises; only the delta lists are taken from it.
    if (text.find("Deltas\"") != std::string_view::npos) {
        const Json document = Json::parse(text, nullptr, false);
        if (document.is_object()) {
            manifest->mac_deltas = read_deltas(document, "macDeltas");
            manifest->linux_deltas = read_deltas(document, "linuxDeltas");
        }
    }
    return manifest;
}

std::optional<DeltaArtifact> platform_delta(const UpdateManifest& manifest, std::string_view running_version,
                                            UpdatePlatform platform) {
    const auto& deltas = platform == UpdatePlatform::macos ? manifest.mac_deltas : manifest.linux_deltas;
    for (const DeltaArtifact& delta : deltas)
        if (same_version(delta.from, running_version)) return delta;
    return std::nullopt;
}

bool version_gt(std::string_view candidate, std::string_view reference) {
    const auto a = version_pieces(candidate);
    const auto b = version_pieces(reference);
    for (std::size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
        const std::uint64_t x = k < a.size() ? a[k] : 0;
        const std::uint64_t y = k < b.size() ? b[k] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::optional<PlatformArtifact> platform_artifact(const UpdateManifest& m, UpdatePlatform platform) {
    const bool mac = platform == UpdatePlatform::macos;
    const auto& url = mac ? m.mac : m.linux_url;
    const auto& digest = mac ? m.mac_sha256 : m.linux_sha256;
    const auto& signature = mac ? m.mac_signature : m.linux_signature;
    if (!url || !digest || !signature) return std::nullopt;
    return PlatformArtifact{*url, *digest, *signature};
}

std::string needs_macos_text(std::string_view minimum) {
    return std::string(kNeedsMacosPrefix) + std::string(minimum) + std::string(kNeedsMacosSuffix);
}

Status judge_platform_minimum(const UpdateManifest& manifest, UpdatePlatform platform,
                              const std::optional<std::string>& os_version) {
    if (platform != UpdatePlatform::macos || !manifest.mac_minimum_system_version || !os_version) return {};
    const std::string minimum(trim_unicode_space(*manifest.mac_minimum_system_version));
    if (macos_version_fits(minimum, *os_version)) return {};
    return fail(Failure(Reason::channel_needs_macos, needs_macos_text(minimum)).with_detail("version", minimum));
}

bool same_version(std::string_view a, std::string_view b) { return !version_gt(a, b) && !version_gt(b, a); }

std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parse_utc_time(std::string_view text) {
    using namespace std::chrono;
    const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        if (at + count > text.size()) return std::nullopt;
        int v = 0;
        for (std::size_t k = at; k < at + count; ++k) {
            if (text[k] < '0' || text[k] > '9') return std::nullopt;
            v = v * 10 + (text[k] - '0');
        }
        return v;
    };
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or +00:00 / -00:00.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::size_t at = 19;
    int millis = 0;
    if (text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (at - first < 3) millis = millis * 10 + (text[at] - '0');
            ++at;
        }
        if (at == first) return std::nullopt;
        for (std::size_t k = at - first; k < 3; ++k) millis *= 10;
    }
    const std::string_view zone = text.substr(at);
    if (zone != "Z" && zone != "z" && zone != "+00:00" && zone != "-00:00") return std::nullopt;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + milliseconds(millis);
}

bool rollout_reached(const std::optional<Rollout>& rollout, double position,
                     std::chrono::system_clock::time_point now) {
    if (!rollout) return true;
    if (rollout->paused) return false;
    if (rollout->hours <= 0) return true;
    // In seconds as floating point, each time on its own: a start thousands of years away, or any
    // number of hours a manifest can give, stays in range.
    const double waited = std::chrono::duration<double>(now.time_since_epoch()).count() -
                          std::chrono::duration<double>(rollout->start.time_since_epoch()).count();
    return waited >= position * rollout->hours * 3600.0;
}

}  // namespace tarnik
