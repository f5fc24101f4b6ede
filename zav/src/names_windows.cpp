/*
 * Makes the one-argument is_plain_name apply the Windows file name rule.
 */
#include "names.hpp"

namespace zav {

NameRule host_name_rule() {
    return NameRule::windows;
}

} // namespace zav
