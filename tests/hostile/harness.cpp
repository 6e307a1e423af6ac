#include "tests/hostile/harness.h"

namespace kelvo::hostile {

const CaMaterial& caMaterial() {
    static const CaMaterial material = makeCaMaterial(2048, "Hostile Test CA");
    return material;
}

ProcessRequest runIn(const Sandbox& sandbox, const std::vector<std::string>& args) {
    ProcessRequest request = sandbox.request(args);
    request.argv0.reset();
    request.timeoutSeconds = 120;
    return request;
}

}  // namespace kelvo::hostile
