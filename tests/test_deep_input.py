"""Deep input ends in RecursionError or completes; it never takes the interpreter down.

Each case runs in a child interpreter, which must exit normally (no signal, no fatal error, no
sanitizer report) and print how the operation ended.
"""

import pytest

from conftest import run_python

PRELUDE = """
import resource, sys
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
from orna_engine import Document, EmbeddedDocument, EmbeddedDocumentField, MetaDocument, RamEngine
from orna_fields import StringField
from orna_models.model import BaseModel, DataField, DataModel

def outcome(call):
    try:
        call()
    except RecursionError:
        print("RecursionError")
    else:
        print("completed")

def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value

def nested_pairs(depth):
    value = 0
    for _ in range(depth):
        value = (value, 1)
    return value

def chain(depth):
    '''Level0 (stored) holds Level1 (embedded), which holds Level2, and so on.'''
    levels = []
    held = None
    for i in reversed(range(depth)):
        namespace = {"label": StringField(description=f"Level {i}")}
        if held is not None:
            namespace["child"] = EmbeddedDocumentField(document_type=held)
        held = MetaDocument(f"Level{i}", (EmbeddedDocument if i else Document,), namespace)
        levels.append(held)
    return levels  # deepest first; no module holds them, so a rebuild needs their records

def store(levels):
    '''Stores the records of a chain without deep recursion: each dump finds its child dumped.'''
    dumped = {}
    for level in levels:
        DataModel.dump_models(level, dumped, "deep")
    DataModel.upsert_models(levels[-1], dumped, "deep")
    BaseModel._model_library.clear()
"""

DEPTH = 100_000
CHAIN = 3_000

CASES = {
    "conversion of nested lists": (
        f"outcome(lambda: DataField._get_param_from_value(nested_lists({DEPTH})))"
    ),
    "conversion of nested pairs": (
        f"outcome(lambda: DataField._get_param_from_value(nested_pairs({DEPTH})))"
    ),
    "capture of a nested default": (
        f"field = StringField(description='deep', default=nested_lists({DEPTH}))\n"
        "outcome(lambda: DataField._get_params_from_field(field))"
    ),
    "tree dump of a chain": (
        f"outcome(lambda: DataModel.dump_models(chain({CHAIN})[-1], None, 'deep'))"
    ),
    "upsert of a chain": (
        f"top = chain({CHAIN})[-1]\n"
        "outcome(lambda: DataModel.upsert_models(top, None, 'deep'))\n"
        "assert not RamEngine._collections"
    ),
    "rebuild of a chain": (
        f"store(chain({CHAIN}))\n"
        "assert len(RamEngine._collections['DataModel']) == {CHAIN}\n"
        "outcome(lambda: DataModel.get_class('deep', 'Level0'))"
    ).replace("{CHAIN}", str(CHAIN)),
}


def assert_survived(proc):
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    for sign in ("Segmentation fault", "Fatal Python error", "AddressSanitizer"):
        assert sign not in proc.stderr
    return proc.stdout.split()


@pytest.mark.parametrize("code", CASES.values(), ids=CASES.keys())
def test_default_limit_ends_in_recursion_error(code):
    assert assert_survived(run_python(PRELUDE + code)) == ["RecursionError"]


def test_raised_limit_lets_a_deeper_chain_through():
    """A limit raised within what the C stack holds serves trees that the default refuses."""
    code = PRELUDE + (
        "levels = chain(1200)\n"
        "outcome(lambda: DataModel.dump_models(levels[-1], None, 'deep'))\n"
        "sys.setrecursionlimit(10**6)\n"
        "outcome(lambda: DataModel.upsert_models(levels[-1], None, 'deep'))\n"
        "BaseModel._model_library.clear()\n"
        "outcome(lambda: print(DataModel.get_class('deep', 'Level0').__name__))\n"
    )
    expected = ["RecursionError", "completed", "Level0", "completed"]
    assert assert_survived(run_python(code)) == expected


@pytest.mark.xfail(
    strict=True,
    reason="The guard is the host's Py_EnterRecursiveCall, counted against the recursion "
    "limit. A limit far beyond what the C stack holds disables it, as it does for the host's "
    "own C recursion (repr, pickle.dumps and json.dumps of the same value crash alike).",
)
def test_limit_beyond_the_stack_is_not_guarded():
    code = PRELUDE + (
        "import threading\n"
        "sys.setrecursionlimit(10**6)\n"
        f"value = nested_lists({DEPTH})\n"
        "threading.stack_size(8 << 20)\n"
        "convert = lambda: DataField._get_param_from_value(value)\n"
        "worker = threading.Thread(target=outcome, args=(convert,))\n"
        "worker.start()\n"
        "worker.join()\n"
    )
    assert_survived(run_python(code))
