/*
 * Checks how a machine's identity becomes lists of host names and addresses with messages, and how
 * the platform code reads that identity. The tests shared by both platforms work on made-up
 * identities: one varies a base machine and compares what discoverHosts gives, the other hands
 * resolveMachineName a scripted resolver. On Windows, a scripted adapter query drives
 * readAdapterSuffixes, and a real reading is checked for leaving no sockets session behind.
 * Elsewhere, suffix conversion is tested by itself, and a full reading runs in a child process
 * with its own resolver files and host name, which sends its findings back as text through a pipe.
 */
#include "hosts/discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "hosts/platform_windows.h"
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hosts/platform_posix.h"
#endif

#include <gtest/gtest.h>

#include "hosts/host_list.h"
#include "hosts/platform.h"

namespace kelvo {

// For readable failures of message comparisons.
void PrintTo(const Message& message, std::ostream* os) {
    *os << (message.channel == Channel::kOutput ? "out: " : "err: ") << testing::PrintToString(message.text);
}

namespace {

using Texts = std::vector<std::string>;
using Messages = std::vector<Message>;
using Kind = PlatformFailure::Kind;

// The channel is part of the comparison, so an expected message with the right text on the wrong
// channel still fails.
Message out(std::string text) { return {Channel::kOutput, std::move(text)}; }
Message err(std::string text) { return {Channel::kError, std::move(text)}; }

// ---------------------------------------------------------------------------
// From the machine's identity to host lists and messages.

// A typical office machine, which every case varies.
MachineIdentity workstation() {
    MachineIdentity identity;
    identity.hostName = "WS01";
    identity.resolutions = {{"WS01", true, {"10.1.2.3", "192.168.1.20"}}};
    identity.networkHostName = "WS01";
    identity.domainName = "corp.example";
    // The first suffix repeats the domain name, so the unchanged machine already shows that a name
    // made twice is listed once.
    identity.dnsSuffixes = {"corp.example", "home.example"};
    return identity;
}

// Names are expected in a fixed order: the host name, then the host name with the domain, then
// with each suffix, and localhost at the end. The loopback address likewise closes the address
// list unless the resolver already gave it.
TEST(Discovery, ListsAndMessagesFollowTheMachinesIdentity) {
    const Texts workstationNames{"WS01", "WS01.corp.example", "WS01.home.example", "localhost"};
    // What remains when the suffixes add nothing beyond the domain.
    const Texts domainOnlyNames{"WS01", "WS01.corp.example", "localhost"};
    const Texts workstationAddresses{"10.1.2.3", "192.168.1.20", "127.0.0.1"};
    // What remains when the domain is unknown and just an adapter's suffix can extend the host
    // name.
    const Texts adapterOnlyNames{"WS01", "WS01.home.example", "localhost"};

    const struct {
        const char* name;
        // A plain function pointer, so the lambdas in the table capture nothing and can change
        // just the identity handed to them.
        void (*adjust)(MachineIdentity&);
        Texts names;
        Texts addresses;
        Messages messages;
    } cases[] = {
        {"typical workstation", [](MachineIdentity&) {}, workstationNames, workstationAddresses, {}},
        // Nothing past the host name counts when it could not be read.
        {"host-name query fails",
         [](MachineIdentity& m) {
             // The base machine's addresses, domain and suffixes stay filled in, which shows that
             // they are passed over and not merely absent. The two numbers of the failure appear
             // in the message in their stored order.
             m.hostName.reset();
             m.failures = {{Kind::kHostName, 6, 10093}};
         },
         {"localhost"}, {"127.0.0.1"}, {err("error on get hostname: (6|10093)\n")}},
        // Nor the network configuration when the name resolves nowhere.
        {"resolution fails", [](MachineIdentity& m) { m.resolutions = {{"WS01", false, {}}}; },
         {"WS01", "localhost"}, {"127.0.0.1"}, {}},
        {"unusable addresses skipped",
         [](MachineIdentity& m) { m.resolutions[0].addresses = {"0.0.0.0", ""}; }, workstationNames,
         {"127.0.0.1"}, {}},
        {"loopback stays at its resolver position",
         [](MachineIdentity& m) { m.resolutions[0].addresses = {"10.0.0.5", "127.0.0.1", "10.0.0.6"}; },
         workstationNames, {"10.0.0.5", "127.0.0.1", "10.0.0.6"}, {}},
        {"network host name differs",
         [](MachineIdentity& m) {
             // A differing network name gets its own run of names after the host name's. The
             // domain is taken out of the suffixes here, so both names ending in corp.example come
             // from domainName.
             m.networkHostName = "WS01-NET";
             m.dnsSuffixes = {"home.example"};
         },
         {"WS01", "WS01.corp.example", "WS01.home.example", "WS01-NET", "WS01-NET.corp.example",
          "WS01-NET.home.example", "localhost"},
         workstationAddresses, {}},
        {"network host name differs only in case", [](MachineIdentity& m) { m.networkHostName = "ws01"; },
         workstationNames, workstationAddresses, {}},
        {"network host name empty", [](MachineIdentity& m) { m.networkHostName = ""; }, workstationNames,
         workstationAddresses, {}},
        {"no domain and only empty suffixes",
         [](MachineIdentity& m) {
             // An empty domain or suffix must add no name at all, not "WS01." with a bare dot.
             m.domainName = "";
             m.dnsSuffixes = {"", ""};
         },
         {"WS01", "localhost"}, workstationAddresses, {}},
        {"one suffix three times", [](MachineIdentity& m) { m.dnsSuffixes = {"corp.example", "corp.example"}; },
         domainOnlyNames, workstationAddresses, {}},
        {"suffix not convertible",
         [](MachineIdentity& m) { m.failures = {{Kind::kSuffixConversion, 42, 0, "\xe4\xbe\x8b.example"}}; },
         workstationNames, workstationAddresses, {err("err: 42 fail to convert DNS Suffix: \xe4\xbe\x8b.example\n")}},
        {"suffix buffer not obtained",
         [](MachineIdentity& m) {
             // A suffix that failed is named in the failure and missing from dnsSuffixes, so it
             // gives a message but no host name. This kind prints a fixed text where a conversion
             // failure prints its number.
             m.dnsSuffixes = {"corp.example"};
             m.failures = {{Kind::kSuffixMemory, 0, 0, "home.example"}};
         },
         domainOnlyNames, workstationAddresses, {err("err: \"no memory\" fail to convert DNS Suffix: home.example\n")}},
        {"adapter list overflows on every try",
         [](MachineIdentity& m) {
             // Without adapter data the domain name still counts, so WS01.corp.example stays in
             // the list.
             m.dnsSuffixes = {};
             m.failures = {{Kind::kAdapterQuery, 111}};
         },
         domainOnlyNames, workstationAddresses, {out("Call to GetAdaptersAddresses failed with error: 111 ret: 0\n")}},
        {"no adapter data",
         [](MachineIdentity& m) {
             m.dnsSuffixes = {};
             m.failures = {{Kind::kNoAdapterData}};
         },
         domainOnlyNames, workstationAddresses, {out("\tNo addresses were found for the requested parameters\n")}},
        {"adapter query fails",
         [](MachineIdentity& m) {
             // The same kind of failure as the overflow above: the number alone differs in the
             // message, and "ret: 0" marks that a query was made.
             m.dnsSuffixes = {};
             m.failures = {{Kind::kAdapterQuery, 87}};
         },
         domainOnlyNames, workstationAddresses, {out("Call to GetAdaptersAddresses failed with error: 87 ret: 0\n")}},
        {"network parameters sizing fails",
         [](MachineIdentity& m) {
             // Failed network parameters leave both the network host name and the domain empty,
             // while the adapters' suffix is still used.
             m.networkHostName = m.domainName = "";
             m.dnsSuffixes = {"home.example"};
             m.failures = {{Kind::kNetworkParamsSizing, 87}};
         },
         adapterOnlyNames, workstationAddresses, {out("GetNetworkParams sizing failed with error 87\n")}},
        {"network parameters query fails",
         [](MachineIdentity& m) {
             m.networkHostName = m.domainName = "";
             m.dnsSuffixes = {"home.example"};
             m.failures = {{Kind::kNetworkParams, 122}};
         },
         adapterOnlyNames, workstationAddresses, {out("GetNetworkParams failed with error 122\n")}},
        {"network parameters buffer not obtained",
         [](MachineIdentity& m) {
             m.networkHostName = m.domainName = "";
             m.dnsSuffixes = {"home.example"};
             m.failures = {{Kind::kNetworkParamsMemory}};
         },
         adapterOnlyNames, workstationAddresses, {out("Memory allocation error\n")}},
        {"first adapter buffer not obtained",
         [](MachineIdentity& m) {
             // One memory failure gives two messages, the second with "ret: -1" where a failed
             // query has "ret: 0".
             m.dnsSuffixes = {};
             m.failures = {{Kind::kAdapterMemory, 0}};
         },
         domainOnlyNames, workstationAddresses,
         {out("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n"),
          out("Call to GetAdaptersAddresses failed with error: 0 ret: -1\n")}},
        {"adapter buffer not obtained after a network parameters failure",
         [](MachineIdentity& m) {
             // With neither domain nor suffixes the host name stands alone. The memory failure
             // holds the same 87 as the sizing failure before it, and its second message prints
             // that number.
             m.networkHostName = m.domainName = "";
             m.dnsSuffixes = {};
             m.failures = {{Kind::kNetworkParamsSizing, 87}, {Kind::kAdapterMemory, 87}};
         },
         {"WS01", "localhost"}, workstationAddresses,
         {out("GetNetworkParams sizing failed with error 87\n"),
          out("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n"),
          out("Call to GetAdaptersAddresses failed with error: 87 ret: -1\n")}},
        {"messages of both channels in the order of their failures",
         [](MachineIdentity& m) {
             // Three failures give four messages, and the channels are not sorted apart: both
             // error lines come before the output lines because their failures do.
             m.dnsSuffixes = {};
             m.failures = {{Kind::kSuffixConversion, 84, 0, "a.example"},
                           {Kind::kSuffixMemory, 0, 0, "b.example"},
                           {Kind::kAdapterMemory, 111}};
         },
         domainOnlyNames, workstationAddresses,
         {err("err: 84 fail to convert DNS Suffix: a.example\n"),
          err("err: \"no memory\" fail to convert DNS Suffix: b.example\n"),
          out("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n"),
          out("Call to GetAdaptersAddresses failed with error: 111 ret: -1\n")}},
        // A Linux node name may be fully qualified: the machine is named as
        // Windows names it, and either name may give the addresses.
        {"fully qualified host name",
         [](MachineIdentity& m) {
             // The name is split at its first dot: the short name leads the list and the full one
             // follows. The domain and first suffix then make the same full name again, which is
             // dropped, so the lists equal the base machine's.
             m.hostName = m.networkHostName = "WS01.corp.example";
             m.resolutions[0].name = "WS01.corp.example";
         },
         workstationNames, workstationAddresses, {}},
        {"fully qualified host name in another domain",
         [](MachineIdentity& m) {
             // The full name from the host itself comes before the names made from the domain and
             // the suffixes.
             m.hostName = m.networkHostName = "WS01.lab.example";
             m.resolutions[0].name = "WS01.lab.example";
         },
         {"WS01", "WS01.lab.example", "WS01.corp.example", "WS01.home.example", "localhost"},
         workstationAddresses, {}},
        {"fully qualified host name known only by its short name",
         [](MachineIdentity& m) {
             // The failed try goes in front of the base machine's entry for WS01, so the addresses
             // have to come from the second resolution.
             m.hostName = m.networkHostName = "WS01.corp.example";
             m.resolutions.insert(m.resolutions.begin(), {"WS01.corp.example", false, {}});
         },
         workstationNames, workstationAddresses, {}},
        {"fully qualified host name, neither name resolves",
         [](MachineIdentity& m) {
             // Both forms of the host's own name are still listed, but WS01.home.example is not,
             // since the suffixes do not count when no name resolves.
             m.hostName = m.networkHostName = "WS01.corp.example";
             m.resolutions = {{"WS01.corp.example", false, {}}, {"WS01", false, {}}};
         },
         {"WS01", "WS01.corp.example", "localhost"}, {"127.0.0.1"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new base machine for every case, so no adjustment carries over into the next one.
        MachineIdentity identity = workstation();
        c.adjust(identity);
        const DiscoveredHosts discovered = discoverHosts(identity);
        EXPECT_EQ(discovered.lists.names, c.names);
        EXPECT_EQ(discovered.lists.addresses, c.addresses);
        EXPECT_EQ(discovered.messages, c.messages);
    }
}

// Names are tried until one resolves, through the platform's resolver.
TEST(Discovery, TriesTheShortNameOfAFullyQualifiedHostName) {
    // The second try is the part before the first dot. A name without a dot has no second try, and
    // neither has one that starts with a dot, as its first label would be empty.
    const struct {
        const char* hostName;
        Texts resolving;  // the names the scripted resolver knows
        Texts tried;
        bool resolved;
    } cases[] = {
        {"WS01", {"WS01"}, {"WS01"}, true},
        {"WS01", {}, {"WS01"}, false},
        {"WS01.corp.example", {"WS01.corp.example", "WS01"}, {"WS01.corp.example"}, true},
        {"WS01.corp.example", {"WS01"}, {"WS01.corp.example", "WS01"}, true},
        {"WS01.corp.example", {}, {"WS01.corp.example", "WS01"}, false},
        {".corp.example", {}, {".corp.example"}, false},  // no label before the dot
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostName);
        MachineIdentity identity;
        identity.hostName = c.hostName;
        Texts tried;
        // The scripted resolver notes each name it is asked for, so the test can also see that
        // asking stops at the first name that resolves.
        const bool resolved = resolveMachineName(identity, [&](const std::string& name) {
            tried.push_back(name);
            const bool known = std::find(c.resolving.begin(), c.resolving.end(), name) != c.resolving.end();
            return NameResolution{name, known, known ? Texts{"192.0.2.1"} : Texts{}};
        });
        EXPECT_EQ(resolved, c.resolved);
        EXPECT_EQ(tried, c.tried);
        // Every try leaves one resolution behind, failed ones included. A differing count ends the
        // test here, before back() could be called on an empty list.
        ASSERT_EQ(identity.resolutions.size(), c.tried.size());
        // The last resolution decides the outcome, since nothing is tried after a success.
        EXPECT_EQ(identity.resolutions.back().resolved, c.resolved);
    }
}

#ifdef _WIN32
// ---------------------------------------------------------------------------
// The Windows adapter query, over a scripted GetAdaptersAddresses.

// Answers as GetAdaptersAddresses does for an adapter list that needs the
// given sizes at successive queries (the last one repeats), and keeps the
// arguments it was given.
class ScriptedAdapterList {
public:
    // At least one size is needed, because query reads the last entry once the list is used up.
    explicit ScriptedAdapterList(std::vector<ULONG> sizes) : sizes_(std::move(sizes)) {}

    // The buffer size at each call, in call order; its length also serves query as the number of
    // the current call.
    std::vector<ULONG> offeredSizes;
    std::vector<std::pair<ULONG, ULONG>> familiesAndFlags;

    // Plays one call of the system function: a buffer that is too small gets the needed size
    // written back and the overflow error, with the adapters left untouched, and a sufficient one
    // gets a linked list of four adapters.
    ULONG query(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* adapters, ULONG* size) {
        familiesAndFlags.emplace_back(family, flags);
        // Noted before the size can be overwritten below, so the record holds what the caller
        // offered.
        offeredSizes.push_back(*size);
        // The call just noted picks its own size, and later calls stay at the last one: for the
        // sizes 20000 and 25000, the third call takes index min(3, 2) - 1 = 1, which is 25000.
        const ULONG needed = sizes_[std::min(offeredSizes.size(), sizes_.size()) - 1];
        if (*size < needed) {
            *size = needed;
            return ERROR_BUFFER_OVERFLOW;
        }
        // One suffix for each outcome: two plain ones, one the C locale cannot convert, and an
        // empty one. The literals live as long as the program, so the pointers stored in the
        // adapters stay valid after this call returns.
        const wchar_t* const suffixes[] = {L"corp.example", L"\u4f8b.example", L"", L"home.example"};
        const size_t count = sizeof suffixes / sizeof suffixes[0];
        for (size_t i = 0; i < count; ++i) {
            adapters[i] = IP_ADAPTER_ADDRESSES{};
            adapters[i].DnsSuffix = const_cast<wchar_t*>(suffixes[i]);
            // The entries lie side by side in the caller's buffer and are chained in order; the
            // null pointer in the last one ends the walk.
            adapters[i].Next = i + 1 < count ? &adapters[i + 1] : nullptr;
        }
        return NO_ERROR;
    }

private:
    std::vector<ULONG> sizes_;
};

// The first offer is 15000 bytes, and each further one is the size the last overflow asked for. In
// the last case the list grows to 20000, 25000 and 30000, so the third offer of 25000 is still too
// small and no fourth is made.
TEST(WindowsAdapters, OverflowsAreRetriedWithTheSizeAskedForAtMostThreeTimes) {
    const struct {
        std::vector<ULONG> listSizes;
        std::vector<ULONG> offered;
        bool listed;
    } cases[] = {
        {{15000}, {15000}, true},
        {{15001}, {15000, 15001}, true},
        {{20000, 25000}, {15000, 20000, 25000}, true},
        {{20000, 25000, 30000}, {15000, 20000, 25000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered.size());
        ScriptedAdapterList list(c.listSizes);
        MachineIdentity identity;
        // The list is captured by reference, so the sizes and flags noted during the calls can be
        // checked afterwards.
        readAdapterSuffixes([&list](ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* adapters,
                                    ULONG* size) { return list.query(family, flags, adapters, size); },
                            NO_ERROR, identity);
        EXPECT_EQ(list.offeredSizes, c.offered);
        for (const auto& familyAndFlags : list.familiesAndFlags) {
            EXPECT_EQ(familyAndFlags.first, static_cast<ULONG>(AF_UNSPEC));
            EXPECT_EQ(familyAndFlags.second, static_cast<ULONG>(GAA_FLAG_INCLUDE_PREFIX));
        }
        // Giving up leaves no suffixes and a single failure with the overflow error of the last
        // try.
        if (!c.listed) {
            EXPECT_EQ(identity.dnsSuffixes, Texts{});
            ASSERT_EQ(identity.failures.size(), 1u);
            EXPECT_EQ(identity.failures[0].kind, Kind::kAdapterQuery);
            EXPECT_EQ(identity.failures[0].error, ERROR_BUFFER_OVERFLOW);
            continue;
        }
        // The C locale has no byte for U+4F8B; the empty suffix is no suffix.
        EXPECT_EQ(identity.dnsSuffixes, (Texts{"corp.example", "home.example"}));
        // Four adapters give two suffixes and one failure: the empty suffix is left out without a
        // failure of its own.
        ASSERT_EQ(identity.failures.size(), 1u);
        EXPECT_EQ(identity.failures[0].kind, Kind::kSuffixConversion);
        EXPECT_EQ(identity.failures[0].error, EILSEQ);
        EXPECT_EQ(identity.failures[0].suffix, printableWideText(L"\u4f8b.example"));
    }
}

// ---------------------------------------------------------------------------
// The Windows sockets session.

// True when this process holds no Windows Sockets session: shutting one down
// then fails with WSANOTINITIALISED. Where one is held, it is shut down.
bool holdsNoSocketsSession() {
    // The error is asked for right after the failed shutdown, before another sockets call could
    // replace it.
    return WSACleanup() == SOCKET_ERROR && WSAGetLastError() == WSANOTINITIALISED;
}

TEST(WindowsMachineIdentity, HoldsWindowsSocketsOnlyWhileReading) {
    // Has to hold before the reading: a session already open would let the host name be read even
    // if readMachineIdentity opened none, and the last check would then measure the wrong session.
    ASSERT_TRUE(holdsNoSocketsSession()) << "a sockets session was open before the identity was read";
    const MachineIdentity identity = readMachineIdentity();
    // gethostname answers only inside a session.
    EXPECT_TRUE(identity.hostName.has_value());
    // Looks for a host-name failure separately, so that a failing run also prints its error
    // number.
    for (const PlatformFailure& failure : identity.failures)
        EXPECT_NE(failure.kind, Kind::kHostName) << "error " << failure.error;
    EXPECT_TRUE(holdsNoSocketsSession()) << "the sockets session outlived the reading";
}

#else
// ---------------------------------------------------------------------------
// The POSIX platform file.

TEST(PosixMachineIdentity, ConvertsSuffixesByTheCLocaleRule) {
    // Text up to U+00FF becomes one byte for each character: the two bytes c3 a9 turn into e9, and
    // c3 bf into ff, the highest that fits. U+0100 is the first character beyond and fails with
    // EILSEQ.
    const struct {
        const char* entry;
        int error;
        const char* suffix;
    } cases[] = {
        {"corp.example", 0, "corp.example"},
        {"caf\xc3\xa9.example", 0, "caf\xe9.example"},
        {"\xc3\xbf", 0, "\xff"},
        {"\xc4\x80.example", EILSEQ, ""},        // U+0100
        {"corp.\xe4\xbe\x8b", EILSEQ, ""},        // U+4F8B
        {"\xf0\x9f\x98\x80.example", EILSEQ, ""},  // U+1F600
        // Bytes that are not UTF-8 stand for themselves.
        {"caf\xe9.example", 0, "caf\xe9.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        std::string suffix;
        // Cleared so that an EILSEQ left by the case before cannot pass for this case's error.
        errno = 0;
        const bool converted = suffixFromResolverEntry(c.entry, suffix);
        // A successful conversion may leave any value in errno, so errno is looked at after a
        // failure alone.
        EXPECT_EQ(converted ? 0 : errno, c.error);
        if (c.error == 0) {
            EXPECT_EQ(suffix, c.suffix);
        }
    }
}

// Runs report() in a child process with its own mount and host-name
// namespaces, where the given texts are bind-mounted on /etc/resolv.conf and
// /etc/hosts and the host name is set; gives what report() returned, or
// nothing where the namespaces cannot be made (needs root). With no resolver
// text, /etc/resolv.conf is the child's own memory, which opens but cannot be
// read (EIO at its unmapped first page).
std::optional<std::string> inControlledResolver(const char* resolvConf, const std::string& hosts,
                                                const std::string& hostName, std::string (*report)()) {
    // Writable arrays, because mkstemp puts the real name in place of the X characters; the mounts
    // and unlink calls below then use that name.
    char resolvPath[] = "/tmp/discovery-resolv-XXXXXX";
    char hostsPath[] = "/tmp/discovery-hosts-XXXXXX";
    const auto writeTemporary = [](char* path, const std::string& text) {
        const int file = mkstemp(path);
        if (file < 0) return false;
        // A short write counts as a failure, so the child never runs on half a file.
        const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(file);
        return written;
    };
    const bool written = writeTemporary(resolvPath, resolvConf != nullptr ? resolvConf : "") &&
                         writeTemporary(hostsPath, hosts);
    // The child writes its report to the second end and the parent reads it from the first.
    int channel[2];
    if (!written || pipe(channel) != 0) {
        unlink(resolvPath);
        unlink(hostsPath);
        ADD_FAILURE() << "cannot set up the child: " << std::strerror(errno);
        return std::nullopt;
    }
    // An exit status of its own, so the parent can tell a machine that does not allow the setup
    // from a report that failed to arrive, which ends with 1.
    constexpr int kNoNamespaces = 77;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // The order matters: the child first leaves the shared namespaces, then makes its mounts
        // private so that they do not spread back to the system, and then puts the files and the
        // host name in place. The first step that fails ends the chain.
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(resolvConf != nullptr ? resolvPath : "/proc/self/mem", "/etc/resolv.conf", nullptr, MS_BIND,
                  nullptr) != 0 ||
            mount(hostsPath, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            sethostname(hostName.c_str(), hostName.size()) != 0)
            _exit(kNoNamespaces);
        // Runs after the setup, so the resolver configuration it reads is the one mounted above.
        const std::string text = report();
        const bool sent = write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // Leaves by _exit so that the child neither runs the exit handlers nor flushes the output
        // buffers it copied from the test program.
        _exit(sent ? 0 : 1);
    }
    // The parent has to give up its own writing end: while it stays open, the loop below would
    // never see the end of the data.
    close(channel[1]);
    std::string text;
    char chunk[512];
    // Reads to the end before waiting for the child. The other way round, a report larger than the
    // pipe holds would block the child in write and the parent in waitpid.
    for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(resolvPath);
    unlink(hostsPath);
    // Empty just for a setup that was not possible, which the caller turns into a skip. Any other
    // bad ending fails the test below, and whatever text arrived is still returned.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

// The identity the POSIX platform reads, a line for each part: the host name
// and "[domain]" (or the network host name where it differs), each name tried
// with its addresses, each suffix, each failure.
std::string reportMachineIdentity() {
    const MachineIdentity identity = readMachineIdentity();
    std::string report = identity.hostName.value_or("(no host name)");
    // Compared while the report holds nothing but the host name, so this has to come before the
    // domain is added. An unread network configuration shows up here as "network:" with nothing
    // after it.
    if (identity.networkHostName != report) report += " network:" + identity.networkHostName;
    report += " [" + identity.domainName + "]\n";
    for (const NameResolution& resolution : identity.resolutions) {
        report += "resolved " + resolution.name + ":";
        if (!resolution.resolved) report += " no";
        for (const std::string& address : resolution.addresses) report += " " + address;
        report += "\n";
    }
    for (const std::string& suffix : identity.dnsSuffixes) report += "suffix " + suffix + "\n";
    // The kind is written as its number, followed by the error and the suffix. The blank before
    // the suffix stays when there is none, which is why some expected lines end in a blank.
    for (const PlatformFailure& failure : identity.failures)
        report += "failure " + std::to_string(static_cast<int>(failure.kind)) + " " +
                  std::to_string(failure.error) + " " + failure.suffix + "\n";
    return report;
}

TEST(PosixMachineIdentity, ReadsTheResolverConfiguration) {
    // Addresses of either family and of growing text length; only the IPv4
    // ones count.
    const std::string hosts =
        "127.0.0.1 localhost\n"
        "fd00::5 ws01\n"
        "10.1.2.3 ws01\n"
        "192.168.100.200 ws02.corp.example\n";
    // Builds the start of a failure line from the enumerator, so the expected texts follow if the
    // numbers behind the kinds change.
    const auto failure = [](Kind kind, int error) {
        return "failure " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(error);
    };
    const std::string conversionFailure = failure(Kind::kSuffixConversion, EILSEQ);
    // Each case gives a resolver text and a host name and expects the whole report. For
    // ws01.lab.example, which the hosts text lacks, the first try is reported with "no" and the
    // short name ws01 then gives the address, while the domain still comes from the full name.
    const struct {
        const char* name;
        const char* resolvConf;
        const char* hostName;
        std::string report;
    } cases[] = {
        {"domain line", "domain corp.example\nnameserver 127.0.0.1\n", "ws01",
         "ws01 [corp.example]\nresolved ws01: 10.1.2.3\nsuffix corp.example\n"},
        {"search list", "search corp.example home.example\nnameserver 127.0.0.1\n", "ws01",
         "ws01 [corp.example]\nresolved ws01: 10.1.2.3\nsuffix corp.example\nsuffix home.example\n"},
        {"the later of domain and search wins", "domain a.example\nsearch b.example c.example\n", "ws01",
         "ws01 [b.example]\nresolved ws01: 10.1.2.3\nsuffix b.example\nsuffix c.example\n"},
        {"no domain at all", "nameserver 127.0.0.1\n", "ws01", "ws01 []\nresolved ws01: 10.1.2.3\n"},
        {"search entries beyond ASCII",
         "search corp.example \xe4\xbe\x8b.example caf\xc3\xa9.example\nnameserver 127.0.0.1\n", "ws01",
         "ws01 [corp.example]\nresolved ws01: 10.1.2.3\nsuffix corp.example\nsuffix caf\xe9.example\n" +
             conversionFailure + " \xe4\xbe\x8b.example\n"},
        // The resolver derives its domain from a fully qualified host name.
        {"fully qualified name that resolves", "nameserver 127.0.0.1\n", "ws02.corp.example",
         "ws02.corp.example [corp.example]\nresolved ws02.corp.example: 192.168.100.200\nsuffix corp.example\n"},
        {"fully qualified name known by its short name", "nameserver 127.0.0.1\n", "ws01.lab.example",
         "ws01.lab.example [lab.example]\nresolved ws01.lab.example: no\nresolved ws01: 10.1.2.3\n"
         "suffix lab.example\n"},
        // The network configuration is not read for a name that resolves nowhere.
        {"no name resolves", "domain corp.example\nnameserver 127.0.0.1\n", "ws03",
         "ws03 network: []\nresolved ws03: no\n"},
        // A numeric host name resolves without the resolver, which is then
        // read by the network configuration alone: its failure carries the
        // resolver's own errno value.
        {"resolver configuration cannot be read", nullptr, "10.1.2.3",
         "10.1.2.3 network: []\nresolved 10.1.2.3: 10.1.2.3\n" + failure(Kind::kNetworkParams, EIO) + " \n" +
             failure(Kind::kNoAdapterData, 0) + " \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> report =
            inControlledResolver(c.resolvConf, hosts, c.hostName, reportMachineIdentity);
        // Tested before the report is looked into. The skip returns from the whole test, so
        // without the needed rights it ends at the first case.
        if (!report) GTEST_SKIP() << "needs private mount and host-name namespaces (root)";
        EXPECT_EQ(*report, c.report);
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace kelvo
