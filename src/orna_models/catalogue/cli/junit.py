"""JUnit XML: one test suite for the command, one test case a model, one failure a failing finding.

Each text of a report is shown on one line (`one_line`): a stored name may hold any character, and
its escapes are also what keeps out the characters XML cannot hold.
"""
import xml.etree.ElementTree as ElementTree

from ..model.texts import one_line
from .findings import fails, hint_text, line


def print_junit(command, domain, root, found, out, models=None, fail_on="breaking"):
    """A JUnit XML report of one command's findings on the tree of `domain`/`root`.

    Each model of `models` (the judged trees: a model's name -> its domain) is a test case of its
    domain, passing ones too, and so is each other model a finding names; the root is one where no
    tree was judged. A run over a project names its domains and roots in `domain` and `root`, as
    text, and gives every model of its trees. A finding that fails under `fail_on`, as the exit
    status counts it, is a failure of its model's case; the others are the case's output.
    """
    models = models or {}
    suites, suite = _suites(f"{command} {domain}/{root}")
    first = [root] if not models or root in models else []
    cases = list(dict.fromkeys([*first, *models, *(finding["model"] for finding in found)]))
    failures = 0
    for model in cases:
        case = ElementTree.SubElement(suite, "testcase", name=one_line(model),
                                      classname=one_line(f"{command}.{models.get(model, domain)}"))
        mine = [finding for finding in found if finding["model"] == model]
        for finding in mine:
            if fails(finding, fail_on):
                failures += 1
                failure = ElementTree.SubElement(case, "failure", message=one_line(finding["message"]),
                                                 type=one_line(finding["rule"]))
                failure.text = one_line(line(finding) + hint_text(finding))
        others = [one_line(line(finding)) for finding in mine if not fails(finding, fail_on)]
        if others:
            ElementTree.SubElement(case, "system-out").text = "\n".join(others)
    _write(suites, suite, out, tests=len(cases), failures=failures, errors=0)


def print_junit_error(command, message, out):
    """An error that ended `command` (exit status 2): a report of one case in error, which a JUnit
    reader shows as the run's failure."""
    suites, suite = _suites(command)
    case = ElementTree.SubElement(suite, "testcase", name=command, classname="orna_models")
    ElementTree.SubElement(case, "error", message=one_line(message), type="error").text = one_line(message)
    _write(suites, suite, out, tests=1, failures=0, errors=1)


def _suites(name):
    suites = ElementTree.Element("testsuites", name="orna_models")
    return suites, ElementTree.SubElement(suites, "testsuite", name=one_line(name))


def _write(suites, suite, out, **counts):
    for element in (suites, suite):
        for key, value in counts.items():
            element.set(key, str(value))
    suite.set("skipped", "0")
    ElementTree.indent(suites)
    out.write(ElementTree.tostring(suites, encoding="unicode", xml_declaration=True))
    print(file=out)

