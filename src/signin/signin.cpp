#include "signin/signin.hpp"

namespace tarnik {

Result<Json> google_login() { return fail("not built yet"); }

}  // namespace tarnik
