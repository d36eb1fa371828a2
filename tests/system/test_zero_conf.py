"""mDNS with the real avahi-daemon inside the box: the daemon's zero-conf handler
(zero_conf_node: the real AvahiZeroConfHandler as main creates it) publishes the graphics
package's service files and the entries added at run time, renames an entry whose name another
client holds, browses and resolves a service that a peer publishes, drops a browser that asks
for it, and withdraws everything on stop. avahi-browse and avahi-publish-service are the peers."""

import json

import pytest

from box import BUILD_DIR, run_python_in_box

NODE = BUILD_DIR / "tests" / "zero_conf_node"

pytestmark = pytest.mark.skipif(not NODE.exists(), reason="zero_conf_node is not built")

PAGES = """<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name replace-wildcards="yes">Boat pages</name>
  <service>
    <type>_http._tcp</type>
    <port>80</port>
    <txt-record>path=/index.html</txt-record>
    <txt-record>b=2</txt-record>
  </service>
</service-group>
"""
NO_PORT = "<service-group><name>No port</name><service><type>_noport._tcp</type></service></service-group>"

SCENARIO = r'''
import json, os, signal, subprocess, sys, threading, time
from box import scaled
from road import avahi_browse

NODE = os.path.join(os.environ["QEL_BUILD_DIR"], "tests", "zero_conf_node")
report = {}
START = time.monotonic()

def step(text):
    """The scenario's progress on stderr, which the host shows when the box's time runs out."""
    print(f"{time.monotonic() - START:6.1f} s {text}", file=sys.stderr, flush=True)

def browse():
    """What avahi-browse resolves now: {(name, type): (port, txt)}, or None when it did not finish."""
    records = avahi_browse("-aprtk")
    if records is None:
        step("avahi-browse did not finish; browsing again")
        return None
    seen = {}
    for f in records:
        if f[0] == "=" and len(f) >= 10:
            seen[(f[3], f[4])] = (int(f[8]), f[9])
        elif f[0] == "-":
            seen.pop((f[3], f[4]), None)
    return seen

def browse_names():
    """The (name, type) pairs announced now, without resolving them, or None."""
    records = avahi_browse("-aptk")
    if records is None:
        return None
    seen = set()
    for f in records:
        if f[0] in ("+", "-"):
            (seen.add if f[0] == "+" else seen.discard)((f[3], f[4]))
    return seen

def wait_browse(condition, limit=25, browser=browse):
    deadline = time.monotonic() + scaled(limit)
    seen = {}
    while True:
        result = browser()
        if result is not None:
            seen = result
        if condition(seen) or time.monotonic() > deadline:
            return seen
        time.sleep(0.5)

def as_list(seen):
    return sorted([name, type_, port, txt] for (name, type_), (port, txt) in seen.items())

peers = [subprocess.Popen(["avahi-publish-service"] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
         for args in (["Display settings", "_ostrel-mrn-stng._tcp", "8000", "x=1"],
                      ["Collide", "_coll._tcp", "7000"],
                      ["Once only", "_once._tcp", "7100"])]
wait_browse(lambda s: len(s) >= 3, 10)

lines = []
cond = threading.Condition()
node = subprocess.Popen([NODE, "--log-file", "/tmp/zero-conf-node.log", "--trace"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True, bufsize=1)
def read():
    for line in node.stdout:
        with cond:
            lines.append(line.strip())
            cond.notify_all()
threading.Thread(target=read, daemon=True).start()
def wait_line(predicate, limit):
    with cond:
        cond.wait_for(lambda: any(predicate(l) for l in lines), timeout=scaled(limit))
def send(command):
    node.stdin.write(command + "\n")
    node.stdin.flush()

step("node started")
wait_line(lambda l: l.startswith("READY"), 10)
send("browse settings|_ostrel-mrn-stng._tcp")
send("browse once|_once._tcp|stop")
send("add Arvelo QEL API|_arvelo-api._tcp|50051|version=0.0.1")

step("browsing for the first load")
report["first_load"] = as_list(wait_browse(lambda s: ("Boat pages", "_http._tcp") in s
                                           and ("Arvelo QEL API", "_arvelo-api._tcp") in s))
step("adding a colliding name")
send("add Collide|_coll._tcp|9000")
report["after_collision"] = as_list(wait_browse(lambda s: ("Collide #2", "_coll._tcp") in s))

step("waiting for the second browse pass")
# Passes start 5 s after the first browser and then every 10 s: wait for the second one.
wait_line(lambda l: sum(x.startswith("FOUND settings") for x in lines) >= 2, 30)
time.sleep(2.5)  # the second pass browses the once-only type too, and must not find it

step("stopping the node")
node.send_signal(signal.SIGINT)
wait_line(lambda l: l == "STOPPED", 15)
node.wait(timeout=scaled(15))
report["rc"] = node.returncode
report["lines"] = lines
step("browsing after the stop")
report["after_stop"] = sorted(wait_browse(lambda s: ("Boat pages", "_http._tcp") not in s
                                          and ("Collide", "_coll._tcp") in s, 10, browse_names))
for p in peers:
    p.terminate()
report["log"] = open("/tmp/zero-conf-node.log").read().splitlines()
print(json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    rc, out, err = run_python_in_box(SCENARIO, timeout=120, services=True, files={
        "/var/lib/qel/graphics/services/pages.service": PAGES,
        "/var/lib/qel/graphics/services/noport.service": NO_PORT,
        "/var/lib/qel/graphics/services/readme.txt": PAGES.replace("Boat pages", "Not a service file"),
    })
    assert rc == 0, f"guest program failed ({rc}):\n{out}\n{err[-3000:]}"
    return json.loads(out.strip().splitlines()[-1])


def names(entries):
    return {(e[0], e[1]) for e in entries}


def test_service_files_and_added_entry_are_published(report):
    published = {(e[0], e[1]): (e[2], e[3]) for e in report["first_load"]}
    # Avahi's own tools show the TXT records of one list the same way avahi-publish-service's are shown.
    assert published[("Boat pages", "_http._tcp")] == (80, '"b=2" "path=/index.html"')
    assert published[("Arvelo QEL API", "_arvelo-api._tcp")] == (50051, '"version=0.0.1"')
    assert ("No port", "_noport._tcp") not in published
    assert ("Not a service file", "_http._tcp") not in published


def test_name_held_by_another_client_is_published_under_its_alternative(report):
    published = {(e[0], e[1]): e[2] for e in report["after_collision"]}
    assert published[("Collide", "_coll._tcp")] == 7000  # the peer's
    assert published[("Collide #2", "_coll._tcp")] == 9000  # ours
    # The reload that published it kept everything else.
    assert {("Boat pages", "_http._tcp"), ("Arvelo QEL API", "_arvelo-api._tcp")} <= set(published)
    assert any("Re-adding service to Avahi entry group with new name: (Collide #2,_coll._tcp)" in l
               for l in report["log"])


def test_browsing_resolves_the_peers_service(report):
    found = [l.split(" ", 1)[1].split("|") for l in report["lines"] if l.startswith("FOUND settings")]
    assert len(found) >= 2, report["lines"]
    key, name, type_, host, address, port, ipv6, interface = found[0]
    assert (name, type_, host, address, port, ipv6) == (
        "Display settings", "_ostrel-mrn-stng._tcp", "box.local", "127.0.0.1", "8000", "0")
    assert int(interface) > 0


def test_browser_asking_to_stop_is_not_browsed_again(report):
    once = [l for l in report["lines"] if l.startswith("FOUND once")]
    assert len(once) == 1, report["lines"]
    assert "Once only|_once._tcp" in once[0]
    assert any(l.endswith("Erasing Browse instance.") for l in report["log"])


def test_stop_withdraws_only_our_services(report):
    assert report["rc"] == 0
    assert report["lines"][-1] == "STOPPED"
    left = names(report["after_stop"])
    assert not left & {("Boat pages", "_http._tcp"), ("Arvelo QEL API", "_arvelo-api._tcp"),
                       ("Collide #2", "_coll._tcp")}
    assert {("Display settings", "_ostrel-mrn-stng._tcp"), ("Collide", "_coll._tcp")} <= left
