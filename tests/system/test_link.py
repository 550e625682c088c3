#!/usr/bin/env python3
"""The interface of the membership, removed and created again.

The kernel ends a membership with its interface, and a new interface of the
same name (a USB adapter plugged back, a VLAN or bridge re-created) has a
new index and no membership. The daemon watches the kernel's link events and
joins again. The test plays the network: a veth pair k0/k0p on the board
(this kernel may lack the dummy driver), with an address and the route for
224.0.0.0/4, removed and created again with `ip link`. Triggers are sent out
of k0 with IP_MULTICAST_LOOP, so that they come back to the daemon on k0.
"""

import os
import re
import socket
import subprocess
import tempfile
import time

import board
from board import COOKIE, LOG_ERR, LOG_INFO, BoardTest, send
from test_daemon import fatal_usage
from test_faults import RECV_FAILED, TRIGGERED, Calls
from test_notify import BACKING_OFF, Manager

IFACE = "k0"
PEER = "k0p"
ADDRESS = "10.79.0.1"
GONE = " INFO: Interface %s is gone: the multicast group is left until it is back\n" % IFACE
BACK = " INFO: Interface %s is back: joined the multicast group again\n" % IFACE
GONE_STATUS = "STATUS=Interface %s is gone: the multicast group is left until it is back" % IFACE
NOT_YET = " INFO: Interface %s is not there yet: the multicast group is joined once it is\n" % IFACE
THERE = " INFO: Interface %s is there: joined the multicast group\n" % IFACE
NOT_YET_STATUS = ("STATUS=Interface %s is not there yet: the multicast group is joined once it is"
                  % IFACE)
REFUSED = ": Unable to watch the interface of the multicast group: "
NETLINK_REFUSED = ("qemu-user refuses the daemon's rtnetlink socket (%s); the native run and the "
                   "real-kernel lane have the link events")


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def create(name=IFACE, peer=PEER, address=ADDRESS, route=True):
    sh("ip", "link", "add", name, "type", "veth", "peer", "name", peer)
    sh("ip", "link", "set", peer, "up")
    sh("ip", "link", "set", name, "up", "multicast", "on")
    sh("ip", "addr", "add", address + "/24", "dev", name)
    if route:
        sh("ip", "route", "add", "224.0.0.0/4", "dev", name, "src", address)


def delete(name=IFACE):
    sh("ip", "link", "del", name)


def index(name=IFACE):
    """The interface's index; 0 when there is none (/sys/class is the GPIO tree's)."""
    try:
        return socket.if_nametoindex(name)
    except OSError:
        return 0


def exists(name=IFACE):
    return index(name) != 0


def wake_ups(pid):
    """The voluntary context switches of the daemon's thread: one for every
    wait that has ended."""
    with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
        return int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)$", f.read(), re.M).group(1))


def sysctl(name, value=None):
    path = "/proc/sys/net/ipv4/" + name
    with open(path) as f:
        old = f.read().strip()
    if value is not None:
        with open(path, "w") as f:
            f.write(str(value))
    return old


