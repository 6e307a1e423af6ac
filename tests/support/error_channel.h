// The error channel routed into memory, for tests that call the program's
// stages directly.
#pragma once

#include <string>

#include <openssl/bio.h>

#include "cryptoenv/ossl_ptr.h"
#include "report/console.h"

namespace kelvo::test {

// Routes errorChannel into memory for the lifetime of the object.
class CapturedErrorChannel {
public:
    CapturedErrorChannel() : saved_(errorChannel), memory_(BIO_new(BIO_s_mem())) { errorChannel = memory_.get(); }
    CapturedErrorChannel(const CapturedErrorChannel&) = delete;
    CapturedErrorChannel& operator=(const CapturedErrorChannel&) = delete;
    ~CapturedErrorChannel() { errorChannel = saved_; }
    std::string text() const {
        char* data = nullptr;
        const long length = BIO_get_mem_data(memory_.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    }

private:
    BIO* saved_;
    BioPtr memory_;
};

}  // namespace kelvo::test
