// The commit record is the one text the program reads back after a crash:
// what it wrote reads back whole, and anything else (cut short, altered,
// naming a file outside its folder or one of the program's own) reads as
// no record at all, never as a record that moves files.
#include <string>

#include <gtest/gtest.h>

#include "output/commit_record.h"

namespace kelvo {
namespace {

// Builds a committed record with one part of either kind: the renamed part tells its contents by
// size and digest alone, while the part written in place carries the old and new bytes as well.
// The tests below compare it field by field or damage its text, so a changed value here has to be
// changed in their search texts too.
CommitRecord committedRecord() {
    CommitRecord record;
    record.state = CommitRecord::State::kCommitted;
    record.pairId = "0123456789abcdef";
    // Blanks and a line break in a folder would split a text made of lines and words if they were
    // written as they are, so this value shows that a path survives the format.
    record.primaryFolder = "/srv/certs with blanks\nand a line break";
    record.here = "/srv/other";
    CommitRecord::Part renamed;
    renamed.role = "crt";
    renamed.folder = record.primaryFolder;
    renamed.last = "web01.crt";
    renamed.old = contentOf("an old certificate that is longer than the new one");
    renamed.made = contentOf("certificate");
    CommitRecord::Part inPlace;
    inPlace.role = "key";
    inPlace.folder = "/etc/fixed";
    inPlace.last = "web01.key";
    inPlace.renamed = false;
    // The length is given because the text holds a zero byte: built from the bare literal, the
    // string would end after "old key", 7 bytes instead of 14.
    inPlace.old = contentOf(std::string("old key\0bytes\n", 14));
    inPlace.made = contentOf("key B");
    inPlace.oldContent = std::string("old key\0bytes\n", 14);
    inPlace.newContent = "key B";
    record.parts = {renamed, inPlace};
    return record;
}

TEST(CommitRecordText, WhatIsWrittenReadsBackWhole) {
    // The second record sets nothing but its pair id, so the default state, empty folders and an
    // empty part list have to read back as well.
    for (const CommitRecord& record : {committedRecord(), [] {
                                           CommitRecord staged;
                                           staged.pairId = "fedcba9876543210";
                                           return staged;
                                       }()}) {
        const std::optional<CommitRecord> read = parseCommitRecord(formatCommitRecord(record));
        // Stops the test here when nothing was read, since the lines below look into the optional.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->state, record.state);
        EXPECT_EQ(read->pairId, record.pairId);
        EXPECT_EQ(read->primaryFolder, record.primaryFolder);
        EXPECT_EQ(read->here, record.here);
        // The loop indexes both lists by the written record's count, so a differing count has to
        // end the test first.
        ASSERT_EQ(read->parts.size(), record.parts.size());
        for (size_t i = 0; i < record.parts.size(); ++i) {
            const CommitRecord::Part& want = record.parts[i];
            const CommitRecord::Part& got = read->parts[i];
            EXPECT_EQ(got.role, want.role);
            EXPECT_EQ(got.folder, want.folder);
            EXPECT_EQ(got.last, want.last);
            EXPECT_EQ(got.renamed, want.renamed);
            EXPECT_EQ(got.old, want.old);
            EXPECT_EQ(got.made, want.made);
            EXPECT_EQ(got.oldContent, want.oldContent);
            EXPECT_EQ(got.newContent, want.newContent);
        }
    }
}

// Each row changes the text of a whole committed record in one way.
TEST(CommitRecordText, AnythingElseReadsAsNoRecord) {
    const std::string whole = formatCommitRecord(committedRecord());
    // Changes the first occurrence of a text and leaves the rest alone. A text that does not occur
    // fails the test by name, so a row cannot go stale unnoticed when the format changes.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = whole;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Writes bytes as the record's text does, two lower-case digits for each: "web" becomes
    // "776562". The loop variable is unsigned so that a byte above 0x7f does not give a negative
    // index.
    const auto hex = [](const std::string& bytes) {
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (const unsigned char c : bytes) text += {kHex[c >> 4], kHex[c & 0xf]};
        return text;
    };
    // Cutting 4 characters takes off the closing "end" with its line break. The " 11:" that two
    // rows change is the size of "certificate", 11 bytes, as it stands before the digest.
    const struct {
        const char* what;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"cut short before its end line", whole.substr(0, whole.size() - 4)},
        {"cut short inside a part", whole.substr(0, whole.find("part key"))},
        {"another magic line", replaced("journal", "record")},
        {"a pair id of 15 digits", replaced("0123456789abcdef", "0123456789abcde")},
        {"an unknown state", replaced("state committed", "state done")},
        {"an unknown role", replaced("part crt", "part pem")},
        {"an unknown way of writing", replaced("renamed", "copied")},
        {"a last name with a separator", replaced(hex("web01.crt"), hex("../web01.crt"))},
        {"a last name that is the journal", replaced(hex("web01.crt"), hex(kJournalFileName))},
        {"a last name that is a staged file", replaced(hex("web01.crt"), hex(".kelvo_certificates-0123456789abcdef.key.new"))},
        {"an odd number of hex digits", replaced(hex("web01.crt"), hex("web01.crt") + "a")},
        {"a new content without its digest", replaced(" 11:", " 11 ")},
        {"a digest one byte short", replaced(hex(std::string(reinterpret_cast<const char*>(contentOf("certificate").digest.data()), 32)),
                                             hex(std::string(reinterpret_cast<const char*>(contentOf("certificate").digest.data()), 31)))},
        {"no new content", replaced(" 11:", " -")},
        {"a committed record without parts", [] {
             // Formatted from a changed record, so the text is well formed and just its meaning is
             // refused. A staged record without parts does read back, as the first test shows.
             CommitRecord record = committedRecord();
             record.parts.clear();
             return formatCommitRecord(record);
         }()},
        {"an unknown line", replaced("end\n", "extra line\nend\n")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(parseCommitRecord(row.text).has_value());
    }
}

// What a file holds is told by its size and SHA-256 alone.
TEST(CommitRecordContent, HoldsOnlyTheSameBytes) {
    // The changed row has the same 11 bytes in length, so the digest alone tells it apart; the cut
    // and the longer row differ in size too, with 10 and 12 bytes.
    const Content certificate = contentOf("certificate");
    const struct {
        const char* what;
        std::string bytes;
        bool held;
    } rows[] = {
        {"the same bytes", "certificate", true},
        {"one byte changed", "certificatf", false},
        {"cut short", "certificat", false},
        {"longer", "certificate\n", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(holds(row.bytes, certificate), row.held);
    }
    // A default Content stands for a file that does not exist, and contentOf("") for one that
    // exists and is empty. The two must stay distinct, although neither has bytes.
    EXPECT_FALSE(holds("", Content{})) << "no file is held by no bytes";
    EXPECT_TRUE(holds("", contentOf(""))) << "an empty file is held by no bytes";
}

// The whole name has to match, with 16 lower-case hex digits as the pair id and a known ending:
// capitals, 4 digits, a "pem" role or ".old" after the lock's name make it an ordinary name.
TEST(CommitRecordText, ReservedNamesAreThePairsOwnAndNoOthers) {
    const struct {
        const char* last;
        bool reserved;
    } rows[] = {
        {".kelvo_certificates.lock", true},
        {".kelvo_certificates.journal", true},
        {".kelvo_certificates-0123456789abcdef.crt.new", true},
        {".kelvo_certificates-0123456789abcdef.key.old", true},
        {".kelvo_certificates-0123456789abcdef.tmp", true},
        {".kelvo_certificates-0123456789ABCDEF.crt.new", false},
        {".kelvo_certificates-0123.tmp", false},
        {".kelvo_certificates-0123456789abcdef.pem.new", false},
        {"kelvo_certificate.crt", false},
        {".kelvo_certificates.lock.old", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.last);
        EXPECT_EQ(isReservedName(row.last), row.reserved);
    }
}

}  // namespace
}  // namespace kelvo
