#!/usr/bin/python3
"""Feeds the suite's JUnit reports to the programs CI users read them with, and checks that each
reads back what the runs did.

The runs: the suite against the bundled tool (every case passes, and once more in a shuffled
order), the fault suite against the fake tool made to misbehave in a chosen way (some cases
fail, with known texts, one of them holding what invalid UTF-8 reads as), and the fault suite
interrupted by SIGTERM while its first two cases hang (two cut short, five not started).
Readers: python3-junitparser, junit2json, test-results-parser (the counts that notifiers
show), junit-to-ctrf (the CTRF JSON of CTRF's dashboards), xunit-viewer's page in headless
Chromium, Apache Ant's junitreport (its merged XML and its HTML page's summary), and
junit-report-merger's merge of a passing and a failing report.
Every report is also validated against junit.xsd beside this file, the rules that CI plugins
check, and must be ASCII throughout.

    check_reports.py --bin BUILD/bin --node NODE_DIR --out OUT_DIR --chromium PATH

Prints one line when everything holds; otherwise every check that failed, with what was read
and what was expected, and where the reports, pages and screenshots are.
"""

import argparse
import collections
import dataclasses
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from junitparser import JUnitXml, Error, Failure, Skipped
from lxml import etree

HERE = Path(__file__).resolve().parent
THREADS = 3  # passed with --test-threads, so the report's thread count is known


def fails_eq(left, right, message=None):
    """The three-line equality report of the suite's checks."""
    head = "assertion `left == right` failed" + (f": {message}" if message else "")
    return f"{head}\n  left: {left}\n right: {right}"


def at(text, file, case, call):
    """The failure text as the report holds it: the message, then the line that failed, the
    first line of the case's function in tests/hook_chain/FILE that holds `call`."""
    lines = (HERE.parent / "hook_chain" / file).read_text().split("\n")
    start = lines.index(f"void {case}() {{")
    number = next(i for i in range(start, len(lines)) if call in lines[i]) + 1
    return f"{text}\nat tests/hook_chain/{file}:{number}"


CHAIN = "full_hook_chain_deliver_check_idle"
CLEARS_IDLE = "hook_check_clears_idle_ready"
CUT_SHORT = "cut short: the run was interrupted by SIGTERM"


@dataclasses.dataclass
class Run:
    label: str
    suite: str  # executable in --bin
    tool: str  # the tool it was built to run, in --bin
    fault: str  # HOOK_CHAIN_FAKE_FAULT, empty for none
    failures: dict  # case name -> its exact failure text; every other case passes
    threads: int = THREADS  # --test-threads
    args: tuple = ()  # more arguments for the suite
    # Interrupted by SIGTERM once the cases it started hang: case name -> the exact text of its
    # error; every other case is not started.
    cut_short: dict = None
    # Filled in as the run is made.
    names: list = None  # every case of the suite, sorted
    tool_path: Path = None
    started: float = 0.0  # seconds since the epoch, just before and after the run
    finished: float = 0.0
    report: Path = None
    seed: int = None  # of a shuffled run, the seed its console printed


RUNS = [
    Run("pass", "hook_chain", "zav", "", {}),
    # Three cases fail on one exit status, each text over three lines.
    Run("fail", "hook_chain_faults", "fake_zav", "idle_exits_3", {
        CHAIN: at(fails_eq(3, 0), "full_chain_case.cpp", CHAIN, "check_eq(idled.exit_code"),
        "hook_idle_leaves_messages_for_poll": at(
            fails_eq(3, 0), "idle_state_cases.cpp", "hook_idle_leaves_messages_for_poll",
            "check_eq(run.exit_code"),
        "hook_idle_sets_idle_ready": at(
            fails_eq(3, 0, "hook-idle should always exit 0"), "idle_state_cases.cpp",
            "hook_idle_sets_idle_ready", "check_eq(run.exit_code"),
    }),
    # A failure text full of markup, quotes and a line feed, which every reader must show as
    # text.
    Run("markup", "hook_chain_faults", "fake_zav", "check_prints_body_without_hookSpecificOutput", {
        "hook_check_drains_pending_message": at(
            "hook-check should output hookSpecificOutput JSON, got: "
            '<zav_messages><message from="friend">Hello from integration test</message>'
            "</zav_messages>\n", "delivery_cases.cpp", "hook_check_drains_pending_message",
            'check(contains(run.stdout_text, "hookSpecificOutput")'),
    }),
    # A tool that prints invalid UTF-8: the failure text holds U+FFFD, which the report writes
    # as a character reference.
    Run("invalid_utf8", "hook_chain_faults", "fake_zav", "invalid_utf8_stdout", {
        "hook_check_no_messages_returns_empty": at(
            "hook-check with no messages should produce empty stdout, got: "
            "ok \ufffd\ufffd( \ufffd \ufffd\ufffd\ufffd \ufffd\n", "delivery_cases.cpp",
            "hook_check_no_messages_returns_empty", "    check("),
    }),
    # A shuffled run: its drawn seed, a property, must reach every reader exactly.
    Run("shuffled", "hook_chain", "zav", "", {}, args=("--shuffle",)),
    # Cut short where each case waits for its first tool run.
    Run("interrupted", "hook_chain_faults", "fake_zav", "hangs_with_grandchild", {}, threads=2,
        cut_short={
            CHAIN: at(CUT_SHORT, "full_chain_case.cpp", CHAIN, "run_deliver("),
            CLEARS_IDLE: at(CUT_SHORT, "idle_state_cases.cpp", CLEARS_IDLE, "run_hook_check("),
        }),
]
MERGED = ("pass", "fail")

