#include "tests/hostile/harness.h"

#include "tests/support/pem.h"

namespace kelvo::hostile {

const CaMaterial& caMaterial() {
    static const CaMaterial material = makeCaMaterial(2048, "Hostile Test CA");
    return material;
}

std::string judgePair(const fs::path& certificate, const fs::path& key, const std::string& oldCertificate,
                      const std::string& oldKey) {
    for (const fs::path& file : {certificate, key})
        if (!fs::is_regular_file(file)) return file.string() + " is gone";
    const std::string certificateText = readFile(certificate);
    const std::string keyText = readFile(key);
    if (certificateText == oldCertificate && keyText == oldKey) return {};
    if (keyMatchesCertificate(certificateText, keyText)) return {};
    return std::string("mixed pair: ") + (certificateText == oldCertificate ? "old" : "new") + " certificate, " +
           (keyText == oldKey ? "old" : "new") + " key";
}

std::string leftIn(const fs::path& folder) {
    std::string names;
    for (const fs::path& file : leftoverTemporaries(folder)) names += file.filename().string() + "\n";
    return names;
}

ProcessRequest runIn(const Sandbox& sandbox, const std::vector<std::string>& args) {
    ProcessRequest request = sandbox.request(args);
    request.argv0.reset();
    request.timeoutSeconds = 120;
    return request;
}

}  // namespace kelvo::hostile
