#!/usr/bin/env python3
"""The optional interface and allow settings of the configuration file."""

import os
import subprocess
import tempfile

import board
from board import COOKIE, BoardTest, send

TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"
SUMMARY = (" INFO: Listening on multicast address 224.1.1.1 port 600 for trigger event packets "
           "with payload 0x44DB7852 activating GPIO 64\n")


def sh(*cmd):
    subprocess.run(cmd, check=True)


class FieldTest(BoardTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A second interface beside lo; veth, since this kernel may lack dummy.
        if subprocess.run(["ip", "link", "show", "kv0"], capture_output=True).returncode:
            sh("ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1")
            sh("ip", "addr", "add", "10.77.0.1/24", "dev", "kv0")
            sh("ip", "link", "set", "kv0", "up")
            sh("ip", "link", "set", "kv1", "up")
            sh("ip", "addr", "add", "127.0.0.2/8", "dev", "lo")

    def config(self, text):
        path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-ini-"), "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\n" + text)
        return path

    def fires(self, **where):
        """Sends a matching datagram and reports whether it triggered."""
        before = self.messages().count(TRIGGERED)
        send(COOKIE, **where)
        try:
            self.log.wait_for(TRIGGERED, timeout=0.5, count=before + 1)
            return True
        except AssertionError:
            return False


class Interface(FieldTest):
    def test_join_by_name_or_address_lands_on_that_interface(self):
        for value in ("kv0", "10.77.0.1"):
            with self.subTest(interface=value):
                self.kill_all()
                self.log.clear()
                proc = self.start("-n", "-t", "-f", self.config("interface = %s\n" % value))
                self.assertEqual(board.group_members(), {"kv0"})
                self.log.wait_for("Joining the multicast group on interface")
                msgs = self.messages()
                # the summary stays as it was; one more line names the interface
                i = msgs.index(SUMMARY)
                self.assertEqual(msgs[i + 1],
                                 " INFO: Joining the multicast group on interface %s\n" % value)
                self.assertTrue(self.fires(iface="10.77.0.1"))
                self.assertFalse(self.fires(iface="127.0.0.1"))
                self.stop(proc)

    def test_without_the_setting_the_join_is_on_any(self):
        proc = self.start("-n", "-t")
        self.assertEqual(board.group_members(), {"lo"})
        self.assertNotLogged("Joining the multicast group")
        self.stop(proc)

    def test_unknown_interface_is_fatal(self):
        # A name that is not there yet is waited for (test_link.py); one that
        # no interface can have, or a mistyped address, is fatal.
        for value, reason in (("10.99.99", "not an interface of this host"),
                              ("nosuch0nosuch0nosuch0", "not an interface of this host"),
                              ("eth/0", "not an interface of this host"),
                              ("10.99.99.99", "not an address of this host"),
                              ("0.0.0.0", "not an address of this host")):
            with self.subTest(interface=value):
                self.kill_all()
                self.log.clear()
                proc = self.start("-n", "-t", "-f", self.config("interface = %s\n" % value),
                                  wait_join=False)
                self.assertEqual(proc.wait(), 255)
                text = ('Invalid interface in configuration file: "%s" is %s, expected an '
                        'interface name or a local IPv4 address' % (value, reason))
                self.assertEqual(proc.stdout(), "ERROR: " + text + "\n\n")
                self.log.settle(0.1)
                self.assertIn(" ERROR: " + text + "\n", self.messages())

    def test_second_entry_only_overrides(self):
        proc = self.start("-n", "-t", "-f", self.config("interface = kv0\ninterface = lo\n"))
        self.assertEqual(board.group_members(), {"kv0"})
        self.log.wait_for("Overriding config file interface lo with command line supplied "
                          "value kv0\n")
        self.stop(proc)


class Allow(FieldTest):
    def test_only_listed_senders_trigger(self):
        cases = [
            ("127.0.0.1", "127.0.0.1", "127.0.0.2"),
            ("127.0.0.0/31", "127.0.0.1", "127.0.0.2"),
            ("10.0.0.5, 127.0.0.2/32", "127.0.0.2", "127.0.0.1"),
        ]
        for allow, good, bad in cases:
            with self.subTest(allow=allow):
                self.kill_all()
                self.log.clear()
                proc = self.start("-n", "-t", "-d", "1", "-f", self.config("allow = %s\n" % allow))
                self.assertTrue(self.fires(source=good))
                self.assertFalse(self.fires(source=bad))
                self.assertIn(": Ignoring multicast packet from %s: sender not allowed\n" % bad,
                              self.messages())
                self.stop(proc)

    def test_dropped_sender_is_quiet_at_debug_level_0(self):
        proc = self.start("-n", "-t", "-f", self.config("allow = 127.0.0.2\n"))
        self.assertFalse(self.fires(source="127.0.0.1"))
        self.assertTrue(self.fires(source="127.0.0.2"))
        self.assertNotLogged("not allowed")
        self.stop(proc)

    def test_malformed_lists_are_fatal(self):
        many = " ".join("10.0.0.%d" % i for i in range(1, 18))
        for value, reason in (("10.0.0.300", "not an address or address/prefix"),
                              ("10.0.0.1/33", "a prefix above 32"),
                              ("10.0.0.0/", "not an address or address/prefix"),
                              ("camera-host", "not an address or address/prefix"),
                              (many, "more entries than the 16 allowed")):
            with self.subTest(allow=value):
                self.log.clear()
                proc = self.start("-n", "-t", "-f", self.config("allow = %s\n" % value),
                                  wait_join=False)
                self.assertEqual(proc.wait(), 255)
                text = ('Invalid allow in configuration file: "%s" is %s, expected IPv4 '
                        'addresses or address/prefix entries' % (value, reason))
                self.assertEqual(proc.stdout(), "ERROR: " + text + "\n\n")


if __name__ == "__main__":
    board.main()