# Checks known to fail, by name prefix, with the reason. Such a check prints a note instead of
# failing the leg; once it passes, the leg fails until its entry here is removed.
KNOWN = {}


class Verdicts:
    def __init__(self):
        self.failed = []
        self.known = collections.defaultdict(list)
        self.count = 0
        self.ran = set()  # the prefixes of KNOWN that some check had

    def expect(self, name, ok, got=None, wanted=None):
        self.count += 1
        known = next((prefix for prefix in KNOWN if name.startswith(prefix)), None)
        self.ran.add(known)
        if ok:
            return
        line = name if got is None and wanted is None else (
            f"{name}\n      got:    {got!r}\n      wanted: {wanted!r}")
        (self.known[known] if known else self.failed).append(line)

    def equal(self, name, got, wanted):
        self.expect(name, got == wanted, got, wanted)


def first_line(text):
    return text.split("\n", 1)[0]


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


class ToolFailed(Exception):
    pass


def tool(command, **kwargs):
    """Runs a consumer; its output, or ToolFailed with all it said."""
    result = run(command, **kwargs)
    if result.returncode != 0:
        raise ToolFailed(f"{' '.join(command)} exited {result.returncode}:\n"
                         f"{result.stdout}{result.stderr}")
    return result.stdout


def expected(entry, name):
    """What the run did with the case: its result and its failure or error text."""
    if name in entry.failures:
        return "failure", entry.failures[name]
    if entry.cut_short is not None:
        return ("error", entry.cut_short[name]) if name in entry.cut_short else ("skipped", None)
    return "passed", None


def run_interrupted(command, env, pids):
    """Runs the suite, sends it SIGTERM once each of its hanging cases' tool runs (and their
    grandchildren) recorded themselves, and returns how it ended."""
    suite = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and suite.poll() is None and (
            not pids.is_file() or len(pids.read_text().split()) < 4):
        time.sleep(0.05)
    suite.send_signal(signal.SIGTERM)
    output, _ = suite.communicate(timeout=60)
    return subprocess.CompletedProcess(command, suite.returncode, output, "")


def run_suites(args, out):
    """Runs the suite for each entry of RUNS, writing OUT/LABEL.xml; returns the case names."""
    names = None
    for entry in RUNS:
        suite = args.bin / entry.suite
        listed = run([str(suite), "--list"], check=True).stdout.splitlines()
        listed = sorted(line.removesuffix(": test") for line in listed if line.endswith(": test"))
        if names is not None and listed != names:
            sys.exit(f"{suite} --list names other cases than {RUNS[0].suite}: {listed}")
        names = listed
        entry.report = out / f"{entry.label}.xml"
        env = dict(os.environ, HOOK_CHAIN_FAKE_FAULT=entry.fault)
        command = [str(suite), "--test-threads", str(entry.threads), "--junit",
                   str(entry.report), *entry.args]
        entry.started = datetime.datetime.now(datetime.timezone.utc).timestamp()
        if entry.cut_short is None:
            result = run(command, env=env)
        else:
            pids = out / f"{entry.label}.pids"
            env.update(HOOK_CHAIN_FAKE_PIDS=str(pids), HOOK_CHAIN_FAKE_HOLD_MS="120000")
            result = run_interrupted(command, env, pids)
        entry.finished = datetime.datetime.now(datetime.timezone.utc).timestamp()
        wanted_status = 143 if entry.cut_short is not None else 101 if entry.failures else 0
        if result.returncode != wanted_status or not entry.report.is_file():
            sys.exit(f"{suite} (fault '{entry.fault}') exited {result.returncode}, wanted "
                     f"{wanted_status}\n{result.stdout}{result.stderr}")
        if "--shuffle" in entry.args:
            shuffled = re.search(r"^shuffled with --shuffle-seed ([0-9]+)$", result.stdout, re.M)
            if not shuffled:
                sys.exit(f"{suite} --shuffle printed no seed:\n{result.stdout}")
            entry.seed = int(shuffled.group(1))
    return names


