// The POSIX program links libidn2.
#ifndef _WIN32

#include "hosts/idna_library.h"

#include <idn2.h>

namespace kelvo {

Outcome<IdnaCalls, std::string> idnaCalls() { return IdnaCalls{idn2_to_ascii_8z, idn2_free, idn2_strerror}; }

}  // namespace kelvo

#endif  // _WIN32
