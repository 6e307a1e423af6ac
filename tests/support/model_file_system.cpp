/*
 * An in-memory file system that numbers the calls made to it and can bring one fault to a chosen
 * call. Each operation runs through step, which logs it, applies the fault and otherwise lets the
 * operation set its result and errno. Changes of names and attributes go through apply, which
 * alters the live tree and queues them; flush and flushFolder move that queue into the durable
 * tree, and flush also saves the file's content. A crash is worked out from the durable state plus
 * part of what was still unflushed. A run lies between beginRun and endRun, after which calls
 * fail.
 */
#include "tests/support/model_file_system.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "output/commit_record.h"
#include "fs/path_names.h"
#include "process/pending_files.h"

namespace kelvo::test {

namespace {

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

// Folders are numbered apart from files, on the same volume.
constexpr std::uint64_t kFirstFolderNumber = std::uint64_t{1} << 40;

// Call names carry the last component, so that a logged call reads the same whatever folder the
// file is in.
std::string lastOf(const std::string& name) { return path::splitName(name).last; }

}  // namespace

// The starting disk counts as fully flushed: a crash before the first change gives it back as it
// was. Streams have no durable content.
ModelFileSystem::ModelFileSystem(Disk disk) : live_(std::move(disk)) {
    durableTree_ = live_.tree;
    for (const auto& [node, data] : live_.nodes)
        if (!data.stream) durableContent_[node] = data.content;
}

// The observer holds a pointer to this object, which must not outlive it.
ModelFileSystem::~ModelFileSystem() { observeHolds(nullptr, nullptr); }

// Entries come from addFile and addLink alone. Adding a folder a second time replaces it together
// with its entries, so folders have to be added before their files.
void ModelFileSystem::addFolder(Disk& disk, const std::string& folder, Folder rules) {
    rules.entries.clear();
    disk.tree.folders[folder] = rules;
}

// Edits the disk directly and queues nothing, so it is meant for a disk that is still being set
// up. The folder must have been added before; at throws otherwise.
std::uint64_t ModelFileSystem::addFile(Disk& disk, const std::string& name, const std::string& content,
                                       Attributes attributes) {
    const path::Split split = path::splitName(name);
    const std::uint64_t node = disk.nextNode++;
    disk.nodes[node].content = content;
    disk.tree.attributes[node] = attributes;
    disk.tree.folders.at(split.folder).entries[split.last] = node;
    return node;
}

// A link is a node with a non-empty linkTo, which is the test for a link everywhere in the model.
std::uint64_t ModelFileSystem::addLink(Disk& disk, const std::string& name, const std::string& target,
                                       Attributes attributes) {
    const std::uint64_t node = addFile(disk, name, "", attributes);
    disk.nodes[node].linkTo = target;
    return node;
}

// Gives 0 when the folder or the entry is missing. The folder is looked up as written, without
// regard to second names, and a link gives its own node.
std::uint64_t ModelFileSystem::nodeAt(const Disk& disk, const std::string& name) {
    const path::Split split = path::splitName(name);
    const auto folder = disk.tree.folders.find(split.folder);
    if (folder == disk.tree.folders.end()) return 0;
    const auto entry = folder->second.entries.find(split.last);
    return entry == folder->second.entries.end() ? 0 : entry->second;
}

// Arms a single fault, replacing an earlier one. The error matters to kFail alone.
void ModelFileSystem::faultAt(int call, Fault fault, int error) {
    faultCall_ = call;
    fault_ = fault;
    error_ = error;
}

void ModelFileSystem::beginRun() { observeHolds(&ModelFileSystem::holdChanged, this); }

// The observer goes first, so that an interruption still waiting for a hold to end is carried out
// here exactly once. Handles and locks are then dropped, as the system does when a process ends.
void ModelFileSystem::endRun() {
    observeHolds(nullptr, nullptr);
    if (interruptionWaiting_ && !dead_) interrupt();
    dead_ = true;
    open_.clear();
    locks_.clear();
}

// A plain function with the model passed as context. An interruption that came during a hold takes
// effect when the hold is released.
void ModelFileSystem::holdChanged(bool held, void* context) {
    auto* self = static_cast<ModelFileSystem*>(context);
    self->holdActive_ = held;
    if (!held && self->interruptionWaiting_ && !self->dead_) self->interrupt();
}

// Runs one call of the model. The name is logged first, so calls attempted after the run is dead
// show up in the log too, although they fail with EIO. subject is the file name that kSwapForLink
// acts on; calls without such a name leave it empty.
template <typename Call>
bool ModelFileSystem::step(std::string name, Call&& call, const std::string& subject) {
    callNames_.push_back(std::move(name));
    if (dead_) {
        errno = EIO;
        return false;
    }
    if (calls() == faultCall_) {
        faultMet_ = true;
        switch (fault_) {
            // The call does not run, so the disk is as it was before.
            case Fault::kFail: errno = error_; return false;
            case Fault::kCrashBefore:
                crash();
                errno = EIO;
                return false;
            case Fault::kCrashAfter:
                // The effects are in place when the crash takes its copies, yet the caller is told
                // of a failure. After a flush, for example, the content is already durable.
                call();
                crash();
                errno = EIO;
                return false;
            case Fault::kInterrupt:
                interruptionWaiting_ = true;
                // Within a hold the call goes on normally and holdChanged carries out the
                // interruption later; outside one, the run ends before this call has any effect.
                if (!holdActive_) {
                    interrupt();
                    errno = EIO;
                    return false;
                }
                break;
            case Fault::kOutOfMemory:
                // Thrown while another exception unwinds, or from a
                // destructor, it would end the test process itself.
                if (throwingAllowed_ && std::uncaught_exceptions() == 0) throw std::bad_alloc();
                // The exception could not be thrown here, so the fault counts as not met and the
                // call runs as usual.
                faultMet_ = false;
                break;
            // The flag stays set, so later tryLock calls fail as well, not just this one.
            case Fault::kTimeOut: locksBusy_ = true; break;
            case Fault::kLockFileRemoved: removeLockFiles(); break;
            case Fault::kSwapForLink:
                // With no name there is nothing to swap.
                if (subject.empty()) faultMet_ = false;
                else swapForLink(subject);
                break;
            case Fault::kNone: break;
        }
    }
    return call();
}

// Another user (whom the folder lets change names) renames whatever has
// the name away and puts a link there.
void ModelFileSystem::swapForLink(const std::string& subject) {
    const path::Split split = path::splitName(subject);
    const auto folder = live_.tree.folders.find(realFolder(split.folder));
    if (folder == live_.tree.folders.end()) {
        faultMet_ = false;
        return;
    }
    const std::uint64_t link = newNode(false);
    live_.nodes.at(link).linkTo = swapTarget_;
    // The file moved away keeps its node, so handles already open still reach it, while the name
    // now leads to the link. Both changes are queued like the run's own, so a crash may keep or
    // lose them.
    const auto moved = folder->second.entries.find(split.last);
    if (moved != folder->second.entries.end())
        apply({Operation::kRename, folder->first, split.last, folder->first, split.last + ".moved-away", moved->second, {}});
    apply({Operation::kCreate, folder->first, split.last, {}, {}, link, {0777, swapOwner_, swapOwner_}});
}

// Replaces a second name of a folder by the name the tree uses; a name without such an entry comes
// back unchanged.
std::string ModelFileSystem::realFolder(const std::string& folder) const {
    const auto second = live_.secondNames.find(folder);
    return second == live_.secondNames.end() ? folder : second->second;
}

// Goes one step: a target that is itself a link is given as that link's node. A dangling link
// gives 0.
std::uint64_t ModelFileSystem::followed(std::uint64_t link) const {
    const path::Split split = path::splitName(live_.nodes.at(link).linkTo);
    const auto folder = live_.tree.folders.find(realFolder(split.folder));
    if (folder == live_.tree.folders.end()) return 0;
    const auto entry = folder->second.entries.find(split.last);
    return entry == folder->second.entries.end() ? 0 : entry->second;
}

void ModelFileSystem::removeLockFiles() {
    // Collected first, because apply erases from the very maps this loop walks. Locks go by node,
    // so one held on a removed file does not block a new file of the same name.
    std::vector<Operation> removals;
    for (const auto& [folder, rules] : live_.tree.folders) {
        const auto entry = rules.entries.find(kelvo::kLockFileName);
        if (entry != rules.entries.end())
            removals.push_back({Operation::kRemove, folder, entry->first, {}, {}, entry->second, {}});
    }
    for (const Operation& removal : removals) apply(removal);
}

void ModelFileSystem::crash() {
    // crashOutcomes works from these copies and returns nothing until crashed_ is set, so both
    // must come before the call below. Since it does not read live_, the other outcomes stay
    // available after live_ is replaced.
    crashTree_ = durableTree_;
    crashContent_ = durableContent_;
    crashPending_ = pending_;
    crashDisk_ = live_;
    crashed_ = true;
    dead_ = true;
    const std::vector<CrashOutcome> outcomes = crashOutcomes();
    // Until a test picks one: every operation and every write kept.
    live_ = outcomes.empty() ? live_ : outcomes.front().disk;
}

// Ends the run as an interruption handler would: the registered pending files are removed, then
// the run is dead. Unlike after a crash, the live disk keeps all unflushed changes.
void ModelFileSystem::interrupt() {
    std::vector<std::string> names;
    visitPendingFiles([](const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); },
                      &names);
    for (const std::string& name : names) {
        std::string folder, last;
        // A file that is already gone, or that the folder's rules protect, is passed over and the
        // rest are still removed.
        std::uint64_t node = 0;
        if (find(name, folder, last, node) && node != 0 && mayUnlink(folder, node))
            apply({Operation::kRemove, folder, last, {}, {}, node, {}});
    }
    interruptionWaiting_ = false;
    interrupted_ = true;
    dead_ = true;
}

