// The POSIX program links libidn2.
#include "hosts/idna_library.h"

#include <idn2.h>

namespace kelvo {

bool idnaCalls(IdnaCalls& calls, std::string&) {
    calls = IdnaCalls{idn2_to_ascii_8z, idn2_free, idn2_strerror};
    return true;
}

}  // namespace kelvo
