// The error channel routed into memory, for tests and fuzzers that call the
// steps directly and read (or discard) what they print.
#pragma once

#include <string>

#include <openssl/bio.h>

#include "report/error_channel.h"

namespace kelvo::test {

// Header-only, so that the fuzzers, which link no test support, use it too.
class CapturedErrorChannel {
public:
    CapturedErrorChannel() : memory_(BIO_new(BIO_s_mem())), saved_(replaceErrorChannel(memory_)) {}
    ~CapturedErrorChannel() {
        replaceErrorChannel(saved_);
        BIO_free(memory_);
    }
    CapturedErrorChannel(const CapturedErrorChannel&) = delete;
    CapturedErrorChannel& operator=(const CapturedErrorChannel&) = delete;

    std::string text() const {
        char* data = nullptr;
        const long length = BIO_get_mem_data(memory_, &data);
        return std::string(data, static_cast<size_t>(length));
    }

private:
    BIO* memory_;
    BIO* saved_;
};

}  // namespace kelvo::test
