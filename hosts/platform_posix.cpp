// The host platform on POSIX systems. The network configuration comes from
// the resolver: the node name stands for the configured host name, the
// resolver's default domain for the domain name, and each entry of its search
// list for one adapter's DNS suffix. Sockets need no start-up here.
#ifndef _WIN32

#include <netinet/in.h>
#include <resolv.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <iconv.h>

#include "hosts/platform.h"

namespace kelvo {

namespace {

// Native byte order, as char16_t texts sit in memory.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char* kUtf16 = "UTF-16BE";
#else
constexpr const char* kUtf16 = "UTF-16LE";
#endif
// Exactly the units up to U+00FF, one byte each: the "C" locale's rule.
constexpr const char* kCLocaleBytes = "ISO-8859-1";
constexpr const char* kUtf8 = "UTF-8";

struct IconvCloser {
    void operator()(void* descriptor) const { iconv_close(static_cast<iconv_t>(descriptor)); }
};
using IconvPtr = std::unique_ptr<void, IconvCloser>;

IconvPtr openConversion(const char* to, const char* from) {
    iconv_t descriptor = iconv_open(to, from);
    return IconvPtr(descriptor == reinterpret_cast<iconv_t>(-1) ? nullptr : descriptor);
}

// Converts all of input; on an unconvertible sequence gives its errno value,
// or, with a replacement, writes that and skips skipBytes of input.
int convertText(const char* to, const char* from, const std::string& input, std::string& output,
                const char* replacement = nullptr, size_t skipBytes = 0) {
    IconvPtr conversion = openConversion(to, from);
    if (!conversion) return errno;
    output.clear();
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char chunk[256];
    while (inLeft > 0) {
        char* out = chunk;
        size_t outLeft = sizeof chunk;
        const size_t result = iconv(static_cast<iconv_t>(conversion.get()), &in, &inLeft, &out, &outLeft);
        const int error = errno;
        output.append(chunk, sizeof chunk - outLeft);
        if (result != static_cast<size_t>(-1) || error == E2BIG) continue;
        if (replacement == nullptr || inLeft < skipBytes) return error;
        output += replacement;
        in += skipBytes;
        inLeft -= skipBytes;
    }
    return 0;
}

std::string utf16Bytes(const char16_t* text) {
    return std::string(reinterpret_cast<const char*>(text),
                       std::char_traits<char16_t>::length(text) * sizeof(char16_t));
}

std::u16string utf16FromBytes(const std::string& bytes) {
    std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
    return text;
}

// Resolver configuration texts are UTF-8 by the system's convention; bytes
// that are not still reach the adapter record, one unit each.
std::u16string suffixFromResolver(const std::string& entry) {
    std::string bytes;
    if (convertText(kUtf16, kUtf8, entry, bytes) != 0) convertText(kUtf16, kCLocaleBytes, entry, bytes);
    return utf16FromBytes(bytes);
}

struct ResolverConfiguration {
    std::string domainName;
    std::vector<std::string> searchList;
};

// The resolver library reads its configuration afresh for each state; its
// default domain is the domain line, the first search entry, or what it
// derives from the host name.
bool readResolverConfiguration(ResolverConfiguration& configuration) {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return false;
    configuration.domainName = state.defdname;
    for (int i = 0; i < MAXDNSRCH && state.dnsrch[i] != nullptr; ++i)
        configuration.searchList.emplace_back(state.dnsrch[i]);
    res_nclose(&state);
    return true;
}

void copyText(const std::string& text, char (&field)[132]) {
    const size_t length = std::min(text.size(), sizeof field - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

size_t roundUp(size_t size, size_t alignment) { return (size + alignment - 1) / alignment * alignment; }

class PosixHostPlatform final : public HostPlatform {
public:
    int getHostName(char* buffer, int length) override {
        return ::gethostname(buffer, static_cast<size_t>(length)) == 0 ? 0 : -1;
    }
    // One error number serves for both questions.
    int lastSocketError() override { return errno; }
    unsigned long lastSystemError() override { return static_cast<unsigned long>(errno); }

    int getAddressInfo(const char* node, const addrinfo& hints, addrinfo** results) override {
        return ::getaddrinfo(node, nullptr, &hints, results);
    }
    void freeAddressInfo(addrinfo* results) override { ::freeaddrinfo(results); }

    int addressToText(const sockaddr* address, size_t addressLength, char* text,
                      unsigned long* textLength) override {
        if (::getnameinfo(address, static_cast<socklen_t>(addressLength), text,
                          static_cast<socklen_t>(*textLength), nullptr, 0, NI_NUMERICHOST) != 0)
            return kSocketError;
        *textLength = static_cast<unsigned long>(std::strlen(text) + 1);
        return 0;
    }

    unsigned long getNetworkParams(NetworkParams* record, unsigned long* size) override {
        if (record == nullptr || *size < sizeof(NetworkParams)) {
            *size = sizeof(NetworkParams);
            return kErrorBufferOverflow;
        }
        utsname node;
        if (::uname(&node) != 0) return static_cast<unsigned long>(errno);
        ResolverConfiguration configuration;
        if (!readResolverConfiguration(configuration)) return kErrorNoData;
        copyText(node.nodename, record->HostName);
        copyText(configuration.domainName, record->DomainName);
        return kNoError;
    }

    // The records first, then their suffixes, all in the caller's buffer.
    unsigned long getAdaptersAddresses(unsigned long, unsigned long, AdapterAddresses* adapters,
                                       unsigned long* size) override {
        ResolverConfiguration configuration;
        if (!readResolverConfiguration(configuration)) return kErrorNoData;
        std::vector<std::u16string> suffixes;
        for (const std::string& entry : configuration.searchList)
            suffixes.push_back(suffixFromResolver(entry));
        // Without a search list the machine still has its loopback adapter,
        // which has no suffix.
        if (suffixes.empty()) suffixes.emplace_back();

        const size_t recordsSize = roundUp(suffixes.size() * sizeof(AdapterAddresses), alignof(char16_t));
        size_t needed = recordsSize;
        for (const std::u16string& suffix : suffixes) needed += (suffix.size() + 1) * sizeof(char16_t);
        if (adapters == nullptr || *size < needed) {
            *size = static_cast<unsigned long>(needed);
            return kErrorBufferOverflow;
        }
        auto* texts = reinterpret_cast<char16_t*>(reinterpret_cast<char*>(adapters) + recordsSize);
        for (size_t i = 0; i < suffixes.size(); ++i) {
            std::memcpy(texts, suffixes[i].c_str(), (suffixes[i].size() + 1) * sizeof(char16_t));
            adapters[i].DnsSuffix = texts;
            adapters[i].Next = i + 1 < suffixes.size() ? &adapters[i + 1] : nullptr;
            texts += suffixes[i].size() + 1;
        }
        return kNoError;
    }

    void* allocateZeroed(size_t size) override { return std::calloc(1, size); }
    void freeZeroed(void* block) override { std::free(block); }
    void* allocate(size_t size) override { return std::malloc(size); }
    void release(void* block) override { std::free(block); }

    int wideTextLength(const char16_t* text) override {
        return text == nullptr ? 0 : static_cast<int>(std::char_traits<char16_t>::length(text));
    }

    int wideToNarrow(size_t* converted, char* buffer, size_t bufferSize, const char16_t* text,
                     size_t maxCount) override {
        *converted = 0;
        if (buffer == nullptr || bufferSize == 0) return EINVAL;
        buffer[0] = '\0';
        std::string narrow;
        const int error = convertText(kCLocaleBytes, kUtf16, utf16Bytes(text), narrow);
        if (error != 0) return error;
        if (narrow.size() > maxCount) narrow.resize(maxCount);
        if (narrow.size() + 1 > bufferSize) return ERANGE;
        std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
        *converted = narrow.size() + 1;
        return 0;
    }
};

}  // namespace

HostPlatform& systemHostPlatform() {
    static PosixHostPlatform platform;
    return platform;
}

std::string printableWideText(const char16_t* text) {
    if (text == nullptr) return std::string();
    std::string printable;
    // A unit that is not text (a lone surrogate) shows as "?".
    convertText(kUtf8, kUtf16, utf16Bytes(text), printable, "?", sizeof(char16_t));
    return printable;
}

}  // namespace kelvo

#endif  // _WIN32
