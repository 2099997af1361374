"""JUnit XML: one test suite for the command, one test case a model, one failure a failing finding."""
import re
import xml.etree.ElementTree as ElementTree

from ..model.texts import one_line
from .findings import fails, hint_text, line


def print_junit(command, domain, root, found, out, models=(), fail_on="breaking"):
    """A JUnit XML report of one command's findings on the tree of `domain`/`root`.

    Each model of `models` (the judged tree) is a test case, passing ones too, and so are the root
    and each other model a finding names. A finding that fails under `fail_on`, as the exit
    status counts it, is a failure of its model's case; the others are the case's output.
    """
    suites, suite = _suites(f"{command} {domain}/{root}")
    cases = list(dict.fromkeys([root, *models, *(finding["model"] for finding in found)]))
    failures = 0
    for model in cases:
        case = ElementTree.SubElement(suite, "testcase", name=_xml(model), classname=_xml(f"{command}.{domain}"))
        mine = [finding for finding in found if finding["model"] == model]
        for finding in mine:
            if fails(finding, fail_on):
                failures += 1
                failure = ElementTree.SubElement(case, "failure", message=_xml(one_line(finding["message"])),
                                                 type=_xml(finding["rule"]))
                failure.text = _xml(line(finding) + hint_text(finding))
        others = [line(finding) for finding in mine if not fails(finding, fail_on)]
        if others:
            ElementTree.SubElement(case, "system-out").text = _xml("\n".join(others))
    _write(suites, suite, out, tests=len(cases), failures=failures, errors=0)


def print_junit_error(command, message, out):
    """An error that ended `command` (exit status 2): a report of one case in error, which a JUnit
    reader shows as the run's failure."""
    suites, suite = _suites(command)
    case = ElementTree.SubElement(suite, "testcase", name=_xml(command), classname="orna_models")
    ElementTree.SubElement(case, "error", message=_xml(one_line(message)), type="error").text = _xml(message)
    _write(suites, suite, out, tests=1, failures=0, errors=1)


def _suites(name):
    suites = ElementTree.Element("testsuites", name="orna_models")
    return suites, ElementTree.SubElement(suites, "testsuite", name=_xml(name))


def _write(suites, suite, out, **counts):
    for element in (suites, suite):
        for key, value in counts.items():
            element.set(key, str(value))
    suite.set("skipped", "0")
    ElementTree.indent(suites)
    out.write(ElementTree.tostring(suites, encoding="unicode", xml_declaration=True))
    print(file=out)


_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _xml(text):
    """`text` with the characters XML cannot hold (a stored name may have any) written as escapes."""
    return _NOT_XML.sub(lambda match: match.group().encode("unicode_escape").decode("ascii"), text)
