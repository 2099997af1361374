"""Waivers declared in the project's configuration: a team's approval of one intended break.

A waiver names exactly one offence: the domain, the model, the field (none for an offence of the
model itself) and the rule. The gate lets that offence through with the waiver's reason, which
the report shows and the version records; every other offence is judged as ever. A waiver that
matches nothing in a run is reported, so that approvals already spent are cleaned up.
"""
from dataclasses import dataclass

# The level of an offence a reason let through, in place of its rule's.
WAIVED_LEVEL = "waived"
# The rule of the finding of a waiver that matched no change (see the registry), and its level:
# something to clean up, which fails no run.
WAIVER_UNUSED, UNUSED_LEVEL = "WAIVER_UNUSED", "warning"


@dataclass(frozen=True)
class Waiver:
    domain: str
    model: str
    field: object  # the field's name, or None for an offence of the model itself
    rule: str
    reason: str
    source: str = "pyproject.toml"  # the file that declares it, as messages name it

    def matches(self, domain, change):
        return (self.domain, self.model, self.field, self.rule) == (domain, change.model, change.field, change.rule)

    @property
    def where(self):
        return f"{self.domain}/{self.model}" + ("" if self.field is None else f".{self.field}")


def waiver_of(waivers, domain, change):
    """The first declared waiver of `change` in `domain`, or None."""
    return next((waiver for waiver in waivers if waiver.matches(domain, change)), None)


def unused(waivers, used):
    """The waivers that are not among `used`, in their declared order."""
    return [waiver for waiver in waivers if waiver not in used]


def unused_finding(waiver):
    """The finding of a waiver that matched no change of the run."""
    return {"level": UNUSED_LEVEL, "rule": WAIVER_UNUSED, "model": waiver.model, "field": waiver.field,
            "message": f"waiver {waiver.where} {waiver.rule} ({waiver.reason!r}) matches no change:"
                       f" remove it from {waiver.source}", "file": waiver.source}