// Builds the disks a crash could leave, by laying a prefix of the queued operations over the
// durable tree and choosing which changed files had their content written. With 5 queued
// operations and 2 dirty files, the prefixes are 5, 0 and 2 and the choices are both files,
// neither, and each one alone: 3 * 4 = 12 disks before equal ones are dropped.
std::vector<ModelFileSystem::CrashOutcome> ModelFileSystem::crashOutcomes() const {
    std::vector<CrashOutcome> outcomes;
    if (!crashed_) return outcomes;
    const size_t total = crashPending_.size();
    // The full prefix comes first because crash takes the first outcome as the one with everything
    // kept. With an empty queue both values are 0 and unique leaves one.
    std::vector<size_t> prefixes = {total, 0};
    if (total >= 2) prefixes.push_back(total / 2);
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());

    // Content that may have reached the disk: what the file held at the
    // crash (the system writes dirty data back whenever it likes; a started
    // flush saw the same or less).
    std::map<std::uint64_t, std::string> written;
    for (const auto& [node, data] : crashDisk_.nodes)
        if (!data.stream) written[node] = data.content;
    std::vector<std::uint64_t> dirty;
    // A file without durable content compares as empty, so a new file that nothing was written to
    // is not dirty.
    for (const auto& [node, content] : written) {
        const auto durable = crashContent_.find(node);
        if (durable == crashContent_.end() ? !content.empty() : durable->second != content) dirty.push_back(node);
    }
    // Everything written comes first, for the same reason as with the prefixes. From two dirty
    // files on, each is also left out in turn, which shows a missing flush of that one file.
    std::vector<std::set<std::uint64_t>> doneChoices = {{dirty.begin(), dirty.end()}, {}};
    if (dirty.size() >= 2) {
        for (const std::uint64_t missing : dirty) {
            std::set<std::uint64_t> done(dirty.begin(), dirty.end());
            done.erase(missing);
            doneChoices.push_back(done);
        }
    }
    // With nothing dirty both choices are the same empty set.
    if (dirty.empty()) doneChoices.resize(1);

    std::set<std::string> seen;
    for (const size_t kept : prefixes) {
        for (const std::set<std::uint64_t>& done : doneChoices) {
            Disk disk = crashDisk_;
            disk.tree = crashTree_;
            // Operations are kept in their order, so a later one does not survive without those
            // before it.
            for (size_t i = 0; i < kept; ++i) applyTo(disk.tree, crashPending_[i]);
            // A node lives on if a folder entry or an inherited descriptor refers to it. The
            // others were removed, or their creation was lost, and are dropped below.
            std::set<std::uint64_t> named;
            for (const auto& [folder, rules] : disk.tree.folders)
                for (const auto& [last, node] : rules.entries) named.insert(node);
            for (const auto& [descriptor, node] : disk.descriptors) named.insert(node);
            for (auto node = disk.nodes.begin(); node != disk.nodes.end();) {
                if (named.count(node->first) == 0) {
                    disk.tree.attributes.erase(node->first);
                    node = disk.nodes.erase(node);
                    continue;
                }
                if (!node->second.stream) {
                    // Written content if this choice includes it, else what the last flush saved,
                    // else nothing. A file renamed into place without a flush can therefore turn
                    // up empty.
                    const auto content = crashContent_.find(node->first);
                    node->second.content = done.count(node->first) != 0 ? written.at(node->first)
                                           : content != crashContent_.end() ? content->second
                                                                            : std::string();
                }
                ++node;
            }
            for (auto attributes = disk.tree.attributes.begin(); attributes != disk.tree.attributes.end();) {
                attributes = named.count(attributes->first) == 0 ? disk.tree.attributes.erase(attributes)
                                                                 : std::next(attributes);
            }
            // Different choices often give the same disk, for instance when the dirty file has
            // lost its name. The key covers names, nodes, attributes and content, and the first
            // outcome with a given key stays.
            std::ostringstream key;
            for (const auto& [folder, rules] : disk.tree.folders) {
                for (const auto& [last, node] : rules.entries) {
                    const Attributes& attributes = disk.tree.attributes.at(node);
                    key << folder << '/' << last << ' ' << node << ' ' << attributes.mode << ' ' << attributes.owner
                        << ' ' << attributes.group << ' ' << disk.nodes.at(node).content << '\n';
                }
            }
            for (const auto& [descriptor, node] : disk.descriptors) key << descriptor << disk.nodes.at(node).content;
            if (!seen.insert(key.str()).second) continue;
            std::ostringstream kept_;
            kept_ << "kept " << kept << " of " << total << " metadata operations and the content of " << done.size()
                  << " of " << dirty.size() << " files written since their flush";
            outcomes.push_back({std::move(disk), kept_.str()});
        }
    }
    return outcomes;
}

