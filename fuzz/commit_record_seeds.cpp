// Writes the commit-record fuzzer's seed corpus into a folder, each record
// by formatCommitRecord, in the shapes a run leaves in its journal: the pair
// named before anything is staged, a commit of two staged files over old
// ones in one folder, and a commit that spans two folders with the key
// written in place over a file whose old bytes the record keeps.
// Usage: commit_record_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "output/commit_record.h"

namespace {

using kelvo::CommitRecord;

CommitRecord::Part part(const std::string& role, const std::string& folder, const std::string& last,
                        const std::string& content) {
    CommitRecord::Part made;
    made.role = role;
    made.folder = folder;
    made.last = last;
    made.made = kelvo::contentOf(content);
    return made;
}

CommitRecord staged() {
    CommitRecord record;
    record.pairId = "3f9a0c41d2e87b65";
    record.primaryFolder = record.here = "/etc/ssl/web01";
    return record;
}

CommitRecord committedInOneFolder() {
    CommitRecord record;
    record.state = CommitRecord::State::kCommitted;
    record.pairId = "0b7e55a1c9d24f80";
    record.primaryFolder = record.here = "C:\\Users\\Jörg Müller\\Zertifikate";
    record.parts = {part("crt", record.primaryFolder, "web01 cert.crt", "-----BEGIN CERTIFICATE-----\n"),
                    part("key", record.primaryFolder, "web01.key", "-----BEGIN PRIVATE KEY-----\n")};
    for (CommitRecord::Part& made : record.parts) made.old = kelvo::contentOf("an older file, longer than the new one\n");
    return record;
}

CommitRecord committedWithAKeyInPlace() {
    CommitRecord record;
    record.state = CommitRecord::State::kCommitted;
    record.pairId = "d41d8cd98f00b204";
    record.primaryFolder = record.here = "/home/ops/certs";
    CommitRecord::Part certificate = part("crt", "/home/ops/certs", "issued.crt", "certificate\n");
    CommitRecord::Part key = part("key", "/srv/keys", "web01.pem", "new key\n");
    key.renamed = false;
    key.oldContent = std::string("old key\0with a line break\n", 26);
    key.old = kelvo::contentOf(key.oldContent);
    key.newContent = "new key\n";
    record.parts = {certificate, key};
    return record;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: commit_record_seeds DIR\n");
        return 2;
    }
    const struct {
        const char* name;
        CommitRecord record;
    } seeds[] = {
        {"staged", staged()},
        {"committed-one-folder", committedInOneFolder()},
        {"committed-key-in-place", committedWithAKeyInPlace()},
    };
    for (const auto& seed : seeds) {
        std::ofstream file(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
        file << kelvo::formatCommitRecord(seed.record);
        if (!file.flush()) {
            std::fprintf(stderr, "commit_record_seeds: cannot write %s\n", seed.name);
            return 1;
        }
    }
    return 0;
}
