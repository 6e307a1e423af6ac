// The stream behind the error channel, for code that must read what the
// steps print without a console: a test's captured channel
// (tests/support/captured_error_channel.h), a fuzzer that discards it.
#pragma once

#include <openssl/types.h>

namespace kelvo {

// Puts stream (not owned) in place of the error channel and gives the one
// it replaces, null when none was open.
BIO* replaceErrorChannel(BIO* stream);

}  // namespace kelvo
