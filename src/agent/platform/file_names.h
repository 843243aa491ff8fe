#pragma once
// What this system accepts as the name of one file or folder.

#include <string_view>

namespace vtq {

// True when `name` can be one folder name here, as it is: not empty, ".", or "..", no path
// separator, NUL or other control character, not longer than the file system allows; on
// Windows also none of < > : " | ? *, no trailing dot or space, and no reserved device name
// such as CON or COM1.
bool is_valid_folder_name(std::string_view name);

}  // namespace vtq