class LinkTest(BoardTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The route to the group goes through k0 alone, so that the routing
        # table's choice is k0 as well, and no interface takes the group
        # over while k0 is gone.
        subprocess.run(["ip", "route", "del", "224.0.0.0/4", "dev", "lo"], check=True)
        # One membership per socket: a join again that left the membership
        # of the removed interface behind would be refused.
        cls.max_memberships = sysctl("igmp_max_memberships", 1)

    @classmethod
    def tearDownClass(cls):
        sysctl("igmp_max_memberships", cls.max_memberships)
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1")
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        if exists():
            delete()
        create()
        self.manager = Manager()

    def tearDown(self):
        super().tearDown()
        self.manager.close()
        if exists():
            delete()

    def fresh(self):
        """A case of its own: no daemon, no record and no message left from the last."""
        self.kill_all()
        self.log.clear()
        self.manager.close()
        self.manager = Manager()

    def config(self, text):
        path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-ini-"), "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\n" + text)
        return path

    def launch(self, text, *args, env=None, ready=True):
        """The daemon on the board, joined unless told otherwise, with the
        test as its service manager."""
        proc = self.start("-n", "-t", "-f", self.config(text), *args, wait_join=ready,
                          env=self.manager.env(env))
        if not ready:
            return proc
        ready = self.manager.receive()
        self.assertTrue(ready.text.startswith("READY=1\n"), ready)
        return proc

    def summary(self):
        text = self.log.wait_for(" INFO: Listening on multicast address ")[-1].text
        return re.sub(r"^\[kelvaro\.cpp\|\d+\] INFO: ", "", text).removesuffix("\n")

    def fires(self):
        """Sends a trigger out of k0 and waits for it to fire."""
        before = self.messages().count(TRIGGERED)
        send(COOKIE, iface=ADDRESS)
        try:
            self.log.wait_for(TRIGGERED, timeout=1.0, count=before + 1)
            return True
        except AssertionError:
            return False

    def fires_unicast(self):
        """Sends a trigger to the board's own address: the bound socket takes
        it with or without the membership."""
        before = self.messages().count(TRIGGERED)
        send(COOKIE, group="127.0.0.1")
        try:
            self.log.wait_for(TRIGGERED, timeout=1.0, count=before + 1)
            return True
        except AssertionError:
            return False

    def assertRunning(self, proc):
        if not proc.running():
            self.fail("ended with %s:\n%s%r" % (proc.wait(), proc.stdout(), self.messages()))

    def link_lines(self):
        return [m for m in self.messages() if m.startswith(" INFO: Interface ")]

    def assertQuiet(self, proc):
        """Not one wake-up, and no CPU time, in a second without a change."""
        time.sleep(0.2)
        before = (wake_ups(proc.pid), cpu_ticks(proc.pid))
        time.sleep(1.0)
        self.assertEqual((wake_ups(proc.pid), cpu_ticks(proc.pid)), before,
                         "(wake-ups, CPU ticks) of the daemon in a second of nothing")

    def skip_if_refused(self):
        """Under qemu-user, an rtnetlink socket that the emulator refuses
        leaves the daemon as it was without the watch: said, and skipped."""
        refused = [t for t in self.log.texts() if REFUSED in t]
        if refused and board.emulated():
            self.skipTest(NETLINK_REFUSED % refused[0].split(REFUSED)[1].strip())


def cpu_ticks(pid):
    """User and system time of the daemon's thread, in clock ticks."""
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Return(LinkTest):
    def test_removed_and_created_again(self):
        cases = [
            # what names the interface; the configuration file's entry
            ("by name", "interface = %s\n" % IFACE),
            ("by address", "interface = %s\n" % ADDRESS),
            ("by the route", ""),
        ]
        for what, text in cases:
            with self.subTest(interface=what):
                self.kill_all()
                self.log.clear()
                if not exists():
                    create()
                proc = self.launch(text, "-d", "1")
                self.skip_if_refused()
                summary = self.summary()
                self.assertEqual(board.group_members(), {IFACE})
                self.assertTrue(self.fires(), "no trigger through %s at start" % IFACE)
                self.assertQuiet(proc)
                # Twice: the second return finds no membership of the first
                # left behind, which igmp_max_memberships = 1 would refuse.
                for cycle in range(2):
                    old = index()
                    delete()
                    self.log.wait_for(GONE, count=cycle + 1)
                    self.assertEqual(self.manager.receive().text, GONE_STATUS)
                    self.assertEqual(board.group_members(), set())
                    create()
                    self.assertNotEqual(index(), old)
                    self.log.wait_for(BACK, count=cycle + 1)
                    self.assertEqual(self.manager.receive().text, "STATUS=" + summary)
                    self.assertEqual(board.group_members(), {IFACE})
                    self.assertTrue(self.fires(), "no trigger after return %d" % (cycle + 1))
                self.assertEqual(self.link_lines(), [GONE, BACK] * 2)
                for record in self.log.records:
                    if " Interface " in record.text:
                        self.assertEqual(record.pri, LOG_INFO, record.raw)
                        self.assertRegex(record.text, r"^\[link_watch\.cpp\|\d+\] INFO: ")
                # The error that a failed join again would log: none.
                self.assertEqual([m for m in self.messages() if " ERROR: " in m], [])
                self.assertQuiet(proc)
                self.stop(proc)
                self.assertEqual([m.text for m in self.manager.rest(0.1)], ["STOPPING=1"])


class Renewal(LinkTest):
    def test_socket_renewed_while_the_interface_is_gone(self):
        """Receives that fail while the interface is gone renew the socket:
        it is bound and not joined, since there is nothing to join on, and
        the watch joins it once the interface is back."""
        cases = [
            ("by name", "interface = %s\n" % IFACE),
            ("by address", "interface = %s\n" % ADDRESS),
            ("by the route", ""),
        ]
        for what, text in cases:
            with self.subTest(interface=what):
                self.fresh()
                if not exists():
                    create()
                calls_log = os.path.join(tempfile.mkdtemp(prefix="kelvaro-link-"), "calls")
                env = board.preload_env(board.path("injector"))
                # Receive 1 takes a trigger through k0, receive 2 one to the
                # port while k0 is gone; 3 and 4 fail, and the 4th renews.
                env["FAULT_INJECT"] = "recvfrom:ENOBUFS:3-4"
                env["FAULT_LOG"] = calls_log
                calls = Calls(calls_log)
                proc = self.launch(text, "-d", "1", env=env)
                self.skip_if_refused()
                summary = self.summary()
                sockets = len(calls.results("socket"))
                self.assertTrue(self.fires(), "no trigger through %s at start" % IFACE)
                delete()
                self.log.wait_for(GONE)
                self.assertTrue(self.fires_unicast(), "no trigger to the port while gone")
                # the renewed socket waits for its first datagram
                board.wait_until(lambda: len(calls.started("recvfrom")) >= 5 or
                                 not proc.running(), 10, "the renewed socket's receive")
                self.assertRunning(proc)
                self.assertEqual(len(calls.results("socket")), sockets + 1)
                self.assertTrue(board.udp_bound(board.PORT))
                self.assertEqual(board.group_members(), set())
                self.assertTrue(self.fires_unicast(), "the renewed socket is not bound")
                create()
                self.log.wait_for(BACK)
                self.assertEqual(board.group_members(), {IFACE})
                self.assertTrue(self.fires(), "no trigger through %s once back" % IFACE)
                self.assertEqual(self.link_lines(), [GONE, BACK])
                errors = [r for r in self.log.records if " ERROR: " in r.text]
                self.assertEqual([e.pri for e in errors], [LOG_ERR] * 2)
                self.assertTrue(all(RECV_FAILED in e.text for e in errors), errors)
                self.assertEqual([m.text for m in self.manager.rest(0.1)],
                                 [GONE_STATUS, BACKING_OFF] + ["STATUS=" + summary] * 2)
                self.stop(proc)

    def test_interface_back_during_the_back_off(self):
        """The interface comes back, without its route yet, while the socket
        is closed for a pause: the socket opened after it joins by the
        interface's index, not by the route that is not there."""
        calls_log = os.path.join(tempfile.mkdtemp(prefix="kelvaro-link-"), "calls")
        env = board.preload_env(board.path("injector"))
        # receive 10 is the 8th failure in a row, followed by a 640 ms pause
        env["FAULT_INJECT"] = "recvfrom:ENOBUFS:3-10"
        env["FAULT_LOG"] = calls_log
        calls = Calls(calls_log)
        proc = self.launch("", "-d", "1", env=env)
        self.skip_if_refused()
        self.assertTrue(self.fires())
        delete()
        self.log.wait_for(GONE)
        self.assertTrue(self.fires_unicast())
        board.wait_until(lambda: len(calls.results("recvfrom")) >= 10 or not proc.running(),
                         10, "the 8th failed receive")
        create(route=False)
        self.log.wait_for(BACK)
        self.assertRunning(proc)
        self.assertEqual(board.group_members(), {IFACE})
        self.assertTrue(self.fires(), "no trigger through %s once back" % IFACE)
        self.assertEqual(self.link_lines(), [GONE, BACK])
        self.stop(proc)


class NotThereYet(LinkTest):
    def test_start_before_the_interface_exists(self):
        """A configured name with no interface yet is waited for: said once,
        no READY=1 and no membership until it comes, then joined; one that
        never comes leaves the daemon waiting, quietly, until SIGINT."""
        for comes in (True, False):
            with self.subTest(comes=comes):
                self.fresh()
                if exists():
                    delete()
                proc = self.launch("interface = %s\n" % IFACE, "-d", "1", ready=False)
                board.wait_until(lambda: NOT_YET in self.messages() or not proc.running(), 10,
                                 "the daemon to wait for %s" % IFACE)
                self.skip_if_refused()
                self.assertRunning(proc)
                summary = self.summary()
                self.assertEqual(self.manager.receive().text, NOT_YET_STATUS)
                self.assertEqual(board.group_members(), set())
                self.assertQuiet(proc)
                self.assertEqual(self.manager.rest(0.1), [])
                if comes:
                    create()
                    self.log.wait_for(THERE)
                    self.assertEqual(self.manager.receive().text, "READY=1\nSTATUS=" + summary)
                    self.assertEqual(board.group_members(), {IFACE})
                    self.assertTrue(self.fires(), "no trigger through %s once there" % IFACE)
                    self.assertQuiet(proc)
                self.assertEqual(self.link_lines(), [NOT_YET, THERE] if comes else [NOT_YET])
                for record in self.log.records:
                    if " Interface " in record.text:
                        self.assertEqual(record.pri, LOG_INFO, record.raw)
                        self.assertRegex(record.text, r"^\[link_watch\.cpp\|\d+\] INFO: ")
                self.assertEqual([m for m in self.messages() if " ERROR: " in m], [])
                self.stop(proc)
                self.assertEqual([m.text for m in self.manager.rest(0.1)], ["STOPPING=1"])


class Stay(LinkTest):
    def test_down_and_up_or_other_interfaces_change_nothing(self):
        proc = self.launch("interface = %s\n" % IFACE, "-d", "1")
        self.skip_if_refused()
        self.assertTrue(self.fires())
        changes = [
            ("down and up", [("ip", "link", "set", IFACE, "down"),
                             ("ip", "link", "set", IFACE, "up")]),
            ("another interface created and removed",
             [("ip", "link", "add", "k1", "type", "veth", "peer", "name", "k1p"),
              ("ip", "link", "set", "k1", "up"), ("ip", "link", "del", "k1")]),
        ]
        for what, commands in changes:
            with self.subTest(change=what):
                for cmd in commands:
                    sh(*cmd)
                self.log.settle(0.3)
                self.assertEqual(self.link_lines(), [])
                self.assertEqual(board.group_members(), {IFACE})
                self.assertTrue(self.fires(), "no trigger after " + what)
        self.assertEqual(self.manager.rest(0.1), [])
        self.assertQuiet(proc)
        self.stop(proc)


class Refused(LinkTest):
    def test_netlink_refused_is_not_fatal(self):
        """A kernel or emulator without rtnetlink: a debug line at level 1,
        nothing at level 0, and the daemon as it was without the watch."""
        for level in ("0", "1"):
            with self.subTest(level=level):
                self.kill_all()
                self.log.clear()
                if not exists():
                    create()
                env = board.preload_env(board.path("injector"))
                env["FAULT_INJECT"] = "netlink:EACCES:1-"
                proc = self.launch("interface = %s\n" % IFACE, "-d", level, env=env)
                self.assertTrue(self.fires())
                refused = [m for m in self.messages() if REFUSED in m]
                self.assertEqual(refused, [REFUSED + "Permission denied\n"] if level == "1" else [])
                delete()
                create()
                self.log.settle(0.3)
                self.assertEqual(self.link_lines(), [])
                self.assertTrue(proc.running())
                self.assertFalse(self.fires())  # the membership is gone, as before
                self.stop(proc)
                self.assertEqual([m.text for m in self.manager.rest(0.1)], ["STOPPING=1"])

    def test_interface_not_there_without_the_watch_is_fatal(self):
        """Without the link events nothing would tell that the interface has
        come: the daemon ends as it would without the wait."""
        delete()
        env = board.preload_env(board.path("injector"))
        env["FAULT_INJECT"] = "netlink:EACCES:1-"
        proc = self.launch("interface = %s\n" % IFACE, env=env, ready=False)
        message = "Unable to wait for interface %s: errno = 13" % IFACE
        self.assertEqual(proc.wait(), 255, proc.stderr())
        self.assertEqual(proc.stdout(), "ERROR: " + message + "\n\n")
        self.assertEqual(proc.stderr(), "\n\nERROR: Permission denied\n" + fatal_usage())
        record = self.log.wait_for(" ERROR: " + message + "\n")[0]
        self.assertEqual(record.pri, LOG_ERR)
        self.assertRegex(record.text, r"^\[link_watch\.cpp\|\d+\] ERROR: ")
        self.assertEqual(self.link_lines(), [])
        self.assertEqual(self.manager.rest(0.1), [])


if __name__ == "__main__":
    board.main("injector")