// Succeeds when the folder exists, even if the name is free: node is then 0, which is what the
// creating calls need. Links are not followed. findFile is the stricter form that also demands an
// entry.
bool ModelFileSystem::find(const std::string& name, std::string& folder, std::string& last,
                           std::uint64_t& node) const {
    const path::Split split = path::splitName(name);
    folder = realFolder(split.folder);
    last = split.last;
    node = 0;
    const auto entry = live_.tree.folders.find(folder);
    if (entry == live_.tree.folders.end()) {
        errno = ENOENT;
        return false;
    }
    const auto named = entry->second.entries.find(last);
    if (named != entry->second.entries.end()) node = named->second;
    return true;
}

bool ModelFileSystem::findFile(const std::string& name, std::string& folder, std::string& last,
                               std::uint64_t& node) const {
    if (!find(name, folder, last, node)) return false;
    if (node != 0) return true;
    errno = ENOENT;
    return false;
}

// The folder must be one that find has confirmed, since at throws for an unknown one. A read-only
// file system is reported ahead of a refusal by permission.
bool ModelFileSystem::mayChangeNames(const std::string& folder) const {
    if (live_.tree.folders.at(folder).readOnly) {
        errno = EROFS;
        return false;
    }
    if (!live_.tree.folders.at(folder).refusesNewFiles) return true;
    errno = EACCES;
    return false;
}