# Each reader's view, in one shape: a list of suites, each a dict of the attributes, its
# properties and its cases.
def case_view(name, classname, time, result, message, type_, text, system_out):
    return dict(name=name, classname=classname, time=time, result=result, message=message,
                type=type_, text=text, system_out=system_out)


def read_junitparser(path):
    xml = JUnitXml.fromfile(str(path))
    suites = []
    for suite in (xml if isinstance(xml, JUnitXml) else [xml]):
        cases = []
        for case in suite:
            results = list(case.result)
            kind = {Failure: "failure", Error: "error", Skipped: "skipped"}
            first = results[0] if results else None
            cases.append(case_view(
                case.name, case.classname, case.time,
                kind.get(type(first), "passed") if first else "passed",
                first.message if first else None, first.type if first else None,
                first.text if first else None, case.system_out))
        suites.append(dict(
            name=suite.name, tests=suite.tests, failures=suite.failures, errors=suite.errors,
            skipped=suite.skipped, time=suite.time, timestamp=suite.timestamp,
            hostname=suite.hostname,
            properties={p.name: p.value for p in suite.properties()}, cases=cases))
    return suites


def read_junit2json(node, path):
    report = json.loads(tool([str(node / "node_modules/.bin/junit2json"), str(path)]))
    suites = []
    for suite in report.get("testsuite", [report]):
        cases = []
        for case in suite.get("testcase", []):
            kind = next((k for k in ("failure", "error", "skipped") if k in case), None)
            first = case[kind][0] if kind else {}
            out = case.get("system-out")
            cases.append(case_view(
                case.get("name"), case.get("classname"), case.get("time"), kind or "passed",
                first.get("message"), first.get("type"), first.get("inner"),
                "".join(out) if out else None))
        # junit2json turns a value that looks like a number into one.
        properties = {p.get("name"): None if p.get("value") is None else str(p.get("value"))
                      for p in suite.get("properties", [])}
        suites.append(dict(
            {key: suite.get(key) for key in
             ("name", "tests", "failures", "errors", "skipped", "time", "timestamp",
              "hostname")},
            properties=properties, cases=cases))
    return suites


# Apache Ant's junitreport: merges the reports of a folder into TESTS-TestSuites.xml (taking
# only files whose root is a testsuite) and renders it as one HTML page.
ANT_BUILD = """<project name="reports" default="report">
  <target name="report">
    <junitreport todir="${out}">
      <fileset dir="${in}" includes="*.xml"/>
      <report format="noframes" todir="${out}"/>
    </junitreport>
  </target>
</project>
"""


def read_ant(report, out):
    """Ant's junitreport over the one report: its merged XML in the readers' shape, and the
    page's summary row (tests, failures, errors, skipped)."""
    work = out / "ant" / report.stem
    (work / "in").mkdir(parents=True, exist_ok=True)
    shutil.copy(report, work / "in")
    (work / "build.xml").write_text(ANT_BUILD)
    said = tool(["ant", "-noinput", "-f", str(work / "build.xml"), f"-Din={work / 'in'}",
                 f"-Dout={work}"])
    # Ant logs a report it drops, and goes on.
    if "not a valid testsuite" in said:
        raise ToolFailed(said)
    page = (work / "junit-noframes.html").read_text()
    row = re.search(r"<h2>Summary</h2>.*?<td>(\d+)</td><td>(\d+)</td><td>(\d+)</td>"
                    r"<td>(\d+)</td>", page, re.S)
    return read_junitparser(work / "TESTS-TestSuites.xml"), (
        [int(count) for count in row.groups()] if row else None)


