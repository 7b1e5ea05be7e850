#include "update/update.hpp"

namespace tarnik {

Result<Json> check_update() { return Json(nullptr); }
Result<Json> install_update(ShellPort&) { return Json(nullptr); }

}  // namespace tarnik