bool ModelFileSystem::mayUnlink(const std::string& folder, std::uint64_t node) const {
    if (!mayChangeNames(folder)) return false;
    const Folder& rules = live_.tree.folders.at(folder);
    // In a sticky folder a name may be removed by root, the folder's owner or the file's owner.
    if (!rules.sticky || live_.user == 0 || rules.owner == live_.user ||
        live_.tree.attributes.at(node).owner == live_.user)
        return true;
    errno = EPERM;
    return false;
}

// bit is 4 for reading and 2 for writing. One class alone decides: under mode 0044 the owner may
// not read, because 4 << 6 is not set, although the group and others may.
bool ModelFileSystem::permits(std::uint64_t node, std::uint32_t bit) const {
    if (live_.user == 0) return true;
    const Attributes& attributes = live_.tree.attributes.at(node);
    const std::uint32_t shift = attributes.owner == live_.user ? 6 : attributes.group == live_.userGroup ? 3 : 0;
    if ((attributes.mode & (bit << shift)) != 0) return true;
    errno = EACCES;
    return false;
}

// An operation carries its node and complete attributes, so it can be replayed on the live, the
// durable or a crash tree without looking anything up elsewhere. It needs the folders it names to
// exist; none is added or removed here.
void ModelFileSystem::applyTo(Tree& tree, const Operation& operation) {
    switch (operation.kind) {
        case Operation::kCreate:
            tree.folders.at(operation.folder).entries[operation.last] = operation.node;
            tree.attributes[operation.node] = operation.attributes;
            break;
        case Operation::kLink: tree.folders.at(operation.folder).entries[operation.last] = operation.node; break;
        case Operation::kRename:
            tree.folders.at(operation.folder).entries.erase(operation.last);
            tree.folders.at(operation.toFolder).entries[operation.toLast] = operation.node;
            break;
        case Operation::kRemove: tree.folders.at(operation.folder).entries.erase(operation.last); break;
        case Operation::kAttributes: tree.attributes[operation.node] = operation.attributes; break;
    }
}

// Checks no permissions; the run's calls do that before they get here.
void ModelFileSystem::apply(const Operation& operation) {
    applyTo(live_.tree, operation);
    pending_.push_back(operation);
}

// Commits the whole queue, whichever file or folder was flushed. File content is not part of the
// queue.
void ModelFileSystem::makeDurable() {
    for (const Operation& operation : pending_) applyTo(durableTree_, operation);
    pending_.clear();
}

