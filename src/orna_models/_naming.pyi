from typing import Any, Callable, Literal

VALUE_TYPES: tuple[tuple[str, str], ...]

def refusal(module_name: object, /) -> str | None: ...

LIMITS: dict[str, int]

def decode(
    data: object,
    named: Callable[[str, str], object],
    member: Callable[[Any, object], object],
    new_object: Callable[[Any], object],
    set_state: Callable[[Any, dict[str, object]], object],
    kind_of: Callable[[str, str], Literal["field", "document", "enum", "other", "unknown"]],
    /,
) -> object: ...
def resolve(module: object, qualname: object, /) -> object: ...
