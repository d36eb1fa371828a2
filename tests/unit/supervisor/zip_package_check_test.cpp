#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_directory.h"
#include "support/zip_builder.h"
#include "supervisor/script_runner.h"
#include "supervisor/zip_package_check.h"
#include "supervisor/zip_package_rewrite.h"

namespace qel::supervisor {
namespace {

using test::BuildZip;

std::string Fault(const std::vector<uint8_t>& archive, const ZipLimits& limits = ZipLimits()) {
    return FindZipFault(archive.data(), archive.size(), limits);
}

// An archive written by Python's zipfile module to standard output, which it cannot seek, so
// that every entry carries a data descriptor; `entries` is Python code that fills `z`. With
// `seekable`, zipfile writes to a file it can seek in, and so without descriptors.
std::vector<uint8_t> PythonZip(const std::string& entries, bool seekable = false) {
    const std::string program =
        std::string("import io, sys, zipfile\n"
                    "target = io.BytesIO() if ") + (seekable ? "True" : "False") + " else sys.stdout.buffer\n"
        "with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:\n" + entries +
        "if isinstance(target, io.BytesIO):\n"
        "    sys.stdout.buffer.write(target.getvalue())\n";
    const ScriptRunner::Output output = ScriptRunner().Capture({"/usr/bin/python3", "-c", program});
    EXPECT_EQ(output.status, 0);
    return std::vector<uint8_t>(output.text.begin(), output.text.end());
}

// An archive of a small package folder made by Info-ZIP's zip: `command` runs by the shell in a
// folder holding web/ and prints the archive.
std::vector<uint8_t> InfoZip(const std::string& command) {
    const test::TempDirectory folder;
    const std::string script = "cd '" + folder.Path() + "' && mkdir -p web/img && "
                               "for i in $(seq 500); do printf '<p>%s</p>' $i; done > web/index.html && "
                               "echo '{\"projectTitle\":\"Yacht\"}' > web/projectinfo.json && "
                               "head -c 3000 /bin/sh > web/img/logo.png && : > web/empty.txt && " + command;
    const ScriptRunner::Output output = ScriptRunner().Capture({"/bin/sh", "-c", script});
    EXPECT_EQ(output.status, 0) << command;
    EXPECT_FALSE(output.text.empty()) << command;
    return std::vector<uint8_t>(output.text.begin(), output.text.end());
}

std::vector<uint8_t> Joined(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(ZipPackageCheckTest, ArchivesOfOrdinaryToolsPass) {
    const struct {
        const char* name;
        std::vector<uint8_t> archive;
    } cases[] = {
        {"package written by zipfile",
         PythonZip("    z.writestr('web/', '')\n"
                   "    z.writestr('web/index.html', '<html>' * 1000)\n"
                   "    z.writestr('web/img/logo..png', 'png')\n"
                   "    z.writestr('web/projectinfo.json', '{}')\n"
                   "    z.comment = b'made for the boat'\n")},
        {"names with dots", BuildZip({{"web/..hidden", "x"}, {"web/a..b", "x"}, {"./web/index.html", "x"}})},
        {"entries without a file mode", BuildZip({{"web/index.html", "x", 0}})},
        {"Unicode path of a name with an accent",
         BuildZip({{"web/caf\x82.html", "x", 0100644, "", 0, test::UnicodePathField("web/caf\xc3\xa9.html", "web/caf\x82.html")}})},
        {"deflated entries", BuildZip({{"web/index.html", std::string(5000, 'a'), 0100644, "", 0, "", true}, {"web/b", "", 0100644, "", 0, "", true}})},
        {"empty archive", BuildZip({})},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Fault(each.archive), "") << each.name;
    }
}

TEST(ZipPackageCheckTest, HostileArchivesAreNamed) {
    std::vector<uint8_t> withTail = BuildZip({{"web/index.html", "x"}});
    withTail.push_back(0);
    const struct {
        const char* name;
        std::vector<uint8_t> archive;
        std::string fault;
    } cases[] = {
        {"link written by zipfile",
         PythonZip("    i = zipfile.ZipInfo('web/link')\n"
                   "    i.create_system = 3\n"
                   "    i.external_attr = 0o120777 << 16\n"
                   "    z.writestr(i, '/etc/shadow')\n"),
         "an entry that is a symbolic link or special file"},
        {"climbing name written by zipfile", PythonZip("    z.writestr('web/../../x', 'x')\n"),
         "an entry name that climbs out of the package"},
        {"absolute name", BuildZip({{"/x", "x"}}), "an absolute entry name"},
        {"empty name", BuildZip({{"", "x"}}), "an entry without a name"},
        {"NUL in the name", BuildZip({{std::string("web/a\0b", 7), "x"}}), "an entry name with a NUL or backslash"},
        {"something after the end record", withTail, "a truncated zip archive (no end record)"},
        {"too short", {'P', 'K'}, "not a zip archive"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Fault(each.archive), each.fault) << each.name;
    }
}

TEST(ZipPackageCheckTest, Limits) {
    const std::vector<uint8_t> archive = BuildZip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
    ZipLimits limits;
    limits.maxUnpackedSize = 1200;
    EXPECT_EQ(Fault(archive, limits), "");
    limits.maxUnpackedSize = 1199;
    EXPECT_EQ(Fault(archive, limits), "an unpacked size above the limit");
    limits = ZipLimits();
    limits.maxEntries = 1;
    EXPECT_EQ(Fault(archive, limits), "too many entries");
}

// Archives that Debian's unzip or busybox's unzip would unpack otherwise than their central
// directory says: a name in a Unicode path field, an entry only the headers in file order show,
// records that understate what the data unpacks to.
TEST(ZipPackageCheckTest, ArchivesThatUnzipUnpacksOtherwiseAreRefused) {
    using test::UnicodePathField;
    const std::string zeros(2 << 20, '\0');
    ZipLimits limits;
    limits.maxUnpackedSize = 1 << 20;
    const struct {
        const char* name;
        std::vector<uint8_t> archive;
        std::string fault;
    } cases[] = {
        {"Unicode path that climbs out",
         BuildZip({{"web/index.html", "x", 0100644, "", 0, UnicodePathField("../../etc/profile", "web/index.html")}}),
         "an entry name that climbs out of the package (in its Unicode path field)"},
        {"absolute Unicode path",
         BuildZip({{"web/index.html", "x", 0100644, "", 0, UnicodePathField("/etc/profile", "web/index.html")}}),
         "an absolute entry name (in its Unicode path field)"},
        {"extra field that overruns its block",
         BuildZip({{"web/index.html", "x", 0100644, "", 0, std::string("\x75\x70\x09\x00\x01", 5)}}),
         "a damaged extra field"},
        {"PKWARE Unix field with a link target",
         BuildZip({{"web/index.html", "x", 0100644, "", 0, std::string("\x0d\x00\x0b\x00", 4) + std::string(12, '\0') + "/etc"}}),
         "an entry with a PKWARE Unix extra field"},
        {"entry the central directory does not list",
         BuildZip({{"web/hidden.html", "<script/>", 0100644, "", 0, "", false, false}, {"web/index.html", "x"}}),
         "data that no listed entry takes"},
        {"unlisted entry after the last listed one",
         BuildZip({{"web/index.html", "x"}, {"web/hidden.html", "<script/>", 0100644, "", 0, "", false, false}}),
         "data that no listed entry takes"},
        {"records that claim 1 KB of 2 MiB of zeros", BuildZip({{"web/zeros", zeros, 0100644, "", 1024, "", true}}),
         "an unpacked size above the limit"},
        {"records that understate within the limit",
         BuildZip({{"web/zeros", zeros.substr(0, 4096), 0100644, "", 1024, "", true}}),
         "an entry whose unpacked size differs from its records"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Fault(each.archive, limits), each.fault) << each.name;
    }
    // A deflate stream cut short is damaged, whatever its records say.
    std::vector<uint8_t> cut = BuildZip({{"web/index.html", std::string(3000, 'q') + zeros.substr(0, 100), 0100644, "", 0, "", true}});
    ASSERT_EQ(Fault(cut), "");
    const size_t dataAt = 30 + std::string("web/index.html").size();
    cut[dataAt] = 0xff;  // an invalid block type
    EXPECT_NE(Fault(cut), "");
}

// Packages as the tools that make them write them.
std::vector<std::pair<std::string, std::vector<uint8_t>>> RealPackages() {
    const std::string entries = "    z.writestr('web/index.html', '<html>' * 1000)\n"
                                "    z.writestr('web/projectinfo.json', '{}')\n";
    const std::string comment = "    z.comment = 'Yacht graphics\\tv2\\r\\nf\\u00fcr die Br\\u00fccke \\u26f5\\n'.encode()\n";
    return {
        {"zip", InfoZip("zip -qr p.zip web && cat p.zip")},
        {"zip streamed to a pipe (data descriptors)", InfoZip("zip -qr - web | cat")},
        {"zip -fd (data descriptors)", InfoZip("zip -qr -fd p.zip web && cat p.zip")},
        {"zip -z with a comment of two lines",
         InfoZip("printf 'Yacht graphics\\tv2\\nf\\303\\274r die Br\\303\\274cke\\n' | zip -qr -z p.zip web && cat p.zip")},
        {"zip -0 -X (stored, no extra fields)", InfoZip("zip -qr -0 -X p.zip web && cat p.zip")},
        {"zipfile to a file", PythonZip(entries, true)},
        {"zipfile to a file, with a comment", PythonZip(entries + comment, true)},
        {"zipfile to a stream", PythonZip(entries)},
        {"zipfile to a stream, with a comment", PythonZip(entries + comment)},
        {"zipfile with a name in UTF-8", PythonZip("    z.writestr('web/caf\\u00e9.html', 'x')\n")},
        {"empty archive with a comment", BuildZip({}, "nothing yet\n")},
    };
}

TEST(ZipPackageCheckTest, PackagesOfZipAndZipfilePassWithOrWithoutComment) {
    for (const auto& [name, archive] : RealPackages()) {
        EXPECT_EQ(Fault(archive), "") << name;
    }
}

// Archives in which unzip or busybox would take an end record other than the one a check reads
// first, or find records in bytes that no entry, directory or end record accounts for.
TEST(ZipPackageCheckTest, EveryByteBelongsToTheEntriesTheDirectoryOrTheEndRecord) {
    using test::CentralRecord;
    using test::EndRecord;
    using test::LocalRecord;
    const test::ZipEntry index{"web/index.html", "<html/>"};
    const test::ZipEntry info{"web/projectinfo.json", "{}"};
    const test::ZipEntry link{"web/link", "/etc", 0120777};
    const test::ZipEntry hidden{"web/hidden.html", "<script/>"};

    // An empty archive's end record first, its comment a whole archive (records counted from the
    // file's start) and one byte more, so that the inner end record is the last but does not end
    // the file.
    const auto emptyFirst = [&](const test::ZipEntry& smuggled, const std::string& tail) {
        return EndRecord(0, 0, 0, Text(BuildZip({index, info, smuggled}, "", 22)) + tail);
    };
    // A package with a further entry whose data is a whole entry; the comment holds a second
    // directory listing that inner entry, and its end record.
    const auto secondDirectory = [&](const test::ZipEntry& smuggled, const std::string& tail) {
        const test::ZipEntry carrier{"web/blob.bin", Text(LocalRecord(smuggled))};
        const std::vector<test::ZipEntry> entries{index, info, carrier};
        const uint32_t infoAt = static_cast<uint32_t>(LocalRecord(index).size());
        const uint32_t carrierAt = infoAt + static_cast<uint32_t>(LocalRecord(info).size());
        const uint32_t smuggledAt = carrierAt + 30 + static_cast<uint32_t>(carrier.name.size());
        const std::vector<uint8_t> directory =
            Joined(Joined(CentralRecord(index, 0), CentralRecord(info, infoAt)), CentralRecord(smuggled, smuggledAt));
        const uint32_t directoryAt = static_cast<uint32_t>(BuildZip(entries).size());
        return BuildZip(entries,
                        Text(Joined(directory, EndRecord(3, static_cast<uint32_t>(directory.size()), directoryAt))) + tail);
    };
    const std::vector<uint8_t> package = BuildZip({index, info});
    // A self-extractor's program before the archive, with the records moved to match (zip -A).
    const std::vector<uint8_t> selfExtractor = Joined(std::vector<uint8_t>(100, 0x90), BuildZip({index, info}, "", 100));
    // A ZIP64 locator where unzip looks for one, at the end of the last directory record's comment.
    std::vector<uint8_t> locator = package;
    const std::string locatorRecord("PK\x06\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 20);
    {
        const size_t end = locator.size() - 22;
        locator.insert(locator.begin() + static_cast<std::ptrdiff_t>(end), locatorRecord.begin(), locatorRecord.end());
        const size_t lastRecord = end - 46 - info.name.size();
        locator[lastRecord + 32] = 20;  // its comment length
        locator[end + 20 + 12] += 20;   // the directory's size
    }
    // An entry with a data descriptor (zip -fd) whose descriptor or header state other sizes.
    const std::vector<uint8_t> described = InfoZip("zip -qr -fd p.zip web/index.html && cat p.zip");
    const size_t descriptorAt = Text(described).find("PK\x07\x08");
    ASSERT_NE(descriptorAt, std::string::npos);
    std::vector<uint8_t> wrongDescriptor = described;
    wrongDescriptor[descriptorAt + 8] ^= 1;  // the packed size
    std::vector<uint8_t> wrongHeader = described;
    wrongHeader[18] = 1;  // the packed size the entry's own header states

    const struct {
        const char* name;
        std::vector<uint8_t> archive;
        std::string fault;
    } cases[] = {
        {"empty archive whose comment holds an archive with a link, and a byte",
         emptyFirst(link, "\n"), "an end record that is not the last end-record signature"},
        {"empty archive whose comment holds an archive that ends the file",
         emptyFirst(hidden, ""), "data that no listed entry takes"},
        {"comment holding a second directory that lists a link inside an entry, and a byte",
         secondDirectory(link, "\n"), "an end record that is not the last end-record signature"},
        {"comment holding a second directory and end record that ends the file",
         secondDirectory(hidden, ""), "data that no listed entry takes"},
        {"empty archive after other bytes", Joined({'#', '!', '\n'}, BuildZip({}, "", 3)),
         "data that no listed entry takes"},
        {"empty archive whose comment holds an entry", EndRecord(0, 0, 0, Text(LocalRecord(link))),
         "an archive comment that is not plain text"},
        {"self-extractor stub before the archive", selfExtractor, "data that no listed entry takes"},
        {"comment with an escape sequence", BuildZip({index}, "\x1b[2J"), "an archive comment that is not plain text"},
        {"comment in Latin-1", BuildZip({index}, "f\xfcr"), "an archive comment that is not plain text"},
        {"comment with a C1 control", BuildZip({index}, "\xc2\x85"), "an archive comment that is not plain text"},
        {"comment with an overlong slash", BuildZip({index}, "\xc0\xaf"), "an archive comment that is not plain text"},
        {"ZIP64 locator before the end record", locator, "a ZIP64 archive"},
        {"data descriptor that disagrees with the directory", wrongDescriptor,
         "an entry whose data descriptor disagrees with its records"},
        {"header before a data descriptor that states another size", wrongHeader, "an entry whose records disagree"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Fault(each.archive), each.fault) << each.name;
    }
    // The archives as built pass without what was smuggled in.
    EXPECT_EQ(Fault(package), "");
    EXPECT_EQ(Fault(BuildZip({index, info, hidden})), "");
    EXPECT_EQ(Fault(described), "");
}

// Every cut and every damaged byte of a package is looked at without reading outside it (the
// sanitizer build checks that), and no cut-off package passes.
TEST(ZipPackageCheckTest, DamagedArchivesAreReadSafely) {
    const std::vector<uint8_t> archive =
        BuildZip({{"web/", "", 040755}, {"web/index.html", "<html/>"}, {"web/projectinfo.json", "{}"}});
    ASSERT_EQ(Fault(archive), "");
    for (size_t size = 0; size < archive.size(); ++size) {
        const std::vector<uint8_t> cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NE(Fault(cut), "") << size;
    }
    for (size_t at = 0; at < archive.size(); ++at) {
        for (const uint8_t value : {0x00, 0x7f, 0xff}) {
            std::vector<uint8_t> damaged = archive;
            damaged[at] = value;
            Fault(damaged);
        }
    }
}

uint32_t Le(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;) {
        value = (value << 8) | bytes.at(at + i);
    }
    return value;
}

// The archive the rewriting writes from what the check read of `archive`.
std::vector<uint8_t> Rewritten(const std::vector<uint8_t>& archive) {
    const ZipPackageReading reading = ReadZipPackage(archive.data(), archive.size());
    EXPECT_EQ(reading.fault, "");
    std::vector<uint8_t> out;
    EXPECT_TRUE(RewriteZipPackage(archive.data(), reading.entries, [&out](const uint8_t* bytes, size_t size) {
        out.insert(out.end(), bytes, bytes + size);
        return true;
    }));
    return out;
}

// The entries the check reads in `archive`, each as one line: name, flags, method, time, CRC,
// sizes, compressed data.
std::vector<std::string> Entries(const std::vector<uint8_t>& archive) {
    const ZipPackageReading reading = ReadZipPackage(archive.data(), archive.size());
    EXPECT_EQ(reading.fault, "");
    std::vector<std::string> lines;
    for (const ZipPackageEntry& entry : reading.entries) {
        lines.push_back(entry.name + (entry.utf8Name ? " utf-8 " : " ") + std::to_string(entry.method) + " " +
                        std::to_string(entry.time) + " " + std::to_string(entry.date) + " " + std::to_string(entry.crc) +
                        " " + std::to_string(entry.packedSize) + " " + std::to_string(entry.unpackedSize) + " " +
                        std::string(archive.begin() + static_cast<std::ptrdiff_t>(entry.dataOffset),
                                    archive.begin() + static_cast<std::ptrdiff_t>(entry.dataOffset + entry.packedSize)));
    }
    return lines;
}

// What in a rewritten archive is not plain: each entry's own header and its directory record state
// the same version 2.0, no flag but the UTF-8 one, no extra field or comment; the directory record
// is made on Unix and gives mode 0644 to a file and 0755 to a folder; the entries follow each other
// and the directory, and the end record has no comment. Empty when all is.
std::string NotPlain(const std::vector<uint8_t>& archive) {
    const size_t end = archive.size() - 22;
    if (Le(archive, end, 4) != 0x06054b50 || Le(archive, end + 20, 2) != 0) {
        return "the end record";
    }
    size_t at = Le(archive, end + 16, 4);
    size_t local = 0;
    for (uint32_t count = Le(archive, end + 10, 2), i = 0; i < count; ++i) {
        const size_t nameSize = Le(archive, at + 28, 2);
        const std::string name(archive.begin() + static_cast<std::ptrdiff_t>(at + 46),
                               archive.begin() + static_cast<std::ptrdiff_t>(at + 46 + nameSize));
        const uint32_t attributes = name.back() == '/' ? (040755u << 16) | 0x10 : 0100644u << 16;
        if (Le(archive, at, 4) != 0x02014b50 || Le(archive, at + 4, 2) != 0x0314 || Le(archive, at + 6, 2) != 20 ||
            (Le(archive, at + 8, 2) & ~0x0800u) != 0 || Le(archive, at + 30, 4) != 0 || Le(archive, at + 34, 4) != 0 ||
            Le(archive, at + 38, 4) != attributes || Le(archive, at + 42, 4) != local) {
            return "the directory record of " + name;
        }
        // The local header repeats the record from "version needed" to the extra field's length.
        if (Le(archive, local, 4) != 0x04034b50 ||
            !std::equal(archive.begin() + static_cast<std::ptrdiff_t>(local + 4),
                        archive.begin() + static_cast<std::ptrdiff_t>(local + 30),
                        archive.begin() + static_cast<std::ptrdiff_t>(at + 6)) ||
            !std::equal(archive.begin() + static_cast<std::ptrdiff_t>(at + 46),
                        archive.begin() + static_cast<std::ptrdiff_t>(at + 46 + nameSize),
                        archive.begin() + static_cast<std::ptrdiff_t>(local + 30))) {
            return "the local header of " + name;
        }
        local += 30 + nameSize + Le(archive, at + 20, 4);
        at += 46 + nameSize;
    }
    return local == Le(archive, end + 16, 4) && at == end ? "" : "the layout";
}

// Archives the check passes, from tools and from an attacker: written anew, each holds the same
// entries with the same compressed data, and nothing else, in the plain form; a second rewriting
// leaves it as it is.
TEST(ZipPackageCheckTest, RewritingKeepsTheEntriesAndNothingElse) {
    using test::AsiUnixField;
    std::vector<test::ZipEntry> many;
    for (int i = 0; i < 3000; ++i) {
        many.push_back({"web/" + std::to_string(i) + "/", "", 040755});
        many.push_back({"web/" + std::to_string(i) + "/page.html", std::to_string(i), 0100644, "", 0, "", i % 2 == 0});
    }
    many.push_back({"web/big.bin", std::string(300 * 1024, 'b')});
    const std::vector<uint8_t> asiLink =
        BuildZip({{"web/index.html", "x"}, {"web/link", "/etc", 0, "", 0, AsiUnixField(0120777, "/etc")}});
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = RealPackages();
    cases.insert(cases.end(), {
        {"link through an ASi Unix field under mode 0", asiLink},
        {"setuid file and setgid, world-writable folders",
         BuildZip({{"web/", "", 042777}, {"web/tool", "#!/bin/sh\n", 0104755}, {"web/g/", "", 042777}})},
        {"folder with the mode of a file, file with that of a folder",
         BuildZip({{"web/", "", 0100777}, {"web/index.html", "x", 040777}})},
        {"Unicode path field",
         BuildZip({{"web/caf\x82.html", "x", 0100644, "", 0, test::UnicodePathField("web/caf\xc3\xa9.html", "web/caf\x82.html")}})},
        {"thousands of entries and a large one", BuildZip(many)},
    });
    for (const auto& [name, archive] : cases) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> rewritten = Rewritten(archive);
        EXPECT_EQ(NotPlain(rewritten), "");
        EXPECT_EQ(Entries(rewritten), Entries(archive));
        EXPECT_LE(rewritten.size(), archive.size());
        EXPECT_EQ(Rewritten(rewritten), rewritten);
    }
    EXPECT_EQ(Text(Rewritten(asiLink)).find("\x6e\x75"), std::string::npos);
    // Entries the builder writes without extra fields keep their headers and data byte for byte.
    const std::vector<uint8_t> plain = BuildZip({{"web/", "", 040755}, {"web/index.html", "<html/>", 0100644, "", 0, "", true}});
    const size_t entriesEnd = Le(plain, plain.size() - 22 + 16, 4);
    EXPECT_EQ(Text(Rewritten(plain)).substr(0, entriesEnd), Text(plain).substr(0, entriesEnd));
}

// A sink that fails stops the rewriting: nothing more is handed to it.
TEST(ZipPackageCheckTest, RewritingStopsWhenTheSinkFails) {
    const std::vector<uint8_t> archive =
        BuildZip({{"web/a", std::string(100 * 1024, 'a')}, {"web/", "", 040755}, {"web/b", std::string(100 * 1024, 'b')}});
    const ZipPackageReading reading = ReadZipPackage(archive.data(), archive.size());
    ASSERT_EQ(reading.fault, "");
    int pieces = 0;
    ASSERT_TRUE(RewriteZipPackage(archive.data(), reading.entries, [&pieces](const uint8_t*, size_t) { return ++pieces; }));
    ASSERT_GT(pieces, 2);
    for (int failing = 0; failing < pieces; ++failing) {
        int calls = 0;
        EXPECT_FALSE(RewriteZipPackage(archive.data(), reading.entries,
                                       [&calls, failing](const uint8_t*, size_t) { return calls++ != failing; }));
        EXPECT_EQ(calls, failing + 1);
    }
}

}  // namespace
}  // namespace qel::supervisor
