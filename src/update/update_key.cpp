#include "update/update_key.hpp"

#include <array>
#include <cstddef>

#include "tarnik/build_settings.hpp"

namespace tarnik {
namespace {

using UpdateKeyRecord = std::array<char, kUpdatePublicKey.size() + 1>;

constexpr UpdateKeyRecord make_update_key_record() {
    UpdateKeyRecord record{};
    std::size_t at = 0;
    for (const char c : kUpdatePublicKey) record[at++] = c;
    record[at] = '\0';
    return record;
}

}  // namespace
}  // namespace tarnik

// The key the launcher verifies with is read from this very record, so the section the release
// tool reads cannot say another key than the one in use. `used` and `retain` keep it through the
// compiler and a linker that collects unreferenced sections (-dead_strip, --gc-sections).
#if defined(__APPLE__)
extern "C" [[gnu::used, gnu::retain,
             gnu::section("__TEXT,__tarnik_ukey")]] constinit const tarnik::UpdateKeyRecord tarnik_update_key =
    tarnik::make_update_key_record();
#else
extern "C" [[gnu::used, gnu::retain,
             gnu::section(".tarnik_update_key")]] constinit const tarnik::UpdateKeyRecord tarnik_update_key =
    tarnik::make_update_key_record();
#endif

namespace tarnik {

std::string_view compiled_update_public_key() { return {tarnik_update_key.data(), tarnik_update_key.size() - 1}; }

}  // namespace tarnik
