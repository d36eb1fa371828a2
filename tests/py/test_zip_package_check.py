"""Graphics packages that the zip check must refuse because the unzip programs of the image would
unpack them otherwise than their central directory says: each crafted archive is first unpacked
by Debian's unzip and busybox's unzip to show what they make of it, then uploaded to the real
qel-supervisor, which must refuse it before the image's update script sees it. What the check
passes, the supervisor writes anew from the entries it read: the script is handed an archive that
both programs unpack to regular files and folders only, with modes up to 0755, and a real package
to the same files as before."""
import asyncio
import io
import os
import shutil
import stat
import struct
import subprocess
import zipfile
import zlib

import pytest

from test_supervisor import (OPEN_GREETING_TYPES, connect, log_text, receive, root,  # noqa: F401  (fixture)
                             run, start_with_scripts, supervisor)
from test_internal_api_client import pb, qel  # noqa: F401  (fixtures)
from tool_process import scaled

UNZIP = shutil.which("unzip")
BUSYBOX = shutil.which("busybox")
pytestmark = pytest.mark.skipif(not UNZIP or not BUSYBOX, reason="needs Debian's unzip and busybox")

MEBIBYTE = 1 << 20


def _encoded(name):
    return name if isinstance(name, bytes) else name.encode()


def _fields(e):
    name, data, extra = _encoded(e["name"]), e.get("data", b""), e.get("extra", b"")
    packed, method = (e["packed"], 8) if "packed" in e else (data, 0)
    return name, extra, packed, method, e.get("crc", zlib.crc32(data)), e.get("declared", len(data))


def local_record(e):
    """An entry's own header and its data; "local_name" is the header's name where it differs."""
    name, extra, packed, method, crc, size = _fields(e)
    name = e.get("local_name", name)
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(packed), size,
                       len(name), len(extra)) + name + extra + packed


def central_record(e, offset):
    """An entry's central directory record, naming its own header at `offset`; "mode" is its Unix mode."""
    name, extra, packed, method, crc, size = _fields(e)
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, method, 0, 0x21, crc, len(packed),
                       size, len(name), len(extra), 0, 0, 0, e.get("mode", 0o100644) << 16, offset) + name + extra


def end_record(count, directory_size, directory_offset, comment=b""):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, directory_size, directory_offset,
                       len(comment)) + comment


def build(entries, comment=b"", at=0):
    """A zip archive of stored or (given "packed") deflated entries; "listed": False leaves an entry
    out of the central directory, "declared" and "crc" set what its records claim. `at` is where
    the archive starts in the file that will hold it: its records count offsets from there."""
    out, directory, listed = b"", b"", 0
    for e in entries:
        offset = at + len(out)
        out += local_record(e)
        if e.get("listed", True):
            listed += 1
            directory += central_record(e, offset)
    return out + directory + end_record(listed, len(directory), at + len(out), comment)


def unicode_path(path, name):
    """An Info-ZIP Unicode path extra field that unzip takes for the entry's name."""
    encoded = _encoded(path)
    return struct.pack("<HHBI", 0x7075, 5 + len(encoded), 1, zlib.crc32(_encoded(name))) + encoded


def asi_unix(mode, link):
    """An ASi Unix extra field (0x756e): Debian's unzip takes its mode when the entry's own is 0."""
    body = struct.pack("<HIHH", mode, 0, 0, 0) + link
    return struct.pack("<HHI", 0x756E, 4 + len(body), zlib.crc32(body)) + body


def unicode_path_package():
    return build([{"name": "web/index.html", "data": b"<html/>",
                   "extra": unicode_path("../../outside/evil.html", "web/index.html")},
                  {"name": "web/projectinfo.json", "data": b"{}"}])


def hidden_entry_package():
    return build([{"name": "web/hidden.html", "data": b"<script>steal()</script>", "listed": False},
                  {"name": "web/index.html", "data": b"<html/>"},
                  {"name": "web/projectinfo.json", "data": b"{}"}])


