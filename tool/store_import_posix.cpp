/*
 * Refuses each import with kWindowsOnly and a line pointing to the PEM files; the request is not
 * read and nothing is stored.
 */
#include "tool/store_import.h"

#include "tool/tool_results.h"

namespace kelvo::tool {

Outcome<ImportResult> importIntoMachineStore(const ImportRequest& /*request*/) {
    return Problem(failure::kWindowsOnly,
                   FailureDetail::line("import puts the pair into the Windows certificate store, which this system "
                                       "does not have; services here read the PEM files (README: What to do next)"));
}

}  // namespace kelvo::tool
