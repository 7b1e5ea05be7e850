// The update manifest as the update host (or whatever answers in its place) sends it.
#include <array>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "support/json.hpp"
#include "update/manifest.hpp"

namespace {

using namespace tarnik;

constexpr std::array<std::string_view, 10> kFields = {"version",     "url",           "sha256",       "signature",
                                                      "mac",         "macSha256",     "macSignature", "linux",
                                                      "linuxSha256", "linuxSignature"};

// The manifest as a general JSON reader sees it, when it is one the launcher must accept: an
// object whose "version" is a string, whose other known members are strings or null, in which no
// known member occurs twice, and that carries no staged rollout (whose rules of shape the reader
// alone knows: a manifest with one may be refused).
std::optional<Json> acceptable_document(std::string_view text) {
    std::array<int, kFields.size()> seen{};
    int rollouts = 0;
    bool repeated = false;
    auto count_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key)
            for (std::size_t f = 0; f < kFields.size(); ++f)
                if (parsed == kFields[f] && ++seen[f] > 1) repeated = true;
        if (depth == 1 && event == Json::parse_event_t::key && parsed == "rollout" && ++rollouts > 1) repeated = true;
        return true;
    };
    Json doc = Json::parse(text, count_keys, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object() || repeated) return std::nullopt;
    if (doc.contains("rollout")) return std::nullopt;
    const auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return std::nullopt;
    for (auto field : kFields) {
        const auto it = doc.find(field);
        if (it != doc.end() && !it->is_string() && !it->is_null()) return std::nullopt;
    }
    return doc;
}

std::optional<std::string> member(const Json& doc, std::string_view name) {
    const auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto manifest = parse_manifest(text);
    if (!manifest) {
        const std::string& e = manifest.error().text;
        FUZZ_CHECK(e.find(" at line ") != std::string::npos && e.find(" column ") != std::string::npos);
    } else {
        if (const auto artifact = platform_artifact(*manifest, UpdatePlatform::macos))
            FUZZ_CHECK(artifact->url == *manifest->mac && artifact->signature == *manifest->mac_signature);
        if (const auto artifact = platform_artifact(*manifest, UpdatePlatform::linux_desktop))
            FUZZ_CHECK(artifact->url == *manifest->linux_url && artifact->signature == *manifest->linux_signature);
    }

    // Differential check against the library's full parse: a manifest it finds acceptable must be
    // read with the same values, and one it refuses must be refused. The full parse takes a NUL
    // byte for the end of the input, so text holding one is left to the reader alone.
    if (text.find('\0') != std::string_view::npos) return 0;
    const auto doc = acceptable_document(text);
    if (!doc) {
        FUZZ_CHECK(!manifest.has_value());
        return 0;
    }
    if (!manifest) std::fprintf(stderr, "refused: %s\n", manifest.error().text.c_str());
    FUZZ_CHECK(manifest.has_value());
    FUZZ_CHECK(manifest->version == doc->at("version").get<std::string>());
    FUZZ_CHECK(manifest->url == member(*doc, "url"));
    FUZZ_CHECK(manifest->sha256 == member(*doc, "sha256"));
    FUZZ_CHECK(manifest->signature == member(*doc, "signature"));
    FUZZ_CHECK(manifest->mac == member(*doc, "mac"));
    FUZZ_CHECK(manifest->mac_sha256 == member(*doc, "macSha256"));
    FUZZ_CHECK(manifest->mac_signature == member(*doc, "macSignature"));
    FUZZ_CHECK(manifest->linux_url == member(*doc, "linux"));
    FUZZ_CHECK(manifest->linux_sha256 == member(*doc, "linuxSha256"));
    FUZZ_CHECK(manifest->linux_signature == member(*doc, "linuxSignature"));
    return 0;
}