def zip_bomb():
    """Three entries of 100 MiB of zeros each, whose records claim 1 KiB."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(MEBIBYTE)
    packed = b"".join(compressor.compress(chunk) for _ in range(100)) + compressor.flush()
    crc = 0
    for _ in range(100):
        crc = zlib.crc32(chunk, crc)
    return build([{"name": f"web/zeros{i}", "packed": packed, "crc": crc, "declared": 1024} for i in range(3)])


def listed_names(archive, tmp_path):
    path = tmp_path / "listed.zip"
    path.write_bytes(archive)
    with zipfile.ZipFile(path) as z:
        return {i.filename for i in z.infolist() if not i.is_dir()}, sum(i.file_size for i in z.infolist())


def unpacked_into(command, archive, tmp_path, name, stdin=False):
    """Unpacks with `command` (the archive as a file, or through a pipe on standard input) into a
    new folder and returns the folder."""
    folder = tmp_path / name
    folder.mkdir()
    package = tmp_path / f"{name}.zip"
    package.write_bytes(archive)
    if stdin:
        subprocess.run(command + ["-"], input=archive, cwd=folder, capture_output=True, timeout=scaled(60))
    else:
        subprocess.run(command + [str(package), "-d", str(folder)], capture_output=True, timeout=scaled(60))
    return folder


def unpacked_files(command, archive, tmp_path, name, stdin=False):
    """Unpacks as `unpacked_into` does and returns the files made."""
    folder = unpacked_into(command, archive, tmp_path, name, stdin)
    return {os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs}


def piped_size(command, archive, tmp_path):
    """How many bytes `command` writes to its standard output for the archive, counted as they come."""
    package = tmp_path / "piped.zip"
    package.write_bytes(archive)
    process = subprocess.Popen(command + [str(package)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    size = 0
    while block := process.stdout.read(MEBIBYTE):
        size += len(block)
    process.wait(timeout=scaled(60))
    return size


def uploads(supervisor, qel, tmp_path, archives):  # noqa: F811
    """Uploads each archive in turn as a graphics package to the real daemon, whose stand-in for the
    image's update script records its calls, keeps a copy of the package it is handed (numbered
    from 1 in the folder "handed") and succeeds. Returns the Info reply to each upload and the
    script's calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    ran = tmp_path / "script-ran"
    handed = tmp_path / "handed"
    handed.mkdir()
    script = bin_dir / "updateqelgraphics.sh"
    script.write_text(f"#!/bin/sh\necho \"$@\" >> {ran}\ncp \"$2\" {handed}/$(wc -l < {ran}).zip\nexit 0\n")
    script.chmod(0o755)
    daemon = start_with_scripts(supervisor, bin_dir, qel.port)
    replies = []

    async def scenario():
        async with connect(daemon.url) as page:
            await receive(page, len(OPEN_GREETING_TYPES))
            for number, archive in enumerate(archives):
                # One upload every 0.1 s at most: the port serves an address 10 requests a second
                # after a burst of 40 and drops the rest, and a refused package is answered at once.
                await asyncio.sleep(0.1)
                await page.send(b"\x01" + archive)
                try:
                    frames = await receive(page, 4, timeout=60)
                except asyncio.TimeoutError:
                    tail = "\n".join(log_text(daemon.root).splitlines()[-30:])
                    raise AssertionError(f"no answer to upload {number} ({len(archive)} bytes); the log ends:\n{tail}")
                assert [f["messageType"] for f in frames] == [16, 17, 64, 16]
                replies.append(frames[1])

    run(scenario())
    return replies, ran.read_text().splitlines() if ran.exists() else []


def refused_upload(root, supervisor, qel, tmp_path, archive):  # noqa: F811
    """Uploads the archive as a graphics package: the page is told the package is corrupted, the
    update script never runs, the installed package stays. Returns the refusal's log line."""
    installed = root / "var" / "lib" / "qel" / "graphics" / "web" / "projectinfo.json"
    installed.write_text('{"projectTitle":"Yacht"}')
    [reply], calls = uploads(supervisor, qel, tmp_path, [archive])
    assert reply["infoMessage"] == 0x11
    assert reply["payloadAdditional"] == "Unzip failed."
    assert not calls
    assert installed.read_text() == '{"projectTitle":"Yacht"}'
    return [line for line in log_text(root).splitlines() if "Refusing the uploaded graphics package" in line]


