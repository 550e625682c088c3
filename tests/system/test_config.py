#!/usr/bin/env python3
"""The INI configuration file: precedence, syntax, unknown entries, bad values."""

import os
import re
import tempfile

import board
from board import COOKIE, LOG_ERR, LOG_INFO, BoardTest, send

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "kelvaro", "kelvaro.ini.example")
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"


def summary(address="224.1.1.1", port=600, payload="44DB7852", gpio=64):
    return (" INFO: Listening on multicast address %s port %d for trigger event packets with "
            "payload 0x%s activating GPIO %d\n" % (address, port, payload, gpio))


class ConfigTest(BoardTest):
    def write(self, text, name="kelvaro.ini"):
        d = tempfile.mkdtemp(prefix="kelvaro-ini-")
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def run_with(self, text, *args, group="224.1.1.1"):
        """Starts -n -t with a file; returns the messages up to the summary line."""
        self.kill_all()
        path = self.write(text)
        proc = self.start("-n", "-t", *args, "-f", path, group=group)
        self.log.wait_for("Listening on multicast address ")
        self.stop(proc)
        return path, self.messages()


class Precedence(ConfigTest):
    def test_file_then_defaults(self):
        cases = [
            # file text, extra args, expected summary, group joined
            ("", [], summary(), "224.1.1.1"),
            ("; only a comment\n# and another\n", [], summary(), "224.1.1.1"),
            ("[kelvaro]\naddress = 224.1.1.2\nport = 4342\npayload = 0xFEEDFACE\ngpio = 64\n",
             [], summary("224.1.1.2", 4342, "FEEDFACE"), "224.1.1.2"),
            ("[kelvaro]\nport: 4342\n", [], summary(port=4342), "224.1.1.1"),
            ("[kelvaro]\npayload = 4277009102\n", [], summary(payload="FEEDFACE"), "224.1.1.1"),
            ("\ufeff[kelvaro]\nport = 4342\n", [], summary(port=4342), "224.1.1.1"),
            ("[kelvaro]\naddress = 224.5.5.5 ; lab\n", [], summary("224.5.5.5"), "224.5.5.5"),
            ("[kelvaro]\naddress =\naddress = 224.1.1.3\n", [], summary("224.1.1.3"), "224.1.1.3"),
            ("[kelvaro]\nport = 4342\naddress = 224.1.1.2\n",
             ["-p", "700", "-m", "224.1.1.4"], summary("224.1.1.4", 700), "224.1.1.4"),
        ]
        for text, args, expected, group in cases:
            with self.subTest(text=text, args=args):
                self.log.clear()
                _, msgs = self.run_with(text, *args, group=group)
                self.assertIn(expected, msgs)
                self.assertFalse([m for m in msgs if " ERROR: " in m], msgs)

    def test_command_line_wins_and_says_so_at_debug_level_0(self):
        text = ("[kelvaro]\naddress = 224.1.1.2\nport = 4342\npayload = 0xFEEDFACE\n"
                "gpio = 65\ngpio = 66\n")
        _, msgs = self.run_with(text, "-p", "700", "-m", "224.1.1.4", "-c", "0x1234",
                                group="224.1.1.4")
        for line in (
                " INFO: Overriding config file multicast address 224.1.1.2 with command line "
                "supplied value 224.1.1.4\n",
                " INFO: Overriding config file multicast port 4342 with command line supplied "
                "value 700\n",
                " INFO: Overriding config file payload value 0xFEEDFACE with command line "
                "supplied value 0x1234\n",
                " INFO: Overriding config file gpio pin 66 with command line supplied value 65\n",
                summary("224.1.1.4", 700, "1234", 65)):
            self.assertIn(line, msgs)
        overriding = [r for r in self.log.records if "Overriding" in r.text]
        self.assertEqual({(r.pri, r.ident) for r in overriding}, {(LOG_INFO, "kelvaro")})

    def test_debug_lines_for_values_taken(self):
        text = "[kelvaro]\naddress = 224.1.1.2\nport = 4342\npayload = 0xFEEDFACE\ngpio = 64\n"
        _, msgs = self.run_with(text, "-d", "1", group="224.1.1.2")
        self.assertIn(": Using multicast address from config file: 224.1.1.2\n", msgs)
        self.assertIn(": Using multicast port from config file: 4342\n", msgs)
        self.assertIn(": Using payload from config file: 0xFEEDFACE\n", msgs)
        self.assertIn(": Using gpio pin from config file: 64\n", msgs)

    def test_indented_block_continues_the_address(self):
        text = "[kelvaro]\n  address = 224.1.1.2\n  port = 4342\n"
        _, msgs = self.run_with(text, group="224.1.1.2")
        self.assertIn(" INFO: Overriding config file multicast address port = 4342 with command "
                      "line supplied value 224.1.1.2\n", msgs)
        self.assertIn(summary("224.1.1.2", 600), msgs)

    def test_sample_file_parses_cleanly(self):
        proc = self.start("-n", "-t", "-d", "1", "-f", os.path.abspath(EXAMPLE))
        self.log.wait_for("Listening on multicast address ")
        self.stop(proc)
        self.assertFalse([m for m in self.messages() if "ERROR" in m], self.messages())
        self.assertIn(summary(), self.messages())

    def test_gpio_from_the_file_drives_that_line(self):
        self.make_gpio(lines=(65,))
        path = self.write("[kelvaro]\ngpio = 65\n")
        proc = self.start("-n", "-f", path)
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        self.stop(proc)
        self.assertEqual(self.gpio.wait_writes(6), [
            ("export", b"65"), ("gpio65/direction", b"in\0"), ("gpio65/direction", b"out\0"),
            ("gpio65/value", b"0\0"), ("gpio65/direction", b"in\0"),
            ("gpio65/direction", b"in\0")])

    def test_a_directory_yields_nothing(self):
        proc = self.start("-n", "-t", "-f", tempfile.mkdtemp())
        self.log.wait_for("Listening on multicast address ")
        self.stop(proc)
        self.assertFalse([m for m in self.messages() if "ERROR" in m])
        self.assertIn(summary(), self.messages())