kelvo::fs::FileStatus ModelFileSystem::statusOfNode(std::uint64_t node) const {
    kelvo::fs::FileStatus status;
    status.kind = live_.nodes.at(node).stream ? kelvo::fs::FileKind::kOther : kelvo::fs::FileKind::kRegular;
    status.identity = {live_.volume, node};
    const auto attributes = live_.tree.attributes.find(node);
    if (attributes != live_.tree.attributes.end()) {
        status.mode = attributes->second.mode;
        status.owner = attributes->second.owner;
        status.group = attributes->second.group;
    }
    // Counted from the entries of all folders, so a file that is open but has no name left reports
    // 0 links.
    status.links = 0;
    for (const auto& [folder, rules] : live_.tree.folders)
        for (const auto& [last, named] : rules.entries) status.links += named == node ? 1 : 0;
    status.ownedByUser = status.owner == live_.user;
    return status;
}

// The node has neither name nor attributes until a kCreate operation gives it both.
std::uint64_t ModelFileSystem::newNode(bool stream) {
    const std::uint64_t node = live_.nextNode++;
    live_.nodes[node].stream = stream;
    return node;
}

// Each model file is backed by a real handle of the null device, so the run can close it in the
// usual way. The handle's value is the key to the node; when the system gives a closed value out
// again, the new entry replaces the old one.
bool ModelFileSystem::open(std::uint64_t node, bool writable, bool appending, kelvo::fs::File& file) {
    kelvo::fs::File handle;
    if (!kelvo::fs::systemFileSystem().openForWriting(kNullDevice, handle)) return false;
    open_[handle.handle()] = {node, writable, appending, 0};
    file = std::move(handle);
    return true;
}

ModelFileSystem::OpenFile* ModelFileSystem::openFile(const kelvo::fs::File& file) {
    const auto entry = open_.find(file.handle());
    // Refuses handles the model did not give out, and nodes that the live disk no longer has.
    if (entry == open_.end() || live_.nodes.count(entry->second.node) == 0) {
        errno = EBADF;
        return nullptr;
    }
    return &entry->second;
}

// A handle the run has closed no longer holds its lock. Handles of the null
// device that this model did not give out are not its files either.
bool ModelFileSystem::stillOpen(std::intptr_t handle) const {
#ifdef _WIN32
    // The null device is a character device, so a value since reused for a disk file does not
    // pass.
    return GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_CHAR;
#else
    // Looked up once. Comparing the device number rejects a closed handle as well as a value since
    // reused for something else.
    static const dev_t nullDevice = [] {
        struct stat device;
        return ::stat(kNullDevice, &device) == 0 ? device.st_rdev : dev_t{};
    }();
    struct stat opened;
    return ::fstat(static_cast<int>(handle), &opened) == 0 && S_ISCHR(opened.st_mode) && opened.st_rdev == nullDevice;
#endif
}

bool ModelFileSystem::status(const std::string& name, kelvo::fs::FileStatus& status) {
    return step("status " + lastOf(name), [&] {
        status = kelvo::fs::FileStatus{};
        const auto folder = live_.tree.folders.find(realFolder(name));
        if (folder != live_.tree.folders.end()) {
            status.kind = kelvo::fs::FileKind::kDirectory;
            // The position among the folders serves as number. It is stable because no operation
            // adds a folder, and a second name leads to the same position and so to the same
            // identity.
            status.identity = {live_.volume, kFirstFolderNumber + static_cast<std::uint64_t>(
                                                                         std::distance(live_.tree.folders.begin(), folder))};
            status.mode = folder->second.sticky ? 01777 : folder->second.refusesNewFiles ? 0555 : 0755;
            status.owner = folder->second.owner;
            status.ownedByUser = status.owner == live_.user;
            return true;
        }
        std::string parent, last;
        std::uint64_t node = 0;
        // A free name is a success with the default status, so callers must look at the status and
        // not just at the result.
        if (!find(name, parent, last, node) || node == 0) return true;  // nothing there
        if (live_.nodes.at(node).linkTo.empty()) {
            status = statusOfNode(node);
            return true;
        }
        // What the link points to, but for isLink; a dangling one: nothing there.
        const std::uint64_t target = followed(node);
        if (target != 0) status = statusOfNode(target);
        status.isLink = true;
        return true;
    }, name);
}

// Goes by the open node, so it describes the file that was opened even after its name has passed
// to another.
bool ModelFileSystem::statusOf(const kelvo::fs::File& file, kelvo::fs::FileStatus& status) {
    return step("statusOf", [&] {
        const OpenFile* opened = openFile(file);
        if (opened == nullptr) return false;
        status = statusOfNode(opened->node);
        return true;
    });
}

bool ModelFileSystem::readLink(const std::string& name, std::string& target) {
    return step("readLink " + lastOf(name), [&] {
        std::string folder, last;
        std::uint64_t node = 0;
        if (!findFile(name, folder, last, node)) return false;
        if (live_.nodes.at(node).linkTo.empty()) {
            errno = EINVAL;
            return false;
        }
        target = live_.nodes.at(node).linkTo;
        return true;
    }, name);
}

