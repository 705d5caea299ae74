"""Drives the real hidlist, linked against the HID library double, the way a
person at a console would: through a pseudo-terminal that is its controlling
terminal. HIDLIST names the binary; a Windows .exe runs under Wine, which
gives it the terminal on its standard input as its console, and under
HIDLIST_EMULATOR (valgrind) where that is set."""

import errno
import fcntl
import os
import pty
import random
import resource
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unicodedata
import unittest

HIDLIST = os.environ.get("HIDLIST", "")  # unset where only the helpers below are imported
WINDOWS = HIDLIST.endswith(".exe")
EMULATOR = os.environ.get("HIDLIST_EMULATOR", "").split()
PROMPT = b"Press any key to Exit"
LFLAG = 3
# Seconds after which hidlist is taken as hung where it should have printed,
# changed the console's mode or ended: more than any run takes, which CTest
# sets for the build (tests/CMakeLists.txt). How soon hidlist must act is
# asserted apart.
HANG = float(os.environ.get("HIDLIST_HANG_SECONDS", "10"))


def encode(text):
    """A device text for the double: None is absent; str or code points, as
    UTF-16 under Windows."""
    if text is None:
        return "-"
    units = []
    for point in [ord(c) for c in text] if isinstance(text, str) else text:
        if WINDOWS and point > 0xFFFF:
            units += [0xD800 + ((point - 0x10000) >> 10), 0xDC00 + (point & 0x3FF)]
        else:
            units.append(point)
    return ",".join("%x" % u for u in units) or "."


def block(product, vid, pid, serial, path):
    return b"HID Device %s VID %s PID %s Ser %s\r\n Path %s\r\n\r\n" % (product, vid, pid, serial, path)


class Run:
    """hidlist with the given devices, in a session of its own. With
    console=True a fresh pty is its controlling terminal and, unless told
    otherwise, its standard input and output."""

    def __init__(self, devices, console=True, stdin=None, stdout=None, args=(), job_control=None, gated=False):
        self.scenario = tempfile.NamedTemporaryFile("w", suffix=".devices")
        for vid, pid, path, serial, product in devices:
            self.scenario.write("%x %x %s %s %s\n" % (vid, pid, path, encode(serial), encode(product)))
        self.scenario.flush()
        env = dict(os.environ, HID_DOUBLE_DEVICES=self.scenario.name)
        self.gate = None
        if gated:
            # In a directory of its own, removed with the run or, failing
            # that, as Python ends.
            self.gate_directory = tempfile.TemporaryDirectory()
            self.gate = os.path.join(self.gate_directory.name, "gate")
            os.mkfifo(self.gate)
            env["HID_DOUBLE_GATE"] = self.gate
        if WINDOWS:
            env.pop("TMPDIR", None)  # Wine 10 crashes when it is set
        self.master = self.slave = None
        slave = None
        if console:
            self.master, self.slave = pty.openpty()
            # Raw output, so the pty hands over the exact bytes written.
            mode = termios.tcgetattr(self.slave)
            mode[1] &= ~termios.OPOST
            termios.tcsetattr(self.slave, termios.TCSANOW, mode)
            self.mode = termios.tcgetattr(self.slave)
            slave = self.slave
            stdin = self.slave if stdin is None else stdin
            stdout = self.slave if stdout is None else stdout

        def in_child():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT must not leave a core file
            if slave is not None:
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        command = ["wine", HIDLIST, *args] if WINDOWS else [*EMULATOR, HIDLIST, *args]
        if job_control is not None:
            # A shell that runs hidlist ("$@") as a job, in a process group of its own.
            command = ["dash", "-c", "set -m; " + job_control, "job", *command]
        self.process = subprocess.Popen(
            command, env=env, start_new_session=True, preexec_fn=in_child,
            pass_fds=(self.slave,) if console else (),
            stdin=subprocess.DEVNULL if stdin is None else stdin,
            stdout=subprocess.PIPE if stdout is None else stdout, stderr=subprocess.PIPE)

    def read_until(self, marker=PROMPT, timeout=HANG):
        output = b""
        deadline = time.monotonic() + timeout
        while not output.endswith(marker) and time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.1)[0]:
                output += os.read(self.master, 65536)
        return output

    def wait_for_key_mode(self, test):
        """Asserts that hidlist is waiting with echo and line mode off."""
        deadline = time.monotonic() + HANG
        while termios.tcgetattr(self.slave)[LFLAG] & (termios.ICANON | termios.ECHO):
            test.assertLess(time.monotonic(), deadline, "the console never left line mode")
            time.sleep(0.01)
        time.sleep(0.2)
        test.assertIsNone(self.process.poll(), "hidlist stopped waiting on its own")

    def finish(self, test, key=None, status=0, errors=b"", left=b""):
        """Sends the key, then checks hidlist's end: its status and errors, the
        console's mode, and the input it left for the shell, which the
        console echoes, as hidlist no longer waits."""
        if key is not None:
            os.write(self.master, key)
        ended = self.process.wait(timeout=HANG)
        test.assertEqual(self.process.stderr.read(), errors)  # first, as it tells why the status is wrong
        test.assertEqual(ended, status)
        if self.slave is not None:
            # The echo is read first: the mode changed below can lose it.
            unread = b""
            while select.select([self.master], [], [], 0.2)[0]:
                unread += os.read(self.master, 65536)
            test.assertEqual(termios.tcgetattr(self.slave), self.mode, "console mode not restored")
            # Raw, so that input short of a line is readable; the default,
            # TCSAFLUSH, would first discard the very input looked for.
            tty.setraw(self.slave, termios.TCSANOW)
            pending = b""
            while select.select([self.slave], [], [], 0.3)[0]:
                pending += os.read(self.slave, 65536)
            test.assertEqual(pending, left, "input left for the shell")
            test.assertEqual(unread.rpartition(PROMPT)[2], left, "the key was echoed")
        self.close()

    def close(self):
        self.process.wait(timeout=HANG)
        for pipe in (self.process.stdout, self.process.stderr):
            if pipe is not None:
                pipe.close()
        if self.slave is not None:
            os.close(self.slave)
            os.close(self.master)
        if self.gate is not None:
            self.gate_directory.cleanup()
        self.scenario.close()


