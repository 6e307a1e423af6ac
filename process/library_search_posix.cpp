#include "process/library_search.h"

namespace kelvo {

void restrictLibrarySearch() {}

}  // namespace kelvo