// Model folder names serve as absolute names already, so this checks that the folder exists and
// returns the name as given, a second name included.
bool ModelFileSystem::absoluteName(const std::string& folder, std::string& absolute) {
    return step("absoluteName " + folder, [&] {
        if (live_.tree.folders.count(realFolder(folder)) == 0) {
            errno = ENOENT;
            return false;
        }
        absolute = folder;
        return true;
    });
}

bool ModelFileSystem::createNew(const std::string& name, kelvo::fs::Access access, kelvo::fs::File& file) {
    return step("createNew " + lastOf(name), [&] {
        std::string folder, last;
        std::uint64_t node = 0;
        if (!find(name, folder, last, node)) return false;
        // Any entry refuses the creation, a dangling link too, as with O_EXCL.
        if (node != 0) {
            errno = EEXIST;
            return false;
        }
        if (!mayChangeNames(folder)) return false;
        // Made after the checks, so that a refused call leaves no node behind.
        node = newNode(false);
        // The user's umask is 022.
        const Attributes attributes{access == kelvo::fs::Access::kOwnerOnly ? 0600u : 0644u, live_.user,
                                    live_.userGroup};
        apply({Operation::kCreate, folder, last, {}, {}, node, attributes});
        return open(node, true, false, file);
    }, name);
}

// An existing file opened for writing; with regularOnly, a device or FIFO
// is refused (EINVAL).
bool ModelFileSystem::openExistingForWriting(const std::string& name, bool regularOnly, kelvo::fs::File& file) {
    std::string folder, last;
    std::uint64_t node = 0;
    if (live_.tree.folders.count(name) != 0) {
        errno = EISDIR;
        return false;
    }
    if (!findFile(name, folder, last, node)) return false;
    if (!live_.nodes.at(node).linkTo.empty()) {
        if (regularOnly) {
            errno = ELOOP;  // O_NOFOLLOW
            return false;
        }
        const std::uint64_t target = followed(node);
        if (target == 0) {
            errno = ENOENT;
            return false;
        }
        node = target;
        // The read-only check below has to apply to the folder of the target, not to the one that
        // holds the link.
        for (const auto& [named, rules] : live_.tree.folders)
            for (const auto& [entry, there] : rules.entries)
                if (there == node) folder = named;
    }
    if (live_.tree.folders.at(folder).readOnly) {
        errno = EROFS;
        return false;
    }
    if (regularOnly && live_.nodes.at(node).stream) {
        errno = EINVAL;
        return false;
    }
    // The content stays; writing starts at position 0 and overwrites it unless the caller
    // truncates first.
    return permits(node, 2) && open(node, true, false, file);
}

// Follows a link and accepts a stream, both of which openRegularForWriting refuses.
bool ModelFileSystem::openForWriting(const std::string& name, kelvo::fs::File& file) {
    return step("openForWriting " + lastOf(name), [&] { return openExistingForWriting(name, false, file); }, name);
}

// The model's folders are never renamed while a run holds them: holding
// one checks that it is still the folder the run found.
bool ModelFileSystem::holdFolder(const std::string& folder, const std::string&,
                                 const kelvo::fs::FileIdentity& identity) {
    // status is a logged call of its own, so a hold takes two calls and a fault can fall on
    // either.
    kelvo::fs::FileStatus found;
    if (!status(folder, found)) return false;
    return step("holdFolder " + folder, [&] {
        if (found.kind == kelvo::fs::FileKind::kDirectory && found.identity == identity) return true;
        errno = ENOENT;
        return false;
    });
}

bool ModelFileSystem::openRegularForWriting(const std::string& name, kelvo::fs::File& file) {
    return step("openRegularForWriting " + lastOf(name), [&] { return openExistingForWriting(name, true, file); },
                name);
}

bool ModelFileSystem::openForReading(const std::string& name, kelvo::fs::File& file) {
    return step("openForReading " + lastOf(name), [&] {
        std::string folder, last;
        std::uint64_t node = 0;
        if (!findFile(name, folder, last, node)) return false;
        if (!live_.nodes.at(node).linkTo.empty()) {
            errno = ELOOP;  // O_NOFOLLOW
            return false;
        }
        return permits(node, 4) && open(node, false, false, file);
    }, name);
}

// Inherited descriptors are writable and append, so their output lands behind what the node
// already holds.
bool ModelFileSystem::duplicate(int descriptor, kelvo::fs::File& file) {
    return step("duplicate " + std::to_string(descriptor), [&] {
        const auto entry = live_.descriptors.find(descriptor);
        if (entry == live_.descriptors.end()) {
            errno = EBADF;
            return false;
        }
        return open(entry->second, true, true, file);
    });
}

