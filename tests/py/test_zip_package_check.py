"""Graphics packages that the zip check must refuse because the unzip programs of the image would
unpack them otherwise than their central directory says: each crafted archive is first unpacked
by Debian's unzip and busybox's unzip to show what they make of it, then uploaded to the real
qel-supervisor, which must refuse it before the image's update script sees it."""
import asyncio
import io
import os
import shutil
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


def _fields(e):
    name, data, extra = e["name"].encode(), e.get("data", b""), e.get("extra", b"")
    packed, method = (e["packed"], 8) if "packed" in e else (data, 0)
    return name, extra, packed, method, e.get("crc", zlib.crc32(data)), e.get("declared", len(data))


def local_record(e):
    """An entry's own header and its data."""
    name, extra, packed, method, crc, size = _fields(e)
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
    encoded = path.encode()
    return struct.pack("<HHBI", 0x7075, 5 + len(encoded), 1, zlib.crc32(name.encode())) + encoded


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
    image's update script records its calls and succeeds. Returns the Info reply to each upload
    and the script's calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    ran = tmp_path / "script-ran"
    script = bin_dir / "updateqelgraphics.sh"
    script.write_text(f"#!/bin/sh\necho \"$@\" >> {ran}\nexit 0\n")
    script.chmod(0o755)
    daemon = start_with_scripts(supervisor, bin_dir, qel.port)
    replies = []

    async def scenario():
        async with connect(daemon.url) as page:
            await receive(page, len(OPEN_GREETING_TYPES))
            for archive in archives:
                await page.send(b"\x01" + archive)
                frames = await receive(page, 4, timeout=60)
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


def empty_archive_holding(smuggled):
    """The end record of an empty archive at the very start, whose comment holds a whole package
    with `smuggled` (its records counting from the file's start) and one byte more: its inner end
    record is the last in the file but does not end it."""
    return end_record(0, 0, 0, build(PAGES + [smuggled], at=22) + b"\n")


def second_directory_in_comment(smuggled):
    """A plain package with one more entry whose data is `smuggled`'s header and data; the comment
    holds a second central directory that lists `smuggled` there, its end record and one byte."""
    carrier = {"name": "web/blob.bin", "data": local_record(smuggled)}
    entries = PAGES + [carrier]
    info_at = len(local_record(PAGES[0]))
    smuggled_at = info_at + len(local_record(PAGES[1])) + 30 + len(carrier["name"])
    directory = central_record(PAGES[0], 0) + central_record(PAGES[1], info_at) + central_record(smuggled, smuggled_at)
    return build(entries, comment=directory + end_record(3, len(directory), len(build(entries))) + b"\n")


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
        z.comment = comment
    return target.getvalue() if hasattr(target, "getvalue") else target.data


@pytest.mark.skipif(not shutil.which("zip"), reason="needs Info-ZIP's zip")
def test_packages_of_zip_and_zipfile_are_handed_to_the_update_script(supervisor, qel, tmp_path):  # noqa: F811
    tree = tmp_path / "tree"
    (tree / "web").mkdir(parents=True)
    (tree / "web" / "index.html").write_text("<html>" * 1000)
    (tree / "web" / "projectinfo.json").write_text('{"projectTitle":"Yacht"}')
    comment = "Yacht graphics\tv2\nf\u00fcr die Br\u00fccke\n".encode()

    def made_by_zip(*options, comment_text=None):
        return subprocess.run(["zip", "-qr", *options, "-", "web"], cwd=tree, input=comment_text,
                              capture_output=True, check=True, timeout=scaled(60)).stdout

    packages = {
        "zip streamed (data descriptors)": made_by_zip(),
        "zip with a comment": made_by_zip("-z", comment_text=comment),
        "zipfile": zipfile_package(io.BytesIO()),
        "zipfile with a comment": zipfile_package(io.BytesIO(), comment),
        "zipfile streamed with a comment": zipfile_package(_Stream(), comment),
    }
    for name, archive in packages.items():
        assert unpacked_files([BUSYBOX, "unzip", "-o"], archive, tmp_path, name) == {
            "web/index.html", "web/projectinfo.json"}, name
    replies, calls = uploads(supervisor, qel, tmp_path, list(packages.values()))
    assert [(r["infoMessage"], r["payload"]) for r in replies] == [(0x10, "Upload successful.")] * len(packages)
    assert len(calls) == len(packages) and all(call.startswith("upload ") for call in calls)
