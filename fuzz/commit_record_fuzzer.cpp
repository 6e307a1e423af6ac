// parseCommitRecord on any text: it never crashes or leaks, and a record it
// accepts, written again by formatCommitRecord, reads back equal (and that
// text is the writer's fixed point). Then a record built from the input, as
// the program fills one, against a plain reading of what the reader takes:
// written, it reads back equal when every part names a plain file in its
// folder (not one of the program's own names) and a committed record has
// parts, and reads as no record otherwise.
//
// The corpus (fuzz/corpus/commit_record_fuzzer) is written by the record's
// own writer: commit_record_seeds DIR.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "output/commit_record.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool equalParts(const kelvo::CommitRecord::Part& a, const kelvo::CommitRecord::Part& b) {
    return a.role == b.role && a.folder == b.folder && a.last == b.last && a.renamed == b.renamed &&
           a.old == b.old && a.made == b.made && a.oldContent == b.oldContent && a.newContent == b.newContent;
}

bool equalRecords(const kelvo::CommitRecord& a, const kelvo::CommitRecord& b) {
    if (a.state != b.state || a.pairId != b.pairId || a.primaryFolder != b.primaryFolder || a.here != b.here ||
        a.parts.size() != b.parts.size())
        return false;
    for (size_t i = 0; i < a.parts.size(); ++i)
        if (!equalParts(a.parts[i], b.parts[i])) return false;
    return true;
}

// Written and read again: the same record, and the same text once more.
void requireRoundTrip(const kelvo::CommitRecord& record) {
    const std::string text = kelvo::formatCommitRecord(record);
    const std::optional<kelvo::CommitRecord> again = kelvo::parseCommitRecord(text);
    require(again.has_value());
    require(equalRecords(*again, record));
    require(kelvo::formatCommitRecord(*again) == text);
}

bool plainName(const std::string& last) {
    return !last.empty() && last != "." && last != ".." && last.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
           !kelvo::isReservedName(last);
}

kelvo::Content content(FuzzedDataProvider& input, bool present) {
    kelvo::Content made;
    if (!present) return made;
    made.present = true;
    made.size = input.ConsumeIntegral<std::uint64_t>();
    for (unsigned char& byte : made.digest) byte = input.ConsumeIntegral<unsigned char>();
    return made;
}

kelvo::CommitRecord recordFrom(FuzzedDataProvider& input) {
    static const char kHex[] = "0123456789abcdef";
    kelvo::CommitRecord record;
    record.state = input.ConsumeBool() ? kelvo::CommitRecord::State::kCommitted : kelvo::CommitRecord::State::kStaged;
    for (int i = 0; i < 16; ++i) record.pairId += kHex[input.ConsumeIntegralInRange(0, 15)];
    record.primaryFolder = input.ConsumeRandomLengthString(64);
    record.here = input.ConsumeRandomLengthString(64);
    for (int parts = input.ConsumeIntegralInRange(0, 2); parts > 0; --parts) {
        kelvo::CommitRecord::Part part;
        part.role = input.ConsumeBool() ? "crt" : "key";
        part.folder = "/" + input.ConsumeRandomLengthString(64);
        part.last = input.ConsumeRandomLengthString(64);
        part.renamed = input.ConsumeBool();
        part.old = content(input, input.ConsumeBool());
        part.made = content(input, true);
        part.oldContent = input.ConsumeRandomLengthString(256);
        part.newContent = input.ConsumeRandomLengthString(256);
        record.parts.push_back(part);
    }
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<kelvo::CommitRecord> read = kelvo::parseCommitRecord(text)) requireRoundTrip(*read);

    FuzzedDataProvider input(data, size);
    const kelvo::CommitRecord record = recordFrom(input);
    bool readable = record.state == kelvo::CommitRecord::State::kStaged || !record.parts.empty();
    for (const kelvo::CommitRecord::Part& part : record.parts) readable = readable && plainName(part.last);
    if (readable)
        requireRoundTrip(record);
    else
        require(!kelvo::parseCommitRecord(kelvo::formatCommitRecord(record)).has_value());
    return 0;
}
