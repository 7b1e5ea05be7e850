#pragma once
// The update channel as the release tool publishes it, for tests that serve their own manifests:
// each manifest comes with its signature beside it ("….json.minisig"), made by the real minisign
// program with the test's key over the exact bytes served.
#include <functional>
#include <memory>
#include <string>

#include "update_fixtures.hpp"

namespace tarnik::testing {

// A key made once for the whole test program, for tests whose manifests only need to be signed.
inline const MinisignKey& channel_key() {
    static const ScratchDir dir;
    static const MinisignKey key = MinisignKey::make(dir.path(), "channel");
    return key;
}

// An expiry no test outlives, for manifests whose tests are about other rules.
inline constexpr const char* kFarExpiry = "2999-01-01T00:00:00Z";

// `body` with an `expires` member put first in its object when it is a JSON object without one;
// any other text as it stands (a test of a malformed manifest sees its own bytes).
inline std::string with_expiry(const std::string& body, const std::string& expires = kFarExpiry) {
    const auto open = body.find_first_not_of(" \t\r\n");
    if (open == std::string::npos || body[open] != '{' || body.find("\"expires\"") != std::string::npos) return body;
    const auto next = body.find_first_not_of(" \t\r\n", open + 1);
    const bool empty = next != std::string::npos && body[next] == '}';
    return body.substr(0, open + 1) + "\"expires\":\"" + expires + "\"" + (empty ? "" : ",") + body.substr(open + 1);
}

// Answers as `handler` does, but every answer for a ".json" path gets an expiry (with_expiry),
// and "….json.minisig" is the signature, by `key`, of what the ".json" path answers then.
inline std::function<Reply(const std::string&)> signed_manifests(const MinisignKey& key,
                                                                 std::function<Reply(const std::string&)> handler) {
    auto scratch = std::make_shared<ScratchDir>();
    return [key, handler = std::move(handler), scratch](const std::string& target) {
        const auto query = target.find('?');
        const std::string path = target.substr(0, query);
        const std::string rest = query == std::string::npos ? std::string() : target.substr(query);
        const auto manifest_reply = [&](const std::string& manifest_target) {
            Reply r = handler(manifest_target);
            r.body = with_expiry(r.body);
            return r;
        };
        if (path.ends_with(".json.minisig")) {
            const Reply manifest = manifest_reply(path.substr(0, path.size() - 8) + rest);
            const fs::path file = scratch->path() / "manifest.json";
            write_file(file, manifest.body);
            return reply(200, key.sign(file), "text/plain");
        }
        if (path.ends_with(".json")) return manifest_reply(target);
        return handler(target);
    };
}

}  // namespace tarnik::testing
