// Where the running program's executable is: the CA settings file is read
// from that folder alone, never from the current one, which a user may not
// control, and the Windows program loads its DLLs from there alone. One
// implementation per platform (own_folder_*.cpp).
#pragma once

#include <string>

namespace kelvo {

// The folder of the running executable (UTF-8), with its final separator;
// false when the system cannot say.
bool programFolder(std::string& folder);

}  // namespace kelvo