def test_unicode_path_field_renames_the_entry_for_debian_unzip(root, supervisor, qel, tmp_path):  # noqa: F811
    archive = unicode_path_package()
    names, _ = listed_names(archive, tmp_path)
    assert names == {"web/index.html", "web/projectinfo.json"}
    # Debian's unzip writes the entry under the name of the extra field (less its "../"), which the
    # directory's name never showed; busybox's unzip keeps the directory's name.
    assert unpacked_files([UNZIP, "-o"], archive, tmp_path, "unzip") == {"outside/evil.html", "web/projectinfo.json"}
    assert unpacked_files([BUSYBOX, "unzip", "-o"], archive, tmp_path, "busybox") == names
    refusals = refused_upload(root, supervisor, qel, tmp_path, archive)
    assert refusals and refusals[-1].endswith("an entry name that climbs out of the package (in its Unicode path field).")


def test_entry_the_central_directory_does_not_list_is_unpacked_by_busybox_from_a_stream(
        root, supervisor, qel, tmp_path):  # noqa: F811
    archive = hidden_entry_package()
    names, _ = listed_names(archive, tmp_path)
    assert "web/hidden.html" not in names
    # Debian's unzip follows the central directory; busybox's unzip reading the package as a stream
    # follows the entries' own headers and unpacks the hidden one too.
    assert unpacked_files([UNZIP, "-o"], archive, tmp_path, "unzip") == names
    assert unpacked_files([BUSYBOX, "unzip", "-o"], archive, tmp_path, "busybox", stdin=True) == names | {"web/hidden.html"}
    refusals = refused_upload(root, supervisor, qel, tmp_path, archive)
    assert refusals and refusals[-1].endswith("data that no listed entry takes.")


def test_zip_bomb_whose_records_claim_a_kilobyte_each_unpacks_to_300_mib(root, supervisor, qel, tmp_path):  # noqa: F811
    archive = zip_bomb()
    assert len(archive) < MEBIBYTE
    _, declared = listed_names(archive, tmp_path)
    assert declared == 3 * 1024
    assert piped_size([UNZIP, "-p"], archive, tmp_path) == 300 * MEBIBYTE
    assert piped_size([BUSYBOX, "unzip", "-p"], archive, tmp_path) == 300 * MEBIBYTE
    refusals = refused_upload(root, supervisor, qel, tmp_path, archive)
    # The first entry alone unpacks to 100 MiB against its 1 KiB.
    assert refusals and refusals[-1].endswith("an entry whose unpacked size differs from its records.")


PAGES = [{"name": "web/index.html", "data": b"<html/>"}, {"name": "web/projectinfo.json", "data": b"{}"}]
LINK = {"name": "web/link", "data": b"/etc", "mode": 0o120777}


def empty_archive_holding(smuggled, tail=b"\n"):
    """The end record of an empty archive at the very start, whose comment holds a whole package
    with `smuggled` (its records counting from the file's start) and `tail`: with a byte there, its
    inner end record is the last in the file but does not end it."""
    return end_record(0, 0, 0, build(PAGES + [smuggled], at=22) + tail)


def second_directory_in_comment(smuggled, tail=b"\n"):
    """A plain package with one more entry whose data is `smuggled`'s header and data; the comment
    holds a second central directory that lists `smuggled` there, its end record and `tail`."""
    carrier = {"name": "web/blob.bin", "data": local_record(smuggled)}
    entries = PAGES + [carrier]
    info_at = len(local_record(PAGES[0]))
    smuggled_at = info_at + len(local_record(PAGES[1])) + 30 + len(carrier["name"])
    directory = central_record(PAGES[0], 0) + central_record(PAGES[1], info_at) + central_record(smuggled, smuggled_at)
    return build(entries, comment=directory + end_record(3, len(directory), len(build(entries))) + tail)


@pytest.mark.parametrize("archive", [empty_archive_holding(LINK), second_directory_in_comment(LINK)],
                         ids=["empty-archive-first", "second-directory-in-comment"])
def test_end_record_hidden_in_the_comment_links_out_of_the_package_in_unzip_and_busybox(
        root, supervisor, qel, tmp_path, archive):  # noqa: F811
    # Both programs take the last end record in the file and make web/link pointing at /etc.
    for name, command in (("unzip", [UNZIP, "-o"]), ("busybox", [BUSYBOX, "unzip", "-o"])):
        folder = unpacked_into(command, archive, tmp_path, name)
        assert os.readlink(folder / "web" / "link") == "/etc", name
    refusals = refused_upload(root, supervisor, qel, tmp_path, archive)
    assert refusals and refusals[-1].endswith("an end record that is not the last end-record signature.")


