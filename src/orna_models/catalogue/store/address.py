"""The syntax of a catalogue's address, and passwords kept out of every text shown.

A catalogue is named by a path to a file of the stand-ins' SQLite engine, by a `postgresql://`
address of their server engine, or by `MODULE:CLASS`, a subclass of `DataModel` in the user's code
bound to whatever engine the user has. A file or an address may end in `#COLLECTION`, the
collection that holds the catalogue, for a store that holds several. Commands read the environment
variable `ORNA_CATALOGUE` when no catalogue is given.
"""
import re
import urllib.parse

from ..errors import CatalogueError

ENVIRONMENT = "ORNA_CATALOGUE"

_SERVER_SCHEMES = ("postgresql://", "postgres://")
# The connection parameters that hold a secret: the server's password and the client key's.
_SECRET_PARAMETERS = ("password", "sslpassword")
# In a text: a server address, or one of those in libpq's keyword form (`password=value`,
# `password = 'quoted \' value'`).
_SECRETS = re.compile(r"(?P<address>postgres(?:ql)?://[^\s'\"]*)"
                      r"|(?<![\w])(?P<keyword>(?:ssl)?password)\s*=\s*(?:'(?:\\.|[^'\\])*'?|\S*)")
# A connection string in libpq's keyword form, which the tools do not take for a catalogue.
_KEYWORD_FORM = re.compile(r"^\s*(?:host|hostaddr|port|dbname|user|password|service)\s*=")


def is_server(spec):
    """True for the address of a database server."""
    return spec.startswith(_SERVER_SCHEMES)


def is_keyword_form(spec):
    """True for a connection string in libpq's keyword form."""
    return bool(_KEYWORD_FORM.match(spec))


def split_collection(spec):
    """(store, collection) of `STORE#COLLECTION`; the collection is None when none is named."""
    store, mark, collection = spec.rpartition("#")
    if not mark:
        return spec, None
    if not collection:
        raise CatalogueError(f"no collection named after '#' in {redact(store)}#")
    return store, collection


def redact(text):
    """`text` fit to show: every password in it replaced by ***.

    Every message, page and report that names a catalogue shows it through here, and every error
    line, which may quote an engine's or a driver's message. A server address holds a password in
    its user part or as a query parameter; a text in libpq's keyword form as a keyword.
    """
    return _SECRETS.sub(_redacted, text)


def _redacted(match):
    if match["keyword"]:
        return f"{match['keyword']}=***"
    address = match["address"]
    try:
        parts = urllib.parse.urlsplit(address)
        parts.port  # a malformed address fails here, not later
    except ValueError:
        return f"{address.partition('://')[0]}://(a malformed address, not shown)"
    netloc = parts.netloc
    if parts.password is not None:
        user = urllib.parse.quote(parts.username or "", safe="")
        netloc = f"{user}:***@{netloc.rpartition('@')[2]}"
    query = "&".join(_redacted_parameter(parameter) for parameter in parts.query.split("&"))
    # Put together by hand: urlunsplit would drop the empty host of `postgresql:///db`.
    return (f"{parts.scheme}://{netloc}{parts.path}" + (f"?{query}" if query else "")
            + (f"#{parts.fragment}" if parts.fragment else ""))


def _redacted_parameter(parameter):
    name, mark, _ = parameter.partition("=")
    return f"{name}=***" if mark and urllib.parse.unquote(name) in _SECRET_PARAMETERS else parameter