def check_ant_page(verdicts, entry, summary, names):
    results = collections.Counter(expected(entry, name)[0] for name in names)
    verdicts.equal(f"ant: {entry.label}: page's tests, failures, errors, skipped", summary,
                   [len(names), results["failure"], results["error"], results["skipped"]])


def check_report_file(verdicts, schema, entry):
    """The report as CI plugins see it: well-formed, valid, ASCII, times as written."""
    document = etree.parse(str(entry.report))
    label = f"schema: {entry.label}"
    verdicts.expect(label, schema.validate(document),
                    [str(e) for e in schema.error_log][:5], "valid against junit.xsd")
    # No reader has to guess an encoding: every other character is a reference.
    others = sorted({byte for byte in entry.report.read_bytes() if byte >= 0x80})
    verdicts.equal(f"ascii: {entry.label}: bytes outside ASCII", others, [])
    return {case.get("name"): float(case.get("time"))
            for case in document.iter("testcase")}


def check_reading(verdicts, reader, entry, suites, names, times):
    """What one reader read from one run's report, against what the run did."""
    at = f"{reader}: {entry.label}"
    verdicts.equal(f"{at}: suites", len(suites), 1)
    if len(suites) != 1:
        return
    suite = suites[0]
    cases = {case["name"]: case for case in suite["cases"]}
    verdicts.equal(f"{at}: case names", sorted(case["name"] for case in suite["cases"]), names)
    results = collections.Counter(expected(entry, name)[0] for name in names)
    verdicts.equal(f"{at}: tests", suite["tests"], len(names))
    verdicts.equal(f"{at}: failures", suite["failures"], results["failure"])
    verdicts.equal(f"{at}: errors", suite["errors"], results["error"])
    verdicts.equal(f"{at}: skipped", suite["skipped"] or 0, results["skipped"])
    # Seconds, as the run took them: no more than the process lasted.
    wall = entry.finished - entry.started
    verdicts.expect(f"{at}: suite time within the process's", suite["time"] is not None and
                    0 <= suite["time"] <= wall + 0.001, suite["time"], f"<= {wall:.3f}")
    for name, case in cases.items():
        verdicts.equal(f"{at}: {name}: time", case["time"], times.get(name))
        verdicts.expect(f"{at}: {name}: time within the run's", 0 <= (case["time"] or 0) <=
                        (suite["time"] or 0) + 0.0005, case["time"], f"<= {suite['time']}")
        result, wanted = expected(entry, name)
        verdicts.equal(f"{at}: {name}: result", case["result"], result)
        if wanted is None or case["result"] != result:
            continue
        verdicts.equal(f"{at}: {name}: failure text", case["text"], wanted)
        verdicts.equal(f"{at}: {name}: failure message", case["message"], first_line(wanted))
        verdicts.equal(f"{at}: {name}: failure type", case["type"],
                       "interrupted" if result == "error" else "assertion")
        tool = str(entry.tool_path)
        verdicts.expect(f"{at}: {name}: transcript", (case["system_out"] or "").startswith(
            f'run: "{tool}"'), (case["system_out"] or "")[:120], f'run: "{tool}" ...')

    # Which run this was: when, where, with which tool.
    stamp = suite["timestamp"]
    try:
        when = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
        utc = when.utcoffset() == datetime.timedelta(0)
        when = when.timestamp()
    except (AttributeError, ValueError):
        when, utc = None, False
    verdicts.expect(f"{at}: timestamp is the run's start in UTC", utc and when is not None and
                    int(entry.started) <= when <= entry.finished, stamp,
                    "ISO 8601 UTC time from {} to {}".format(
                        *(datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat()
                          for t in (entry.started, entry.finished))))
    verdicts.equal(f"{at}: hostname", suite["hostname"], socket.gethostname())
    properties = suite["properties"]
    tool = properties.get("tool")
    verdicts.expect(f"{at}: property tool", tool is not None and Path(tool).is_absolute() and
                    os.path.exists(tool) and os.path.samefile(tool, entry.tool_path),
                    tool, str(entry.tool_path))
    verdicts.equal(f"{at}: property threads", properties.get("threads"), str(entry.threads))
    verdicts.equal(f"{at}: property platform", properties.get("platform"), "linux")
    # The seed as printed, digit for digit: a JavaScript reader that takes it for a number
    # keeps it only below 2^53.
    verdicts.equal(f"{at}: property shuffle_seed", properties.get("shuffle_seed"),
                   None if entry.seed is None else str(entry.seed))