class _Stream:
    """A file zipfile cannot seek in or tell the position of, as a pipe: it writes data descriptors."""

    def __init__(self):
        self.data = b""

    def write(self, data):
        self.data += data
        return len(data)

    def flush(self):
        pass


def zipfile_package(target, comment=b""):
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("web/index.html", "<html>" * 1000)
        z.writestr("web/projectinfo.json", '{"projectTitle":"Yacht"}')
        z.writestr("web/caf\u00e9.html", "<p>caf\u00e9</p>")  # marked as UTF-8
        z.comment = comment
    return target.getvalue() if hasattr(target, "getvalue") else target.data


def tree(folder):
    """Everything below `folder` by its path there: "folder", a regular file's bytes, or what else
    it is; a mode with more than 0755 is named too."""
    found = {}
    for directory, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(directory, name)
            mode = os.lstat(path).st_mode
            kind = "folder" if stat.S_ISDIR(mode) else open(path, "rb").read() if stat.S_ISREG(mode) else \
                f"type {stat.S_IFMT(mode):o}"
            found[os.path.relpath(path, folder)] = kind if mode & 0o7777 & ~0o755 == 0 else (kind, oct(mode))
    return found


UNPACKERS = {"unzip": ([UNZIP, "-o"], False), "busybox": ([BUSYBOX, "unzip", "-o"], False),
             "busybox streamed": ([BUSYBOX, "unzip", "-o"], True)}


def unpacked_by_each(archive, tmp_path, name, unpackers=tuple(UNPACKERS)):
    """What each unzip program makes of the archive: the tree of the folder it unpacks into (named
    "package" in a folder of its own, whose tree holds nothing else if nothing went outside)."""
    trees = {}
    for unpacker in unpackers:
        command, stdin = UNPACKERS[unpacker]
        outer = tmp_path / f"{name} {unpacker}"
        (outer / "package").mkdir(parents=True)
        package = tmp_path / f"{name} {unpacker}.zip"
        package.write_bytes(archive)
        if stdin:
            subprocess.run(command + ["-"], input=archive, cwd=outer / "package", capture_output=True, timeout=scaled(60))
        else:
            subprocess.run(command + [str(package), "-d", str(outer / "package")], capture_output=True, timeout=scaled(60))
        outside = {path for path in tree(outer) if path.split(os.sep)[0] != "package"}
        trees[unpacker] = tree(outer / "package") | {f"outside: {path}": "" for path in outside}
    return trees


def kinds(found):
    """An unpacked tree without the modes above 0755."""
    return {path: kind[0] if isinstance(kind, tuple) else kind for path, kind in found.items()}


def plain(found):
    """Whether an unpacked tree holds regular files and folders only, none with a mode above 0755."""
    return all(kind == "folder" or isinstance(kind, bytes) for kind in found.values())


ZEROS = bytes(2 * MEBIBYTE)
ZIP64_LOCATOR = b"PK\x06\x07" + bytes(12) + struct.pack("<I", 1)