// Gives the whole content, whatever the handle's position. A file of exactly limit bytes passes; a
// longer one fails with content untouched.
bool ModelFileSystem::read(const kelvo::fs::File& file, std::string& content, std::size_t limit) {
    return step("read", [&] {
        const OpenFile* opened = openFile(file);
        if (opened == nullptr) return false;
        const std::string& held = live_.nodes.at(opened->node).content;
        if (held.size() > limit) {
            errno = EFBIG;
            return false;
        }
        content = held;
        return true;
    });
}

bool ModelFileSystem::write(const kelvo::fs::File& file, const void* data, std::size_t size) {
    return step("write", [&] {
        OpenFile* opened = openFile(file);
        if (opened == nullptr) return false;
        if (!opened->writable) {
            errno = EBADF;
            return false;
        }
        Node& node = live_.nodes.at(opened->node);
        const char* bytes = static_cast<const char*>(data);
        // Streams and appending handles write at the current end, even if another handle has
        // extended the content meanwhile.
        if (node.stream || opened->appending) opened->position = node.content.size();
        // Grown first, because replace throws for a position past the end; a gap is filled with
        // NULs. Writing 5 bytes at position 2 of a 4-byte file resizes it to 7 and then overwrites
        // from 2 on.
        if (node.content.size() < opened->position + size) node.content.resize(opened->position + size);
        node.content.replace(opened->position, size, bytes, size);
        opened->position += size;
        return true;
    });
}

// Clears the live content only. Until the next flush a crash can bring the earlier content back.
bool ModelFileSystem::truncate(const kelvo::fs::File& file) {
    return step("truncate", [&] {
        OpenFile* opened = openFile(file);
        if (opened == nullptr) return false;
        if (!opened->writable || live_.nodes.at(opened->node).stream) {
            errno = EINVAL;
            return false;
        }
        live_.nodes.at(opened->node).content.clear();
        opened->position = 0;
        return true;
    });
}

// Makes nothing durable. It is a step so that it is logged and a fault can be placed on it.
void ModelFileSystem::startFlush(const kelvo::fs::File& file) {
    step("startFlush", [&] {
        // Its data may reach the disk before a crash, as any dirty data may.
        return openFile(file) != nullptr;
    });
}

bool ModelFileSystem::flush(const kelvo::fs::File& file) {
    return step("flush", [&] {
        const OpenFile* opened = openFile(file);
        if (opened == nullptr) return false;
        const Node& node = live_.nodes.at(opened->node);
        // A stream has no content to save, but its flush still commits the queued operations.
        if (!node.stream) {
            durableContent_[opened->node] = node.content;
        }
        makeDurable();
        return true;
    });
}

// Commits names and attributes, not file content: a file renamed without its own flush can still
// lose its data in a crash.
bool ModelFileSystem::flushFolder(const std::string& folder) {
    return step("flushFolder " + folder, [&] {
        if (live_.tree.folders.count(realFolder(folder)) == 0) {
            errno = ENOENT;
            return false;
        }
        makeDurable();
        return true;
    });
}

// Changes the open node and not a name, in one queued operation, so a crash keeps mode, owner and
// group together or loses them together.
bool ModelFileSystem::copyAccess(const kelvo::fs::File& file, kelvo::fs::Access, const std::string&,
                                 const GivenAccess& given) {
    return step("copyAccess", [&] {
        const OpenFile* opened = openFile(file);
        if (opened == nullptr) return false;
        // What the system lets a user give: any owner and group under root,
        // else only a group the user is a member of (here: the user's own).
        Attributes attributes = live_.tree.attributes.at(opened->node);
        if (live_.user == 0 && given.keepOwner) attributes.owner = given.owner;
        if (live_.user == 0 || given.group == live_.userGroup) attributes.group = given.group;
        attributes.mode = given.mode;
        apply({Operation::kAttributes, {}, {}, {}, {}, opened->node, attributes});
        return true;
    });
}

bool ModelFileSystem::makeOwnerOnly(const kelvo::fs::File& file) {
    return step("makeOwnerOnly", [&] {
        const OpenFile* opened = openFile(file);
        if (opened == nullptr) return false;
        Attributes attributes = live_.tree.attributes.at(opened->node);
        if (live_.user != 0 && attributes.owner != live_.user) {
            errno = EPERM;
            return false;
        }
        // Clears the group's and others' bits and leaves the rest: 0644 becomes 0600.
        attributes.mode &= 07700;
        apply({Operation::kAttributes, {}, {}, {}, {}, opened->node, attributes});
        return true;
    });
}