def report(test, devices, args=()):
    """The whole output of a run on a console, after one key. Wine redraws a
    console it writes to, so there the output goes to a file."""
    with tempfile.TemporaryFile() as file:
        run = Run(devices, args=args, stdout=file if WINDOWS else None)
        output = b"" if WINDOWS else run.read_until()
        deadline = time.monotonic() + HANG
        while WINDOWS and not os.pread(file.fileno(), 1 << 20, 0).endswith(PROMPT) and time.monotonic() < deadline:
            time.sleep(0.05)  # Wine leaves line mode long before hidlist waits
        run.wait_for_key_mode(test)
        run.finish(test, key=b"x")
        file.seek(0)
        return file.read() if WINDOWS else output


def open_gate(test, run):
    """Waits until the double holds hidlist at its gate, in the release of the
    device list, which hidlist makes between the device lines and the prompt,
    and returns the gate's end: hidlist goes on once it is closed."""
    deadline = time.monotonic() + HANG
    while True:
        try:
            return os.open(run.gate, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:  # ENXIO while no one reads the FIFO
            if error.errno != errno.ENXIO:
                raise
        if run.process.poll() is not None:
            test.fail("hidlist ended before the gate: %r" % run.process.stderr.read())
        test.assertLess(time.monotonic(), deadline, "hidlist never released the device list")
        time.sleep(0.01)


KEYBOARD = (0x627, 0x1, "/dev/hidraw0", "42", "QEMU USB Keyboard")
KEYBOARD_BLOCK = block(b"QEMU USB Keyboard", b"627", b"1", b"42", b"/dev/hidraw0")
MOUSE = (0x46D, 0xC52B, "/dev/hidraw1", None, "USB Receiver")


class ReportTest(unittest.TestCase):
    def test_empty_list_is_the_prompt_alone_then_the_wait(self):
        self.assertEqual(report(self, []), PROMPT)

    def test_blocks_in_library_order_with_hex_ids_and_null_serial(self):
        devices = [KEYBOARD, MOUSE, (0xA, 0x0, "/dev/hidraw2", "", "Ten"), (1, 2, "-", "S", "No path")]
        expected = (KEYBOARD_BLOCK
                    + block(b"USB Receiver", b"46D", b"C52B", b"NULL", b"/dev/hidraw1")
                    + block(b"Ten", b"A", b"0", b"", b"/dev/hidraw2")
                    + block(b"No path", b"1", b"2", b"S", b"NULL") + PROMPT)
        self.assertEqual(report(self, devices), expected)
        self.assertEqual(report(self, devices, args=("--help", "-v", "x")), expected)

    def test_long_texts_are_cut_to_255_bytes(self):
        output = report(self, [(1, 2, "/p", "S" * 300, "P" * 300)])
        self.assertEqual(output, block(b"P" * 255, b"1", b"2", b"S" * 255, b"/p") + PROMPT)

    @unittest.skipIf(WINDOWS, "under Wine the console is the terminal on standard input")
    def test_redirected_output_keeps_the_key_on_the_console(self):
        with tempfile.TemporaryFile() as file:
            run = Run([KEYBOARD], stdin=subprocess.DEVNULL, stdout=file)
            run.wait_for_key_mode(self)
            run.finish(self, key=b"\n")
            file.seek(0)
            self.assertEqual(file.read(), KEYBOARD_BLOCK + PROMPT)


# What README's rules show as "?". The random texts below draw from each
# range, from its edges and from just outside them.
QUESTION_MARKED = [(0x0, 0x1F), (0x7F, 0x7F), (0x80, 0x9F),  # C0, DEL, C1
                   (0x202A, 0x202E), (0x2066, 0x2069),  # bidirectional embeddings, overrides, isolates
                   (0xD800, 0xDFFF), (0x110000, 0xFFFFFFFF)]  # no characters: lone surrogates, past U+10FFFF
TEXT_BYTES = 255


def question_marked(point):
    return any(low <= point <= high for low, high in QUESTION_MARKED)


def units_given(points):
    """A text's wide units as the double hands them to hidlist; None if absent."""
    field = encode(points)
    return None if field == "-" else [] if field == "." else [int(unit, 16) for unit in field.split(",")]


def shown_text(points):
    """What hidlist should print for a device text, modelled on README's words
    alone: its characters in UTF-8, each of those QUESTION_MARKED as "?", then
    the first 255 bytes of that, ending between characters; NULL when absent."""
    units = units_given(points)
    if units is None:
        return b"NULL"
    characters = []
    for unit in units:
        if WINDOWS and characters and 0xD800 <= characters[-1] <= 0xDBFF and 0xDC00 <= unit <= 0xDFFF:
            characters[-1] = 0x10000 + (characters[-1] - 0xD800) * 0x400 + (unit - 0xDC00)
        else:
            characters.append(unit)
    shown = b""
    for piece in (b"?" if question_marked(c) else chr(c).encode() for c in characters):
        if len(shown) + len(piece) > TEXT_BYTES:
            break
        shown += piece
    return shown


def random_text(generator):
    """Code points mixing every kind the rules name with printable text in one
    to four bytes and with noncharacters; absent, empty, short, or long, and
    half of them end within a few bytes of the cut, so that characters of every
    width straddle it. A zero would end the wide text, so none is drawn."""
    top = 0x10FFFF if WINDOWS else 0xFFFFFFFF  # UTF-16 holds nothing past U+10FFFF
    edges = sorted({point for low, high in QUESTION_MARKED for point in (low - 1, low, high, high + 1)
                    if 0 < point <= top})
    noncharacters = list(range(0xFDD0, 0xFDF0)) + [plane + end for plane in range(0, 0x110000, 0x10000)
                                                   for end in (0xFFFE, 0xFFFF)]
    ranges = ([(0x20, 0x7E)] * 8 + [(0xA0, 0x7FF)] * 2 + [(0x800, 0xFFFF)] * 2 + [(0x10000, 0x10FFFF)] * 2
              + [(max(low, 1), min(high, top)) for low, high in QUESTION_MARKED if low <= top])

    def point():
        pick = generator.random()
        if pick < 0.15:
            return generator.choice(edges)
        if pick < 0.2:
            return generator.choice(noncharacters)
        return generator.randint(*generator.choice(ranges))

    shape = generator.random()
    if shape < 0.05:
        return None
    budget = (0 if shape < 0.1 else generator.randint(1, 40) if shape < 0.4
              else generator.randint(TEXT_BYTES - 8, TEXT_BYTES + 8) if shape < 0.9 else generator.randint(300, 1000))
    points, size = [], 0
    while size < budget:
        points.append(point())
        size += 1 if question_marked(points[-1]) else len(chr(points[-1]).encode())
    return points


BIDI_CONTROLS = {"LRE", "RLE", "PDF", "LRO", "RLO", "LRI", "RLI", "FSI", "PDI"}


def unclean(line):
    """Why a report line could act on a terminal, by Python's own Unicode
    tables rather than the ranges above; None when it could not."""
    try:
        text = line.decode()
    except UnicodeDecodeError as error:
        return "not UTF-8: %s" % error
    for c in text:
        if unicodedata.category(c) == "Cc" or unicodedata.bidirectional(c) in BIDI_CONTROLS:
            return "U+%04X" % ord(c)
    return None


def first_difference(printed, expected):
    at = next((i for i, (a, b) in enumerate(zip(printed, expected)) if a != b), min(len(printed), len(expected)))
    around = slice(max(at - 16, 0), at + 16)
    return "from byte %d hidlist printed %r, where the rules give %r" % (at, printed[around], expected[around])


class TextTest(unittest.TestCase):
    def check(self, product, serial, product_text, serial_text):
        output = report(self, [(1, 2, "/p", serial, product)])
        self.assertEqual(output, block(product_text, b"1", b"2", serial_text, b"/p") + PROMPT)

    def test_absent_product_prints_null(self):
        self.check(None, None, b"NULL", b"NULL")

    def test_non_ascii_survives_whole(self):
        self.check("Café Pad ☺", "Ü€𝄞", "Café Pad ☺".encode(), "Ü€𝄞".encode())

    def test_noncharacters_print_as_their_utf8(self):
        # They are code points, valid UTF-8 that moves no cursor: from both
        # ends of their block and of the planes, the last code point included.
        self.check([0xFDD0, 0xFDEF, 0xFFFE, 0xFFFF], [0x1FFFE, 0x10FFFE, 0x10FFFF],
                   "\ufdd0\ufdef\ufffe\uffff".encode(), "\U0001fffe\U0010fffe\U0010ffff".encode())

    def test_controls_surrogates_and_values_past_unicode_print_as_question_marks(self):
        forged = "Evil\x1b]0;pwned\x07\r\nHID Device fake\x7f\x9b2J\u202e\u2066\u2069\u202a\u2067"
        beyond_unicode = [] if WINDOWS else [0x110000, 0x7FFFFFFF]  # no UTF-16 text holds these
        self.check(forged, [0x41, 0xD800, 0x42, 0xDC00] + beyond_unicode,
                   b"Evil?]0;pwned???HID Device fake??2J?????", b"A?B?" + b"?" * len(beyond_unicode))

    def test_cut_never_splits_a_character(self):
        self.check("a" * 254 + "é", "\x01" + "b" * 252 + "€", b"a" * 254, b"?" + b"b" * 252)

    def test_random_texts_stay_three_clean_lines(self):
        # Device texts are the one input no one vets, so every run also tries
        # texts no one chose. The seed differs each run and is printed;
        # HIDLIST_TEXT_SEED=<seed> replays a run.
        seed = int(os.environ.get("HIDLIST_TEXT_SEED") or random.randrange(1 << 32))
        print("random device texts from seed %d (HIDLIST_TEXT_SEED=%d replays them)" % (seed, seed), file=sys.stderr)
        generator = random.Random(seed)
        devices = [(i, i, "/dev/hidraw%d" % i, random_text(generator), random_text(generator)) for i in range(200)]
        lines = report(self, devices)[:-len(PROMPT)].split(b"\r\n")
        for i, (vid, pid, path, serial, product) in enumerate(devices):
            printed = b"\r\n".join(lines[3 * i:3 * i + 3])
            expected = block(shown_text(product), b"%X" % vid, b"%X" % pid, shown_text(serial), path.encode())[:-2]
            where = "seed %d, device %d, in the double's form %x %x %s %s %s" % (
                seed, i, vid, pid, path, encode(serial), encode(product))
            if printed != expected:
                self.fail("%s\n%s" % (first_difference(printed, expected), where))
            self.assertIsNone(unclean(lines[3 * i]), where)
        self.assertEqual(len(lines), 3 * len(devices) + 1, "seed %d" % seed)


class ConsoleTest(unittest.TestCase):
    def wait_then(self, key=None, status=0, send_signal=None, errors=b""):
        run = Run([KEYBOARD])
        self.assertTrue(run.read_until().endswith(PROMPT))
        run.wait_for_key_mode(self)
        if send_signal is not None:
            run.process.send_signal(send_signal)
        run.finish(self, key=key, status=status, errors=errors)

    def test_any_key_ends_the_wait(self):
        for key in (b"x", b"\x03", b"\x1c", b"\x1a", b"\x13", b"\x11", b"\x1b[A", "é".encode()):
            with self.subTest(key=key):
                self.wait_then(key=key)

    def test_a_key_whose_bytes_come_apart_is_swallowed_whole(self):
        # hidlist takes what follows a key within a tenth of a second. A test
        # that was itself held up longer proves nothing, so it tries again.
        gaps = []
        while len(gaps) < 5:
            run = Run([])
            run.wait_for_key_mode(self)
            os.write(run.master, b"\x1b")
            sent = time.monotonic()
            time.sleep(0.03)
            os.write(run.master, b"[15~")
            gaps.append(time.monotonic() - sent)
            if gaps[-1] < 0.08:
                return run.finish(self)
            run.close()
        self.fail("this machine never let the test send a key's halves 80 ms apart or less: %s" % gaps)

    def test_the_next_key_is_left_for_the_shell(self):
        # The swallowing ends after a tenth of a second without input, so a key
        # typed a fifth of a second later is the user's next command. A loaded
        # machine can hold hidlist up past that fifth, so the case has three
        # tries; a hidlist that swallows longer fails all three.
        for tries_left in reversed(range(3)):
            run = Run([])
            run.wait_for_key_mode(self)
            os.write(run.master, b"x")
            time.sleep(0.2)
            try:
                return run.finish(self, key=b"y", left=b"y")
            except AssertionError:
                run.close()
                if not tries_left:
                    raise

    def test_a_held_key_ends_the_wait_at_once(self):
        # Timed to the console given back; the exit after it may take only
        # twice as long as a whole run of a hidlist that never waits, which
        # holds what a sanitizer's checks at exit add: seconds in an emulated
        # guest, where one exit took 8.1 s after a whole run of 6.9 s. A
        # guest beside others can hold the test itself up past the limit (0.86
        # s once, in CI), so the case has three tries; a hidlist that waits
        # while the key is held keeps it 1.5 s in each.
        started = time.monotonic()
        plain = Run([], console=False)
        plain.close()
        whole_run = time.monotonic() - started
        for tries_left in reversed(range(3)):
            run = Run([])
            run.wait_for_key_mode(self)
            start = time.monotonic()
            while (termios.tcgetattr(run.slave) != run.mode and run.process.poll() is None
                   and time.monotonic() - start < 1.5):
                os.write(run.master, b"x")
                time.sleep(0.03)
            given_back = time.monotonic()
            if given_back - start < 0.8 or not tries_left:
                break
            run.close()
        self.assertLess(given_back - start, 0.8, "a held key kept hidlist waiting")
        run.process.wait(timeout=HANG + whole_run)
        self.assertLess(time.monotonic() - given_back, 0.8 + 2 * whole_run,
                        "hidlist lingered after giving the console back")
        termios.tcflush(run.slave, termios.TCIFLUSH)  # the repeats after hidlist's end are the shell's
        run.read_until(b"no more echoes", timeout=0.3)
        run.finish(self)

    # Shell: waits until the job whose process is given has stopped.
    UNTIL_STOPPED = 'until grep -q "^State:.*T (" /proc/%s/status; do sleep 0.05; done'

    def suspend(self, run, sent=signal.SIGTSTP):
        """Sends hidlist, which the job's shell runs, a stop from outside."""
        run.wait_for_key_mode(self)
        with open("/proc/%d/task/%d/children" % ((run.process.pid,) * 2)) as children:
            os.kill(int(children.read().split()[0]), sent)

    def test_a_background_hidlist_leaves_the_console_alone(self):
        # In the background it stops as soon as it would read the console, and
        # a shell's kill (SIGTERM, then SIGCONT) ends it there, the console
        # untouched.
        for how, start in (("started with &", '"$@" &'), ("suspended, then bg", '"$@"; bg >/dev/null;')):
            with self.subTest(how):
                run = Run([], job_control='mode=$(stty -g); ' + start + ' read -r pid rest </proc/$$/task/$$/children; '
                          + self.UNTIL_STOPPED % "$pid" + '; '
                          '[ "$(stty -g)" = "$mode" ] || echo "the console was changed from the background" >&2; '
                          'kill %1; kill -CONT %1; '
                          'while grep -q "^State:.*[RSDT] (" /proc/$pid/status 2>/dev/null; do sleep 0.05; done; wait $pid')
                if how.startswith("suspended"):
                    self.suspend(run)
                run.finish(self, status=128 + signal.SIGTERM)

    def test_key_mode_is_taken_from_the_mode_found_in_the_foreground(self):
        # Shells differ in what they put back around a stop (here, what bash
        # does), and busybox ash leaves its own raw mode while a background job
        # starts. Either way the wait goes on in key mode once in the
        # foreground, and the console ends as the user had it.
        cases = {"suspended": ('"$@"', signal.SIGTSTP), "stopped": ('"$@"', signal.SIGSTOP),
                 "started with & in a raw shell": ('stty raw -echo; "$@" & ' + self.UNTIL_STOPPED % "$!", None)}
        for how, (start, sent) in cases.items():
            with self.subTest(how):
                run = Run([], job_control='mode=$(stty -g); ' + start + '; '
                          '[ "$(stty -g)" = "$mode" ] && state="given back" || state=kept; '
                          'stty "$mode"; printf "%s@@" "$state"; read -r line; fg >/dev/null')
                if sent is not None:
                    self.suspend(run, sent)
                stopped = run.read_until(b"@@")
                if sent == signal.SIGTSTP:
                    self.assertTrue(stopped.endswith(b"given back@@"), "the console was left in key mode")
                os.write(run.master, b"\n")
                self.assertEqual(run.read_until(b"\n"), b"\n")
                run.wait_for_key_mode(self)
                run.finish(self, key=b"x")

    def test_stops_as_the_wait_ends_leave_the_console_as_it_was(self):
        # A continue that came between the console's last restore and the end
        # of the wait would take key mode again. Stops and continues go to
        # hidlist as fast as they can while it ends; with that gap open, one run
        # in six was left in key mode, so 40 runs (or 20 s) all but surely show it.
        started = time.monotonic()
        for _ in range(40):
            run = Run([])
            run.wait_for_key_mode(self)
            os.write(run.master, b"x")
            # At most 5 s of them: a storm of signals can starve a slow
            # program, which must then end once they stop.
            storm_end = time.monotonic() + 5
            while run.process.poll() is None and time.monotonic() < storm_end:
                os.kill(run.process.pid, signal.SIGSTOP)  # a zombie takes them too, until reaped
                os.kill(run.process.pid, signal.SIGCONT)
            try:
                run.process.wait(timeout=HANG)
            except subprocess.TimeoutExpired:
                run.process.kill()
                self.fail("hidlist did not end once the stops and continues did")
            self.assertEqual(run.process.returncode, 0)
            self.assertEqual(termios.tcgetattr(run.slave), run.mode, "key mode taken again after the wait")
            run.close()
            if time.monotonic() - started > 20:
                break

    def test_signals_restore_the_console_then_kill(self):
        for sent in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sent):
                self.wait_then(send_signal=sent, status=-sent)

    def test_a_hang_up_ends_the_wait(self):
        # Under nohup the hang-up still ends the wait, but not hidlist.
        for how, job_control, status in (("plainly", None, -signal.SIGHUP), ("under nohup", 'trap "" HUP; exec "$@"', 0)):
            with self.subTest(how):
                run = Run([], job_control=job_control)
                run.wait_for_key_mode(self)
                os.close(run.master)
                self.assertEqual(run.process.wait(timeout=HANG), status)
                os.close(run.slave)
                run.slave = None
                run.close()
        # Where a shell leads the console's session, the hang-up's SIGHUP goes
        # to the shell alone, and hidlist finds the console empty: it ends as
        # the signal would have ended it. The job's subshell tells how; the
        # shell itself then fails to take back a console that is gone.
        with self.subTest("in a shell that outlives the hang-up"):
            run = Run([], job_control='trap ":" HUP; ("$@"; echo "hidlist ended with status $?" >&2)')
            run.wait_for_key_mode(self)
            os.close(run.master)
            run.process.wait(timeout=HANG)
            self.assertIn(b"hidlist ended with status %d\n" % (128 + signal.SIGHUP), run.process.stderr.read())
            os.close(run.slave)
            run.slave = None
            run.close()

    def test_no_console_means_no_wait(self):
        run = Run([KEYBOARD], console=False)
        self.assertEqual(run.process.stdout.read(), KEYBOARD_BLOCK + PROMPT)
        run.finish(self)

    def test_a_lost_report_is_a_failure_after_the_wait(self):
        # A reader that went away (hidlist | head -1) took what it wanted. A
        # thousand devices fail in their own lines; a single one only when the
        # last of the output is flushed; and a block just short of standard
        # output's 4 KiB buffer only in the prompt that follows it.
        reader, writer = os.pipe()
        os.close(reader)
        full_reader, full_writer = os.pipe()
        os.set_blocking(full_writer, False)
        full = os.open("/dev/full", os.O_WRONLY)
        many, one = [KEYBOARD] * 1000, [KEYBOARD]
        near_buffer = [(1, 2, "/" + "p" * (4085 - len(block(b"P", b"1", b"2", b"S", b"/"))), "S", "P")]
        cases = (("broken pipe", many, writer, None, b""), ("full disk", many, full, None, b"No space left on device"),
                 ("full disk, one device", one, full, None, b"No space left on device"),
                 ("full disk, in the prompt", near_buffer, full, None, b"No space left on device"),
                 ("full non-blocking pipe", many, full_writer, None, b"Resource temporarily unavailable"),
                 ("closed", many, None, 'exec "$@" >&-', b"Bad file descriptor"))
        for how, devices, stdout, job_control, reason in cases:
            with self.subTest(how):
                run = Run(devices, stdout=stdout, job_control=job_control)
                run.wait_for_key_mode(self)
                if reason:
                    run.finish(self, key=b"x", status=1, errors=b"hidlist: cannot write the report: %s\n" % reason)
                else:
                    run.finish(self, key=b"x")
        for descriptor in (writer, full_reader, full_writer, full):
            os.close(descriptor)

    def test_a_write_error_that_goes_away_is_still_a_failure(self):
        # A non-blocking pipe, full during the device lines, then widened
        # while the double holds hidlist in the release of the device list,
        # before the prompt: device lines are lost, and the prompt after them
        # goes through.
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        devices = [KEYBOARD] * 2000
        self.assertGreater(len(KEYBOARD_BLOCK) * len(devices),
                           fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ) + os.fstat(writer).st_blksize,
                           "the pipe and the output's buffer never fill")
        run = Run(devices, stdout=writer, gated=True)
        gate = open_gate(self, run)
        try:
            fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 1 << 20)
        finally:
            os.close(gate)
        run.wait_for_key_mode(self)
        received = b""
        while select.select([reader], [], [], 0)[0]:
            received += os.read(reader, 1 << 20)
        run.finish(self, key=b"x", status=1, errors=b"hidlist: cannot write the report: Resource temporarily unavailable\n")
        self.assertTrue(received.endswith(PROMPT), "the prompt was lost")
        os.close(reader)
        os.close(writer)


class ScaleTest(unittest.TestCase):
    def test_twenty_thousand_devices(self):
        devices = [(i % 0x10000, 0xFFFF - i % 0x10000, "/dev/hidraw%d" % i, "S%d" % i, "Device %d" % i)
                   for i in range(20000)]
        run = Run(devices, console=False)
        output = run.process.stdout.read()
        run.finish(self)
        blocks = output[:-len(PROMPT)].split(b"\r\n\r\n")
        self.assertEqual(len(blocks), 20001)
        self.assertEqual(blocks[19999] + b"\r\n\r\n", block(b"Device 19999", b"4E1F", b"B1E0", b"S19999", b"/dev/hidraw19999"))


if __name__ == "__main__":
    unittest.main()