def deflated(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def with_zip64_locator():
    """A package whose last directory record's comment is a ZIP64 locator just before the end record."""
    package = bytearray(build(PAGES))
    end = len(package) - 22
    package[end - 46 - len(PAGES[1]["name"]) + 32] = len(ZIP64_LOCATOR)  # that record's comment length
    package[end:end] = ZIP64_LOCATOR
    struct.pack_into("<I", package, end + 20 + 12, struct.unpack_from("<I", package, end + 20 + 12)[0] + 20)
    return bytes(package)


def zipfile_streamed(change):
    """A package zipfile streams (with data descriptors), then changed by `change(bytearray)`."""
    package = bytearray(zipfile_package(_Stream()))
    change(package)
    return bytes(package)


def flip(at):
    def change(package):
        package[at(package)] ^= 1
    return change


def cut_deflate_stream():
    entry = {"name": "web/index.html", "data": b"q" * 3000 + bytes(100)}
    entry["packed"] = b"\xff" + deflated(entry["data"])[1:]  # an invalid block type
    return build([entry])


def zipfile_link():
    stream = _Stream()
    with zipfile.ZipFile(stream, "w") as z:
        link = zipfile.ZipInfo("web/link")
        link.create_system, link.external_attr = 3, 0o120777 << 16
        z.writestr(link, "/etc/shadow")
    return stream.data


HIDDEN = {"name": "web/hidden.html", "data": b"<script/>"}

# Hostile archives, each with what the check answers: the fault it logs, or "" when it passes.
# The ones that pass hold what an unzip program would make a link, a setuid file or a world-writable
# folder of, or names and fields that are harmless once written anew.
HOSTILE = [
    ("link through an ASi Unix field under mode 0",
     build(PAGES + [{"name": "web/link", "data": b"/etc", "mode": 0, "extra": asi_unix(0o120777, b"/etc")}]), ""),
    ("setuid file through an ASi Unix field under mode 0",
     build(PAGES + [{"name": "web/tool", "data": b"#!/bin/sh\n", "mode": 0, "extra": asi_unix(0o104755, b"")}]), ""),
    ("setuid file, setgid and sticky world-writable folders",
     build([{"name": "web/", "mode": 0o42777}, {"name": "web/tool", "data": b"#!/bin/sh\n", "mode": 0o104755},
            {"name": "web/g/", "mode": 0o43777}] + PAGES), ""),
    ("folder with a file's mode, file with a folder's", build([{"name": "web/", "mode": 0o100777}, {
        "name": "web/index.html", "data": b"<html/>", "mode": 0o40777}, PAGES[1]]), ""),
    ("entries without a mode", build([dict(page, mode=0) for page in PAGES]), ""),
    ("Unicode path of a name with an accent", build([{"name": b"web/caf\x82.html", "data": b"x", "extra": unicode_path(
        "web/caf\u00e9.html", b"web/caf\x82.html")}] + PAGES), ""),
    ("names with dots", build([{"name": "./web/..hidden", "data": b"x"}, {"name": "web/a..b", "data": b"x"}] + PAGES), ""),
    ("Unicode path that climbs out", unicode_path_package(),
     "an entry name that climbs out of the package (in its Unicode path field)"),
    ("absolute Unicode path", build([{"name": "web/index.html", "data": b"x", "extra": unicode_path(
        "/etc/profile", "web/index.html")}]), "an absolute entry name (in its Unicode path field)"),
    ("extra field that overruns its block", build([{"name": "web/index.html", "data": b"x",
                                                    "extra": b"\x75\x70\x09\x00\x01"}]), "a damaged extra field"),
    ("PKWARE Unix field with a link target", build([{"name": "web/index.html", "data": b"x", "extra": b"\x0d\x00\x0b\x00" +
                                                     bytes(12) + b"/etc"}]), "an entry with a PKWARE Unix extra field"),
    ("link written by zipfile", zipfile_link(), "an entry that is a symbolic link or special file"),
    ("link", build(PAGES + [LINK]), "an entry that is a symbolic link or special file"),
    ("device", build([{"name": "web/dev", "mode": 0o20644}]), "an entry that is a symbolic link or special file"),
    ("climbing name", build([{"name": "web/../../x", "data": b"x"}]), "an entry name that climbs out of the package"),
    ("parent folder alone", build([{"name": "web/.."}]), "an entry name that climbs out of the package"),
    ("absolute name", build([{"name": "/tmp/x", "data": b"x"}]), "an absolute entry name"),
    ("drive letter", build([{"name": "C:/x", "data": b"x"}]), "an absolute entry name"),
    ("backslashes", build([{"name": "web\\..\\..\\x", "data": b"x"}]), "an entry name with a NUL or backslash"),
    ("NUL in the name", build([{"name": "web/a\0b", "data": b"x"}]), "an entry name with a NUL or backslash"),
    ("empty name", build([{"name": "", "data": b"x"}]), "an entry without a name"),
    ("names that disagree", build([{"name": "web/index.html", "local_name": b"../x.html", "data": b"x"}]),
     "an entry whose names disagree"),
    ("entry the central directory does not list", hidden_entry_package(), "data that no listed entry takes"),
    ("unlisted entry after the last listed one", build(PAGES + [dict(HIDDEN, listed=False)]),
     "data that no listed entry takes"),
    ("zip bomb", zip_bomb(), "an entry whose unpacked size differs from its records"),
    ("records that claim 1 KiB of 2 MiB of zeros", build([{"name": "web/zeros", "data": ZEROS, "packed": deflated(
        ZEROS), "declared": 1024}]), "an entry whose unpacked size differs from its records"),
    ("declared size above the limit", build([{"name": "web/index.html", "data": b"x", "declared": 0xFFFFFFF0}]),
     "an unpacked size above the limit"),
    ("deflate stream cut short", cut_deflate_stream(), "an entry whose compressed data is damaged"),
    ("empty archive whose comment holds an archive with a link, and a byte", empty_archive_holding(LINK),
     "an end record that is not the last end-record signature"),
    ("empty archive whose comment holds an archive that ends the file", empty_archive_holding(HIDDEN, b""),
     "data that no listed entry takes"),
    ("second directory in the comment, and a byte", second_directory_in_comment(LINK),
     "an end record that is not the last end-record signature"),
    ("second directory in the comment that ends the file", second_directory_in_comment(HIDDEN, b""),
     "data that no listed entry takes"),
    ("empty archive after other bytes", b"#!\n" + build([], at=3), "data that no listed entry takes"),
    ("empty archive whose comment holds an entry", end_record(0, 0, 0, local_record(LINK)),
     "an archive comment that is not plain text"),
    ("self-extractor stub before the archive", b"\x90" * 100 + build(PAGES, at=100), "data that no listed entry takes"),
    ("comment with an escape sequence", build(PAGES, b"\x1b[2J"), "an archive comment that is not plain text"),
    ("comment in Latin-1", build(PAGES, b"f\xfcr"), "an archive comment that is not plain text"),
    ("comment with a C1 control", build(PAGES, b"\xc2\x85"), "an archive comment that is not plain text"),
    ("comment with an overlong slash", build(PAGES, b"\xc0\xaf"), "an archive comment that is not plain text"),
    ("ZIP64 locator before the end record", with_zip64_locator(), "a ZIP64 archive"),
    ("data descriptor that disagrees with the directory",
     zipfile_streamed(flip(lambda p: p.index(b"PK\x07\x08") + 8)),
     "an entry whose data descriptor disagrees with its records"),
    ("header before a data descriptor that states another size", zipfile_streamed(flip(lambda p: 18)),
     "an entry whose records disagree"),
    ("something after the end record", build(PAGES) + b"\0", "a truncated zip archive (no end record)"),
    ("cut short", build(PAGES)[:-10], "a truncated zip archive (no end record)"),
    ("half a package", build(PAGES)[:len(build(PAGES)) // 2], "a truncated zip archive (no end record)"),
    ("not a zip file", b"<html>", "not a zip archive"),
    ("too short", b"PK", "not a zip archive"),
    ("empty", b"", "not a zip archive"),
]


def test_update_script_is_handed_regular_files_and_folders_only(root, supervisor, qel, tmp_path):  # noqa: F811
    # What the attackers' archives that the check passes make in each unzip program as they are.
    passed = [(name, archive) for name, archive, fault in HOSTILE if not fault]
    made = {name: unpacked_by_each(archive, tmp_path / "as uploaded", name) for name, archive in passed}
    assert made["link through an ASi Unix field under mode 0"]["unzip"]["web/link"] == ("type 120000", "0o120777")
    assert made["setuid file, setgid and sticky world-writable folders"]["busybox"]["web/tool"][1] == "0o104755"
    assert made["setuid file, setgid and sticky world-writable folders"]["unzip"]["web/g"] == ("folder", "0o40777")

    replies, calls = uploads(supervisor, qel, tmp_path, [archive for _, archive, _ in HOSTILE])
    # Every refusal is today's, and only what passed reached the script.
    refusals = [line.split("package: ", 1)[1] for line in log_text(root).splitlines()
                if "Refusing the uploaded graphics package: " in line]
    assert refusals == [f"{fault}." for _, _, fault in HOSTILE if fault]
    assert [(r["payload"], r["payloadAdditional"]) for r in replies] == [
        ("Upload successful.", "") if not fault else ("Graphics upload failed. Graphics package is corrupted.",
                                                      "Unzip failed.") for _, _, fault in HOSTILE]
    assert len(calls) == len(passed)
    # Each unzip program makes of what the script was handed regular files and folders, with modes
    # up to 0755, inside the package folder only, and the same in each.
    for number, (name, archive) in enumerate(passed, 1):
        handed = (tmp_path / "handed" / f"{number}.zip").read_bytes()
        trees = unpacked_by_each(handed, tmp_path / "handed", name)
        # Busybox reading a pipe never sees the central directory, so that the modes are its own
        # (folders 0777, whatever the archive says): there only the kinds count.
        for unpacker, found in trees.items():
            assert found and plain(found if unpacker != "busybox streamed" else kinds(found)), (name, unpacker, found)
        assert trees["unzip"] == trees["busybox"], name
        assert kinds(trees["busybox streamed"]) == kinds(trees["unzip"]), name
        # Under the names the archive listed, byte for byte, and the folders they are in.
        assert set(trees["unzip"]) == listed_paths(archive, tmp_path), name


def listed_paths(archive, tmp_path):
    """The paths of the archive's entries (the bytes of their names) and of the folders they are in."""
    path = tmp_path / "listed.zip"
    path.write_bytes(archive)
    with zipfile.ZipFile(path) as z:
        names = [i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437") for i in z.infolist()]
    paths = set()
    for name in names:
        parts = os.fsdecode(os.path.normpath(name)).split(os.sep)
        paths |= {os.sep.join(parts[:i]) for i in range(1, len(parts) + 1)}
    return paths


@pytest.mark.skipif(not shutil.which("zip"), reason="needs Info-ZIP's zip")
def test_packages_of_zip_and_zipfile_are_handed_to_the_update_script(supervisor, qel, tmp_path):  # noqa: F811
    tree_folder = tmp_path / "tree"
    (tree_folder / "web" / "img").mkdir(parents=True)
    (tree_folder / "web" / "index.html").write_text("<html>" * 1000)
    (tree_folder / "web" / "projectinfo.json").write_text('{"projectTitle":"Yacht"}')
    (tree_folder / "web" / "img" / "logo.png").write_bytes(open("/bin/sh", "rb").read(3000))
    (tree_folder / "web" / "empty.txt").write_bytes(b"")
    (tree_folder / "web" / "caf\u00e9.html").write_text("<p>caf\u00e9</p>")  # zip keeps the name's bytes
    comment = "Yacht graphics\tv2\nf\u00fcr die Br\u00fccke\n".encode()

    def made_by_zip(*options, comment_text=None, streamed=True):
        command = ["zip", "-qr", *options, "-" if streamed else "p.zip", "web"]
        output = subprocess.run(command, cwd=tree_folder, input=comment_text, capture_output=True, check=True,
                                timeout=scaled(60)).stdout
        if streamed:
            return output
        archive = (tree_folder / "p.zip").read_bytes()
        (tree_folder / "p.zip").unlink()
        return archive

    packages = {
        "zip": made_by_zip(streamed=False),
        "zip streamed (data descriptors)": made_by_zip(),
        "zip -fd (data descriptors)": made_by_zip("-fd", streamed=False),
        "zip -0 -X (stored, no extra fields)": made_by_zip("-0", "-X", streamed=False),
        "zip with a comment": made_by_zip("-z", comment_text=comment),
        "zipfile": zipfile_package(io.BytesIO()),
        "zipfile with a comment": zipfile_package(io.BytesIO(), comment),
        "zipfile streamed": zipfile_package(_Stream()),
        "zipfile streamed with a comment": zipfile_package(_Stream(), comment),
    }
    replies, calls = uploads(supervisor, qel, tmp_path, list(packages.values()))
    assert [(r["infoMessage"], r["payload"]) for r in replies] == [(0x10, "Upload successful.")] * len(packages)
    assert len(calls) == len(packages) and all(call.startswith("upload ") for call in calls)
    # What the script was handed unpacks, in each unzip program reading it as a file, to the same
    # files and folders with the same contents, byte for byte, as the package uploaded. (Busybox
    # reading a pipe unpacks less of a package with data descriptors than of what it was made into.)
    for number, (name, archive) in enumerate(packages.items(), 1):
        handed = (tmp_path / "handed" / f"{number}.zip").read_bytes()
        assert handed != archive, name
        uploaded = unpacked_by_each(archive, tmp_path / "uploaded", name, ("unzip", "busybox"))
        for found in uploaded.values():
            assert {"web/index.html", "web/projectinfo.json", "web/caf\u00e9.html"} <= set(found), name
        assert unpacked_by_each(handed, tmp_path / "handed", name, ("unzip", "busybox")) == uploaded, name