def check_merged(verdicts, reader, suites, entries):
    """Two runs merged into one report: every case of both, each with its own result."""
    at = f"{reader}: merged {'+'.join(e.label for e in entries)}"
    got = collections.Counter(
        (case["name"], case["result"], case["text"]) for suite in suites for case in suite["cases"])
    wanted = collections.Counter((name, *expected(e, name)) for e in entries for name in e.names)
    verdicts.equal(f"{at}: cases", sum(got.values()), sum(wanted.values()))
    verdicts.equal(f"{at}: each case with its own result and text",
                   sorted(got.elements(), key=str), sorted(wanted.elements(), key=str))


def check_page(verdicts, at, page, entries):
    """A page of xunit-viewer: every case of the runs shown, with its status and failure text."""
    verdicts.equal(f"{at}: page errors", page["errors"], [])
    shown = [case for suite in page["suites"] if suite["shown"]
             for case in suite["cases"] if case["shown"]]
    wanted = collections.Counter(
        (name, expected(e, name)[0]) for e in entries for name in e.names)
    verdicts.equal(f"{at}: cases shown", sorted((c["name"], c["status"]) for c in shown),
                   sorted(wanted.elements()))
    for case in shown:
        texts = [text.strip() for text in case["texts"]]
        failures = {expected(e, case["name"])[1] for e in entries} - {None}
        if case["status"] == "passed":
            verdicts.equal(f"{at}: {case['name']}: passing case shows no failure text",
                           [t for t in texts if t and any(t in f for f in failures)], [])
        for text in failures if case["status"] in ("failure", "error") else []:
            verdicts.expect(f"{at}: {case['name']}: failure text shown", text.strip() in texts,
                            texts[:2], text.strip())


def check_counts(verdicts, args, reports):
    """What test-results-parser, and so the notifiers built on it, counts for each report: the
    run's totals and each case's status."""
    read = json.loads(tool(["node", str(args.node / "count_results.cjs")] +
                           [str(report) for report, _ in reports]))
    status = {"passed": "PASS", "failure": "FAIL", "error": "FAIL", "skipped": "SKIP"}
    for counted, (report, entries) in zip(read, reports):
        at = f"test-results-parser: {'merged ' if len(entries) > 1 else ''}" + \
            "+".join(e.label for e in entries)
        results = collections.Counter(
            expected(e, name)[0] for e in entries for name in e.names)
        verdicts.equal(f"{at}: passed, failed, errors, skipped",
                       [counted[key] for key in ("passed", "failed", "errors", "skipped")],
                       [results["passed"], results["failure"], results["error"],
                        results["skipped"]])
        verdicts.equal(f"{at}: cases", sorted((c["name"], c["status"]) for c in counted["cases"]),
                       sorted((name, status[expected(e, name)[0]])
                              for e in entries for name in e.names))


def check_ctrf(verdicts, args, reports, out):
    """What junit-to-ctrf makes of each report (the CTRF JSON that CTRF's dashboards and
    actions read): the run's totals, and each case's status and failure text."""
    status = {"passed": "passed", "failure": "failed", "error": "failed", "skipped": "skipped"}
    for report, entries in reports:
        converted = out / f"{report.stem}.ctrf.json"
        tool([str(args.node / "node_modules/.bin/junit-to-ctrf"), str(report), "-o",
              str(converted), "--no-use-suite-name"])
        results = json.loads(converted.read_text())["results"]
        at = f"junit-to-ctrf: {'merged ' if len(entries) > 1 else ''}" + \
            "+".join(e.label for e in entries)
        counted = collections.Counter(
            status[expected(e, name)[0]] for e in entries for name in e.names)
        verdicts.equal(f"{at}: tests, passed, failed, skipped",
                       [results["summary"].get(key) for key in
                        ("tests", "passed", "failed", "skipped")],
                       [sum(counted.values()), counted["passed"], counted["failed"],
                        counted["skipped"]])
        verdicts.equal(f"{at}: cases", sorted(
            (case["name"], case["status"], case.get("trace")) for case in results["tests"]),
            sorted((name, status[expected(e, name)[0]], expected(e, name)[1])
                   for e in entries for name in e.names))