// Links are moved or replaced themselves, not followed. Taking the new name is a single queued
// operation, so after a crash the name leads to the old file or the new one and is not left empty
// in between.
bool ModelFileSystem::rename(const std::string& from, const std::string& to) {
    return step("rename " + lastOf(from) + " > " + lastOf(to), [&] {
        std::string fromFolder, fromLast, toFolder, toLast;
        std::uint64_t node = 0, replaced = 0;
        if (!findFile(from, fromFolder, fromLast, node) || !find(to, toFolder, toLast, replaced)) return false;
        if (!mayUnlink(fromFolder, node) || !mayChangeNames(toFolder)) return false;
        // A file being replaced loses its name, so a sticky folder's rule applies to it as well.
        if (replaced != 0 && !mayUnlink(toFolder, replaced)) return false;
        if (replaced == node) return true;  // two names of one file: nothing happens
        apply({Operation::kRename, fromFolder, fromLast, toFolder, toLast, node, {}});
        return true;
    }, from);
}

bool ModelFileSystem::link(const std::string& existing, const std::string& newName) {
    return step("link " + lastOf(existing) + " > " + lastOf(newName), [&] {
        if (live_.noHardLinks) {
            errno = EPERM;  // as Linux reports it on vfat
            return false;
        }
        std::string folder, last, newFolder, newLast;
        std::uint64_t node = 0, there = 0;
        if (!findFile(existing, folder, last, node) || !find(newName, newFolder, newLast, there)) return false;
        // Unlike rename, a link does not replace anything, so it can claim a name without
        // overwriting a file already there.
        if (there != 0) {
            errno = EEXIST;
            return false;
        }
        if (!mayChangeNames(newFolder)) return false;
        apply({Operation::kLink, newFolder, newLast, {}, {}, node, {}});
        return true;
    }, existing);
}

// Takes away the name alone; the node and its content stay, so handles already open keep working.
bool ModelFileSystem::remove(const std::string& name) {
    return step("remove " + lastOf(name), [&] {
        std::string folder, last;
        std::uint64_t node = 0;
        if (!findFile(name, folder, last, node)) return false;
        if (!mayUnlink(folder, node)) return false;
        apply({Operation::kRemove, folder, last, {}, {}, node, {}});
        return true;
    }, name);
}

bool ModelFileSystem::openLockFile(const std::string& name, kelvo::fs::File& file) {
    return step("openLockFile " + lastOf(name), [&] {
        std::string folder, last;
        std::uint64_t node = 0;
        if (!find(name, folder, last, node)) return false;
        if (node != 0 && !live_.nodes.at(node).linkTo.empty()) {
            errno = ELOOP;  // O_NOFOLLOW
            return false;
        }
        // mayChangeNames covers creation only, so an existing lock file needs its own check for a
        // read-only file system.
        if (node != 0 && live_.tree.folders.at(folder).readOnly) {
            errno = EROFS;
            return false;
        }
        // Needs both read and write permission, as for a file opened read-write. A new lock file
        // gets mode 0600 instead.
        if (node != 0) return permits(node, 4) && permits(node, 2) && open(node, true, false, file);
        if (!mayChangeNames(folder)) return false;
        node = newNode(false);
        apply({Operation::kCreate, folder, last, {}, {}, node, {0600, live_.user, live_.userGroup}});
        return open(node, true, false, file);
    }, name);
}

// Fails at once instead of waiting when the lock is taken.
bool ModelFileSystem::tryLock(const kelvo::fs::File& file) {
    return step("tryLock", [&] {
        const OpenFile* opened = openFile(file);
        if (opened == nullptr) return false;
        if (locksBusy_) {
            errno = EWOULDBLOCK;
            return false;
        }
        const auto holder = locks_.find(opened->node);
        // A recorded holder counts only while its handle is open and still belongs to this node;
        // otherwise the lock was released by closing, and the caller takes it over. Locking again
        // through the same handle succeeds.
        if (holder != locks_.end() && holder->second != file.handle() && stillOpen(holder->second) &&
            open_.count(holder->second) != 0 && open_.at(holder->second).node == opened->node) {
            errno = EWOULDBLOCK;
            return false;
        }
        locks_[opened->node] = file.handle();
        return true;
    });
}

// Appends to names without clearing it, and lists links like any other entry.
bool ModelFileSystem::listFolder(const std::string& folder, std::vector<std::string>& names) {
    return step("listFolder " + folder, [&] {
        const auto entry = live_.tree.folders.find(realFolder(folder));
        if (entry == live_.tree.folders.end()) {
            errno = ENOENT;
            return false;
        }
        for (const auto& [last, node] : entry->second.entries) names.push_back(last);
        return true;
    });
}

}  // namespace kelvo::test