class Rejected(ConfigTest):
    def test_unknown_entries_are_reported_and_ignored(self):
        cases = [
            # file text, unknown pair, line of the first error, expected summary
            ("[other]\nport = 4342\n", "other/port", 2, summary()),
            ("[Kelvaro]\nport = 4342\n", "Kelvaro/port", 2, summary()),
            ("[ kelvaro ]\nport = 4342\n", " kelvaro /port", 2, summary()),
            ("address = 224.1.1.2\n[kelvaro]\nport = 4342\n", "/address", 1, summary(port=4342)),
            ("[kelvaro]\ndebug = 2\nport = 4342\n", "kelvaro/debug", 2, summary(port=4342)),
        ]
        for text, pair, line, expected in cases:
            with self.subTest(text=text):
                self.log.clear()
                path, msgs = self.run_with(text)
                self.assertIn(" ERROR: Unknown section/key %s pair\n" % pair, msgs)
                self.assertIn(" ERROR: Syntax error or unknown entry: first error in "
                              "configuration file %s at line %d\n" % (path, line), msgs)
                self.assertIn(expected, msgs)
                errors = [r for r in self.log.records if " ERROR: " in r.text]
                self.assertEqual({r.pri for r in errors}, {LOG_ERR})
                self.assertNotIn(": Debug level", "".join(msgs))

    def test_syntax_error_line_is_reported_and_reading_goes_on(self):
        path, msgs = self.run_with("[kelvaro]\nthis is not an entry\nport = 4342\n[broken\n")
        self.assertIn(" ERROR: Syntax error or unknown entry: first error in configuration file "
                      "%s at line 2\n" % path, msgs)
        self.assertIn(summary(port=4342), msgs)

    def test_semicolon_without_space_stays_in_the_address(self):
        path = self.write("[kelvaro]\naddress = 224.5.5.5;lab\n")
        proc = self.start("-n", "-t", "-d", "1", "-f", path, wait_join=False)
        self.assertEqual(proc.wait(), 255)
        # the records of a process that has ended may still be on their way
        self.log.wait_for(" ERROR: Could not set socket option to multicast: errno = 22\n")
        self.assertIn(": Setting socket option to add multicast membership [0]: {224.5.5.5;lab} / "
                      "0x0\n", self.messages())

    def test_fatal_files(self):
        missing = "/nonexistent/kelvaro.ini"
        cases = [
            (None, "Can not load configuration parameters from %s" % missing),
            ("[kelvaro]\nport = abc\n",
             'Invalid port in configuration file: "abc" is not a number, expected 1 to 65535'),
            ("[kelvaro]\nport = 65536\n",
             'Invalid port in configuration file: "65536" is out of range, expected 1 to 65535'),
            ("[kelvaro]\ngpio = -1\n",
             'Invalid gpio in configuration file: "-1" is out of range, expected 0 to 65535'),
            ("[kelvaro]\npayload = -1\n",
             'Invalid payload in configuration file: "-1" is not a number, expected 0 to '
             '0xFFFFFFFF without a sign'),
            ("[kelvaro]\npayload = 0x1FFFFFFFF\n",
             'Invalid payload in configuration file: "0x1FFFFFFFF" is out of range, expected 0 '
             'to 0xFFFFFFFF without a sign'),
            # an empty list would admit every sender, unnoticed
            ("[kelvaro]\nallow =\n",
             'Invalid allow in configuration file: "" is empty, expected IPv4 addresses or '
             'address/prefix entries'),
            ("[kelvaro]\nallow = , ,\n",
             'Invalid allow in configuration file: ", ," is empty, expected IPv4 addresses or '
             'address/prefix entries'),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.log.clear()
                path = missing if text is None else self.write(text)
                proc = self.start("-n", "-t", "-f", path, wait_join=False)
                self.assertEqual(proc.wait(), 255)
                self.assertEqual(proc.stdout(), "ERROR: " + message + "\n\n")
                self.log.wait_for(" ERROR: " + message + "\n")
                self.log.settle(0.1)
                # fatal before the start-up summary
                self.assertNotLogged("Listening on multicast address ")

    def test_fatal_value_releases_no_line(self):
        # The line is prepared only after the file has been read, so a fatal
        # value, before or after the gpio key, writes no GPIO file (65 may
        # be another program's output) and, where the line is not exported,
        # adds no second error.
        message = ('Invalid port in configuration file: "70000" is out of range, expected 1 '
                   'to 65535')
        for text in ("[kelvaro]\ngpio = 65\nport = 70000\n",
                     "[kelvaro]\nport = 70000\ngpio = 65\n"):
            for lines in ((64, 65), (64,)):
                with self.subTest(text=text, lines=lines):
                    self.make_gpio(lines=lines)
                    self.log.clear()
                    proc = self.start("-n", "-d", "2", "-f", self.write(text), wait_join=False)
                    self.assertEqual(proc.wait(), 255)
                    self.assertEqual(proc.stdout(), "ERROR: " + message + "\n\n")
                    self.log.wait_for(": Handling signal -1\n")
                    self.log.settle(0.1)
                    self.assertEqual([m for m in self.messages() if " ERROR: " in m],
                                     [" ERROR: " + message + "\n"])
                    self.assertEqual(self.gpio.writes(), [])

    def test_line_longer_than_the_parser_reads_is_fatal(self):
        # inih reads a line into a buffer of 200 bytes (Debian's build): 199
        # characters and the terminating zero. A longer line would reach the
        # handler in pieces; the cut of 192.168.20.0/24 at the 199th character
        # leaves 192.168.20.0/2, which admits 192.0.0.0/2.
        allow = "allow =   " + " ".join("192.168.%d.0/24" % n for n in range(9, 25))
        self.assertEqual(allow[:199][-14:], "192.168.20.0/2")
        cases = [
            # file text, line number named
            ("[kelvaro]\n" + allow + "\nport = 4342\n", 2),
            ("[kelvaro]\nport = 4342\n;" + "x" * 199, 3),  # 200 characters, no line end
        ]
        for text, line in cases:
            with self.subTest(text=text):
                self.log.clear()
                path = self.write(text)
                proc = self.start("-n", "-t", "-d", "1", "-f", path, wait_join=False)
                self.assertEqual(proc.wait(), 255)
                message = ("Line %d of configuration file %s is longer than 199 characters"
                           % (line, path))
                self.assertEqual(proc.stdout(), "ERROR: " + message + "\n\n")
                rec = self.log.wait_for(" ERROR: " + message + "\n")[0]
                self.assertEqual(rec.pri, LOG_ERR)
                self.log.settle(0.1)
                # nothing of the line was taken, and start-up went no further
                self.assertNotLogged("allowed senders")
                self.assertNotLogged("Listening on multicast address ")

    def test_line_that_fills_the_buffer_is_whole(self):
        # 199 characters and the line end, or none at the end of the file:
        # read whole, and the line end is not a line of its own, so the
        # unknown key after it is reported on its own line number, 4.
        address = "address = 224.1.1.2 ;"
        address += "x" * (199 - len(address))
        comment = ";" + "y" * 198
        for end, last in (("\n", "\n"), ("\r\n", "\r\n"), ("\n", "")):
            with self.subTest(end=end, last=last):
                self.log.clear()
                text = ("[kelvaro]\n" + comment + end + address + end + "debug = 1" + end +
                        comment + last)
                path, msgs = self.run_with(text, group="224.1.1.2")
                self.assertIn(summary("224.1.1.2"), msgs)
                self.assertIn(" ERROR: Syntax error or unknown entry: first error in "
                              "configuration file %s at line 4\n" % path, msgs)
                self.assertFalse([m for m in msgs if "longer than" in m], msgs)

    def test_second_bad_value_only_overrides(self):
        # the first entry wins; the second is never converted
        _, msgs = self.run_with("[kelvaro]\nport = 4342\nport = junk\n")
        self.assertIn(" INFO: Overriding config file multicast port junk with command line "
                      "supplied value 4342\n", msgs)
        self.assertIn(summary(port=4342), msgs)


if __name__ == "__main__":
    board.main()
