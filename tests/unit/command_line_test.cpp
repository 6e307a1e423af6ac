#include "app/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/host_list.h"

namespace kelvo {
namespace {

// What the walk puts into the request and leaves in the argument memory,
// which a run does not show. Help, rejected arguments and the usage text:
// the end-to-end Usage table, on the real program.

// An argument vector over arguments, which the walk may change.
std::vector<char*> argvOf(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    return argv;
}

TEST(ReadCommandLine, TakesTheNextArgumentAsValueWhateverItLooksLike) {
    std::vector<std::string> arguments = {"./tool", "-cert", "-key", "-key", "k1", "-key", "k2", "-passwd", "",
                                          "-issuer", "-h", "-host", "a,b", "-host", "-x", "-host", "Srv",
                                          "-host", "SRV", "-host", "10.0.0.1"};
    std::vector<char*> argv = argvOf(arguments);
    Request request;
    EXPECT_EQ(readCommandLine(static_cast<int>(argv.size()), argv.data(), request), CommandLine::kRun);
    EXPECT_EQ(request.certificateFile, "-key");
    EXPECT_EQ(request.keyFile, "k2");
    EXPECT_EQ(request.passPhrase, "");
    EXPECT_EQ(request.issuerName, "-h");
    EXPECT_EQ(request.hosts.names, (std::vector<std::string>{"a,b", "-x", "Srv"}));
    EXPECT_EQ(request.hosts.addresses, (std::vector<std::string>{"10.0.0.1"}));
}

// Every -passwd value leaves the argument memory, which other users can
// read; a value of another option that looks the same stays.
TEST(ReadCommandLine, BlanksEveryPassPhraseInTheArguments) {
    std::vector<std::string> arguments = {"./tool", "-passwd", "first secret", "-cert", "-passwd",
                                          "-passwd", "S3cret", "-host", "a"};
    std::vector<char*> argv = argvOf(arguments);
    Request request;
    EXPECT_EQ(readCommandLine(static_cast<int>(argv.size()), argv.data(), request), CommandLine::kRun);
    EXPECT_EQ(request.passPhrase, "S3cret");
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()),
              (std::vector<std::string>{"./tool", "-passwd", "            ", "-cert", "-passwd", "-passwd",
                                        "      ", "-host", "a"}));
}

}  // namespace
}  // namespace kelvo