def check_pages(verdicts, args, reports, out):
    """Renders each report's xunit-viewer page in Chromium and checks what it shows."""
    pages = []
    for report, entries in reports:
        html = report.with_suffix(".html")
        tool([str(args.node / "node_modules/.bin/xunit-viewer"), "-r", str(report), "-o",
              str(html), "-t", report.stem])
        pages.append((html, entries))
    # Beside its node_modules, where node finds the packages it imports.
    shutil.copy(HERE / "render_pages.mjs", args.node)
    shown = tool(["node", str(args.node / "render_pages.mjs"), args.chromium] +
                 [str(html) for html, _ in pages])
    (out / "pages.json").write_text(shown)
    for page, (html, entries) in zip(json.loads(shown), pages):
        check_page(verdicts, f"xunit-viewer: {'merged ' if len(entries) > 1 else ''}"
                   f"{'+'.join(e.label for e in entries)}", page, entries)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", type=Path, required=True)
    parser.add_argument("--node", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()
    args.bin, args.node, out = args.bin.resolve(), args.node.resolve(), args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)

    names = run_suites(args, out)
    for entry in RUNS:
        entry.names = names
        entry.tool_path = args.bin / entry.tool
    verdicts = Verdicts()
    schema = etree.XMLSchema(etree.parse(str(HERE / "junit.xsd")))
    for entry in RUNS:
        try:
            times = check_report_file(verdicts, schema, entry)
        except etree.XMLSyntaxError as error:
            verdicts.expect(f"xml: {entry.label}: {entry.report}: {error}", False)
            continue
        for reader, read in [("junitparser", read_junitparser),
                             ("junit2json", lambda path: read_junit2json(args.node, path))]:
            try:
                suites = read(entry.report)
            except Exception as error:  # the reader's own failure, shown as the check's
                verdicts.expect(f"{reader}: {entry.label}: reading {entry.report}: {error}", False)
                continue
            check_reading(verdicts, reader, entry, suites, names, times)
        try:
            suites, summary = read_ant(entry.report, out)
        except (ToolFailed, etree.XMLSyntaxError) as error:
            verdicts.expect(f"ant: {entry.label}: {error}", False)
            continue
        check_reading(verdicts, "ant", entry, suites, names, times)
        check_ant_page(verdicts, entry, summary, names)

    merged_runs = [next(e for e in RUNS if e.label == label) for label in MERGED]
    merged = out / "merged.xml"
    try:
        tool([str(args.node / "node_modules/.bin/jrm"), str(merged)] +
             [str(e.report) for e in merged_runs])
        check_merged(verdicts, "junitparser", read_junitparser(merged), merged_runs)
        check_merged(verdicts, "junit2json", read_junit2json(args.node, merged), merged_runs)
    except (ToolFailed, etree.XMLSyntaxError) as error:
        verdicts.expect(f"junit-report-merger: merging {'+'.join(MERGED)}: {error}", False)

    reports = [(e.report, [e]) for e in RUNS if e.report.is_file()] + (
        [(merged, merged_runs)] if merged.is_file() else [])
    shutil.copy(HERE / "count_results.cjs", args.node)
    try:
        check_counts(verdicts, args, reports)
    except ToolFailed as error:
        verdicts.expect(f"test-results-parser: {error}", False)
    try:
        check_ctrf(verdicts, args, reports, out)
    except (ToolFailed, KeyError, ValueError) as error:
        verdicts.expect(f"junit-to-ctrf: {error!r}", False)
    try:
        check_pages(verdicts, args, reports, out)
    except ToolFailed as error:
        verdicts.expect(f"xunit-viewer: {error}", False)

    for prefix, reason in KNOWN.items():
        if verdicts.known[prefix]:
            print(f"known: {prefix}: {reason}")
        elif prefix in verdicts.ran:
            verdicts.failed.append(f"{prefix}: passes now; remove it from KNOWN in {__file__}")
    if verdicts.failed:
        print(f"{len(verdicts.failed)} of {verdicts.count} report checks failed:")
        for line in verdicts.failed:
            print(f"  {line}")
        print(f"Reports, pages, screenshots and what the pages showed (pages.json): {out}")
        return 1
    print(f"reports: {verdicts.count} checks of {len(RUNS)} runs' reports passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
