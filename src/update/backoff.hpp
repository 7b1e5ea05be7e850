#pragma once
// Which versions an unattended install no longer tries while this launcher runs. An unattended
// install that failed for a version (or a version that could not start and was rolled back)
// would otherwise fail again every half hour, each time with a whole download, and nothing to
// show for it. A press on the pill still tries. Kept in memory only: a new start tries again.
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tarnik {

class UpdateBackoff {
public:
    // Whether an unattended install may try `version`.
    bool allows(std::string_view version) const;
    // Remembers that installing `version` failed.
    void failed(std::string_view version);

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> failed_;
};

// The launcher's one record.
UpdateBackoff& update_backoff();

}  // namespace tarnik
