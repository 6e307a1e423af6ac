#include "app/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/host_list.h"
#include "tests/support/console_text.h"

namespace kelvo {
namespace {

// Runs the walk on arguments that end it before the pipeline starts.
struct Walk {
    int result;
    std::string output;
};

// An argument vector over arguments, which the walk may change.
std::vector<char*> argvOf(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    return argv;
}

Walk walk(std::vector<std::string> arguments) {
    std::vector<char*> argv = argvOf(arguments);
    ::testing::internal::CaptureStdout();
    const int result = runCommandLine(static_cast<int>(argv.size()), argv.data());
    return {result, ::testing::internal::GetCapturedStdout()};
}

TEST(RunCommandLine, EndsBeforeTheRunOnHelpOrARejectedArgument) {
    const std::string rejected = "Invalid option: \"%s\". (check parameter arguments)\n\n";
    const struct {
        std::vector<std::string> arguments;
        int result;
        const char* rejectedArgument;  // null: help
    } cases[] = {
        {{"./tool", "-h"}, 0, nullptr},
        {{"./tool", "-help"}, 0, nullptr},
        {{"./tool", "-h", "-bogus"}, 0, nullptr},
        {{"./tool", "-x"}, -1, "-x"},
        {{"./tool", "-x", "-h"}, -1, "-x"},
        {{"./tool", "-H"}, -1, "-H"},
        {{"./tool", "--help"}, -1, "--help"},
        {{"./tool", "-cert"}, -1, "-cert"},
        {{"./tool", "-host", "a", "plain"}, -1, "plain"},
        {{"./tool", "-cert=x"}, -1, "-cert=x"},
        {{"./tool", ""}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Walk result = walk(c.arguments);
        EXPECT_EQ(result.result, c.result);
        std::string expected;
        if (c.rejectedArgument != nullptr)
            expected = "Invalid option: \"" + std::string(c.rejectedArgument) +
                       "\". (check parameter arguments)\n\n";
        EXPECT_EQ(result.output, expected + test::usageText("./tool"));
    }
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

TEST(RunCommandLine, NamesTheProgramAsInvoked) {
    const Walk result = walk({"C:\\Tools\\kelvo certificates.exe", "-help"});
    EXPECT_EQ(result.output.rfind("Usage:\nC:\\Tools\\kelvo certificates.exe [-cert file]", 0), 0u);
}

}  // namespace
}  // namespace kelvo
