#include "support/tasks.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "support/log.hpp"

namespace tarnik {

std::string spawn_task(std::function<void()> task) {
    try {
        std::thread([t = std::move(task)] {
            // No exception may end the process from a task thread.
            try {
                t();
            } catch (const std::exception& e) {
                log_error(std::string("task failed: ") + e.what());
            } catch (...) {
                log_error("task failed");
            }
        }).detach();
        return {};
    } catch (const std::system_error& e) {
        return e.what();
    }
}

}  // namespace tarnik
